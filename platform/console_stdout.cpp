// Text output of the console on every real platform: standard output,
// unbuffered (ConsoleStart sets that up); see console.h.
#include "platform/console.h"

#include <cstdarg>
#include <cstdio>

void Print(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stdout, format, arguments);
    va_end(arguments);
}
