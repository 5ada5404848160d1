// tlxsim: what the simulator tells about a run: the JSON report (--report),
// the byte log (--log) and the flashed data (--flash-out).
//
// The report is written at start, when the application restarts, when the
// cable is pulled or put back, when the power goes or comes back, on
// SIGUSR2 and at the end. Each line of the byte log is
// the time in ms since start, a direction, the line rate, the bytes in hex
// and a note.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tlxsim {

struct Device;

struct Report {
    FILE* log = nullptr;
    int flashFd = -1;
    bool failed = false;    // a write of the report failed; said once
    bool asked = false;     // something changed that the report should show
};

// Opens the files named on the command line (or writes them once) before
// the pty path is printed, so that a bad path ends the run at once: reads
// the image, opens the log and the flash output, writes the first report.
// False after a message; what was opened is closed by CloseFiles.
bool OpenFiles(Device& d);
void CloseFiles(Device& d);

// Writes a line to the byte log, if there is one.
void Log(const Device& d, const char* direction, const uint8_t* bytes, size_t count, int baud,
         const char* note = "");

// Asks for the report to be written: the state it shows changed (the
// application restarted, the cable was pulled or put back, the power went
// or came). Only this file writes the report; the main loop has it
// written as soon as the step that asked is done.
void AskForReport(Device& d);

// Writes the report if it was asked for; complains once when it cannot.
void WriteAskedReport(Device& d);

// Writes the data of the record packets of the last download, each without
// its command byte, to the flash output. False after a message.
bool WriteFlash(const Device& d);

}  // namespace tlxsim
