// tlxbatch: updates the devices on many ports at once, one `tlxup N` per
// port, answering its questions by a policy and reporting each outcome.
#pragma once

// The whole program: reads the command line, runs every port's tlxup,
// shows their progress, writes the results. Returns the exit status
// (screen.h: kBatchSuccess ... kBatchInterrupted).
int BatchMain(int argc, const char* const* argv);
