// Why a port could not be used, said on standard error: one line for each
// port the program tried and could not open, naming the cause and the
// remedy. The screens on standard output are not touched.
#pragma once

#include "serial/serial.h"

#include <cstdint>

// Longest line FormatPortFailure writes, NUL included.
constexpr int kPortFailureLineCapacity = 768;

// Writes into `line` (`capacity` bytes) the line that says why COM
// `portNumber` could not be used, as `failure` (serial.h) records it,
// without a line break. `named` is 1 when the user asked for this one port
// (a port number on the command line), 0 in a search of several: a port
// that simply is not there is worth a line only when it was named. Text
// from the system (paths, process and group names) is copied printable.
// Returns 1 when there is a line; 0, with `line` empty, when there is
// nothing to say.
int FormatPortFailure(const PortOpenFailure& failure, uint32_t portNumber, int named, char* line, int capacity);

// FormatPortFailure of gPortFailure, written with PrintDiagnostic.
void ReportPortFailure(uint32_t portNumber, int named);
