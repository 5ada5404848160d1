// What tlxbatch shows and writes about its runs: the live line of a port,
// the plain lines when the output is not a terminal, the final table, and
// the results file (JSON).
#pragma once

#include "batch/screen.h"

#include <cstdio>

// Longest line FormatRunLine writes, NUL included.
constexpr int kRunLineCapacity = 320;

// One line about `run` as it stands at `nowMs` (no line end): port, device,
// model, versions, and the state with its percentage, DSP bank, or the
// outcome once known.
void FormatRunLine(const PortRun* run, uint64_t nowMs, char* line, int capacity);

// A number that changes whenever the run reaches another step worth a plain
// line (not with every percentage).
int RunStep(const PortRun* run);

// The final table, one row per run, with a header.
void PrintTable(FILE* out, const PortRun* runs, int count);

// The results: a JSON array with one object per run (fields in tlxbatch(1)).
void WriteJson(FILE* out, const PortRun* runs, int count);
