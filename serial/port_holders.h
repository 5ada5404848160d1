// What stands between the user and a port on a POSIX system: other
// processes that have the device open, and the group that owns it. The
// POSIX backend's open uses these to refuse a port that another program
// holds and to say why a port could not be used.
//
// Nothing here allocates memory: directories are read with the raw
// getdents64 call into a fixed buffer, files with plain descriptor reads.
// Every loop is bounded by the limits below.
#pragma once

#include <sys/types.h>

// Most processes, and most descriptors of one process, that one look for
// holders goes through; what lies beyond is not looked at.
constexpr int kMaxProcessesLooked = 32768;
constexpr int kMaxDescriptorsLooked = 16384;

// Reads up to `capacity` - 1 bytes (capacity 1 or more) of the small file
// `name` (a few bytes of /proc or /sys), relative to the directory
// descriptor `dirFd` (AT_FDCWD: the working directory; ignored for an
// absolute name), and terminates them. Returns the length; -1, with `text`
// empty, when it cannot be opened.
int ReadSmallFile(int dirFd, const char* name, char* text, int capacity);

// Looks, through `procDir` (normally "/proc"), for a process other than
// this one that has the character device `device` (an st_rdev) open.
// A process that also holds the master side of that pseudo-terminal (a
// descriptor of /dev/ptmx whose fdinfo names the same tty-index) is the
// line's far end, the device's side, and does not count. Only processes
// whose descriptors this user may read are seen: root sees every process,
// another user only their own.
// Returns the holder's process id and writes its name (the process's
// comm, as the system gives it, empty when unreadable) into `name`
// (`capacity` bytes); returns 0 when no such process was seen.
int FindPortHolder(const char* procDir, dev_t device, char* name, int capacity);

// The name of group `gid` as `groupFile` (normally "/etc/group") lists it,
// read from the file itself (no name service), into `name` (`capacity`
// bytes). Returns 1 when found; 0 with `name` empty otherwise. Lines
// longer than 1024 bytes and anything past the first 4 MiB are not read.
int GroupNameFromFile(const char* groupFile, unsigned gid, char* name, int capacity);
