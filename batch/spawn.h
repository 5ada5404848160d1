// The child processes of tlxbatch, one `tlxup N` per port, and the
// process's own surroundings (clock, interrupts, terminal, port list).
//
// spawn_posix.cpp and spawn_win32.cpp implement the same operations; CMake
// chooses one. A child is known by its slot, 0 to kMaxBatchPorts - 1. Each
// child has three pipes of its own: its standard input (keys), output (its
// screen) and error. The parent's ends never reach another child: on POSIX
// they are close-on-exec, on Windows a child's ends are inheritable only
// during its own CreateProcess (children are started one at a time). So
// closing a child's input reaches that child, which then reads the end of
// its input.
//
// A child runs in a process group of its own, so that the interrupt key on
// tlxbatch's terminal reaches tlxbatch alone; tlxbatch stops its children
// itself (StopChild), the way tlxup's own handlers expect: SIGTERM on POSIX
// (SIGINT may have been inherited as ignored), CTRL_BREAK_EVENT on Windows
// (TerminateProcess would skip tlxup's restoring of the port).
#pragma once

#include <cstdint>

// Which stream of a child ReadChild reads.
constexpr int kChildScreen = 1;    // standard output
constexpr int kChildErrors = 2;    // standard error

// ReadChild's answer when the stream has ended (the child closed it or ended).
constexpr int kStreamEnded = -1;

// Sets the process up: a standard stream that is closed at start is
// opened on the null device (so that no pipe takes its place); a write to
// a pipe whose reader has gone fails
// instead of ending the process (SIGPIPE ignored); the interrupt key and a
// termination request (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl+C,
// Ctrl+Break, closing the console) are caught and only noted (Interrupted).
// Call once at start.
void StartBatchProcess();

// 1 once an interrupt or termination request has come, 0 before.
int Interrupted();

// Milliseconds of a monotonic clock.
uint64_t NowMs();

// 1 when standard output is a terminal that takes cursor movements and
// has room for `lines` lines below each other (live lines), 0 otherwise.
int OutputIsTerminal(int lines);

// The tlxup program to run: `given` when not null, else tlxup beside this
// program (from the system's name of the running executable), else plain
// "tlxup" looked up on the PATH. Written into `path` (`capacity` bytes).
void FindTlxup(const char* given, char* path, int capacity);

// Works out the port mapping once for every child: on POSIX, when
// TLXUP_PORTS is not set, the system's serial ports in COM order are put
// into it, so that every child numbers the ports alike. Nothing on
// Windows, whose COM numbers are the system's own. Returns 1, or 0 when
// the environment could not be set.
int FixPortMapping();

// The ports of the mapping, in COM order, into `ports` (at most
// `capacity`); returns their number. POSIX: the non-empty entries of
// TLXUP_PORTS. Windows: the COM ports the system lists.
int MappedPorts(unsigned* ports, int capacity);

// The device behind COM`port` as a user recognises it, into `name`: its
// device path on POSIX ("" when the mapping has none), "COMn" on Windows.
void PortDeviceName(unsigned port, char* name, int capacity);

// Starts `program` with the argument `port` (decimal) in `slot`. Returns 1
// when it runs; 0 when it could not be started, with the reason in `why`.
int StartChild(int slot, const char* program, unsigned port, char* why, int whyCapacity);

// Waits up to `timeoutMs` until a running child has written something,
// closed a stream or ended, or an interrupt has come.
void WaitForChildren(int timeoutMs);

// Reads what a child has written on `stream` (kChildScreen, kChildErrors)
// into `buffer`, without waiting: the number of bytes, 0 when nothing is
// waiting, kStreamEnded when the stream has ended.
int ReadChild(int slot, int stream, char* buffer, int capacity);

// Writes `count` bytes to the child's standard input without waiting.
// Returns 1 when written, 0 when the child's input is gone.
int WriteChildInput(int slot, const char* bytes, int count);

// Closes the child's standard input: it reads the end of its input.
void CloseChildInput(int slot);

// 1 when the child has ended (its resources released), 0 while it runs.
// Call once both of its streams have ended, or after KillChild.
int ChildEnded(int slot);

// Asks the child to end as an interrupt would: SIGTERM, or CTRL_BREAK_EVENT
// to its process group.
void StopChild(int slot);

// Ends a child that did not end when asked.
void KillChild(int slot);
