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

void PrintDiagnostic(const char* format, ...)
{
    // One write of the whole line, so that lines of two programs sharing
    // the stream do not mix; a longer line is cut.
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(line, sizeof line - 1, format, arguments);
    va_end(arguments);
    if (length < 0)
        return;
    if (length > static_cast<int>(sizeof line) - 2)
        length = static_cast<int>(sizeof line) - 2;
    line[length] = '\n';
    std::fwrite(line, 1, static_cast<size_t>(length) + 1, stderr);
    std::fflush(stderr);
}
