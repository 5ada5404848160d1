// Holders of a terminal device and the group file; contracts in
// port_holders.h. Linux's /proc is walked the way fuser walks it: every
// process's fd directory, each descriptor followed to the file it names.
#include "serial/port_holders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The pseudo-terminal multiplexer: every descriptor of it is a master side.
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;
// Pseudo-terminal slaves: major 136, the minor number is the pty's index.
constexpr unsigned kPtySlaveMajor = 136;

// One directory entry as getdents64 lays it out.
struct DirectoryEntry64 {
    unsigned long long inode;
    long long offset;
    unsigned short length;
    unsigned char type;
    char name[1];
};

// Bytes of directory entries read at once.
constexpr int kDirectoryBufferBytes = 4096;
// Most getdents64 calls for one directory: each returns at least one entry.
constexpr int kMaxDirectoryReads = 65536;

// Reads `fd`'s next entries into `buffer`. Returns the byte count, 0 at the
// end or on failure.
int ReadEntries(int fd, char* buffer, int capacity)
{
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, static_cast<unsigned>(capacity));
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 ? static_cast<int>(n) : 0;
    }
}

// The decimal number that is all of `text`; -1 when it is not one.
long long DecimalName(const char* text)
{
    if (*text == '\0')
        return -1;
    long long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > 100000000000LL)
            return -1;
        value = value * 10 + (*c - '0');
    }
    return value;
}

// The tty-index that descriptor `fdName`'s fdinfo names in the process
// directory `processFd`; -1 when there is none.
long PtyIndexOfMaster(int processFd, const char* fdName)
{
    char infoPath[64];
    if (std::snprintf(infoPath, sizeof infoPath, "fdinfo/%s", fdName) >= static_cast<int>(sizeof infoPath))
        return -1;
    char info[512];
    if (ReadSmallFile(processFd, infoPath, info, sizeof info) <= 0)
        return -1;
    const char* field = std::strstr(info, "tty-index:");
    if (field == nullptr)
        return -1;
    field += std::strlen("tty-index:");
    while (*field == ' ' || *field == '\t')
        ++field;
    long value = -1;
    for (int digits = 0; digits < 9 && *field >= '0' && *field <= '9'; ++digits, ++field)
        value = (value < 0 ? 0 : value * 10) + (*field - '0');
    return value;
}

// What one process has open, as far as the look for holders cares.
struct ProcessView {
    bool holdsDevice;    // a descriptor of the device itself
    bool holdsMaster;    // a master side of the same pseudo-terminal
};

// Goes through the descriptors of the process whose /proc directory is
// open as `processFd`. Returns false when they cannot be read.
bool LookAtProcess(int processFd, dev_t device, long ptyIndex, ProcessView* view)
{
    const int fdDir = openat(processFd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0)
        return false;
    alignas(8) char buffer[kDirectoryBufferBytes];
    int looked = 0;
    for (int reads = 0; reads < kMaxDirectoryReads && looked < kMaxDescriptorsLooked; ++reads) {
        const int length = ReadEntries(fdDir, buffer, sizeof buffer);
        if (length <= 0)
            break;
        for (int offset = 0; offset < length && looked < kMaxDescriptorsLooked;) {
            const DirectoryEntry64* entry = reinterpret_cast<const DirectoryEntry64*>(buffer + offset);
            if (entry->length == 0)
                break;
            offset += entry->length;
            if (DecimalName(entry->name) < 0)
                continue;
            ++looked;
            struct stat file;
            if (fstatat(fdDir, entry->name, &file, 0) != 0 || !S_ISCHR(file.st_mode))
                continue;
            if (file.st_rdev == device)
                view->holdsDevice = true;
            else if (ptyIndex >= 0 && major(file.st_rdev) == kPtmxMajor && minor(file.st_rdev) == kPtmxMinor &&
                     PtyIndexOfMaster(processFd, entry->name) == ptyIndex)
                view->holdsMaster = true;
        }
    }
    close(fdDir);
    return true;
}

}  // namespace

int ReadSmallFile(int dirFd, const char* name, char* text, int capacity)
{
    text[0] = '\0';
    const int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    int length = 0;
    while (length < capacity - 1) {
        const ssize_t n = read(fd, text + length, static_cast<size_t>(capacity - 1 - length));
        if (n > 0)
            length += static_cast<int>(n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    text[length] = '\0';
    close(fd);
    return length;
}

int FindPortHolder(const char* procDir, dev_t device, char* name, int capacity)
{
    if (capacity > 0)
        name[0] = '\0';
    const int procFd = open(procDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procFd < 0)
        return 0;
    const long long self = static_cast<long long>(getpid());
    const long ptyIndex = major(device) == kPtySlaveMajor ? static_cast<long>(minor(device)) : -1;
    alignas(8) char buffer[kDirectoryBufferBytes];
    int looked = 0;
    int holder = 0;
    for (int reads = 0; holder == 0 && reads < kMaxDirectoryReads && looked < kMaxProcessesLooked; ++reads) {
        const int length = ReadEntries(procFd, buffer, sizeof buffer);
        if (length <= 0)
            break;
        for (int offset = 0; holder == 0 && offset < length && looked < kMaxProcessesLooked;) {
            const DirectoryEntry64* entry = reinterpret_cast<const DirectoryEntry64*>(buffer + offset);
            if (entry->length == 0)
                break;
            offset += entry->length;
            const long long pid = DecimalName(entry->name);
            if (pid <= 0 || pid == self)
                continue;
            ++looked;
            const int processFd = openat(procFd, entry->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (processFd < 0)
                continue;    // gone meanwhile
            ProcessView view = {false, false};
            if (LookAtProcess(processFd, device, ptyIndex, &view) && view.holdsDevice && !view.holdsMaster) {
                holder = static_cast<int>(pid);
                char comm[64];
                int nameLength = ReadSmallFile(processFd, "comm", comm, sizeof comm);
                while (nameLength > 0 && comm[nameLength - 1] == '\n')
                    comm[--nameLength] = '\0';
                if (nameLength > 0 && capacity > 0) {
                    std::strncpy(name, comm, static_cast<size_t>(capacity - 1));
                    name[capacity - 1] = '\0';
                }
            }
            close(processFd);
        }
    }
    close(procFd);
    return holder;
}

int GroupNameFromFile(const char* groupFile, unsigned gid, char* name, int capacity)
{
    if (capacity <= 0)
        return 0;
    name[0] = '\0';
    const int fd = open(groupFile, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return 0;
    constexpr int kLineBytes = 1024;
    constexpr long kMaxFileBytes = 4L * 1024 * 1024;
    char line[kLineBytes];
    int lineLength = 0;
    bool lineTooLong = false;
    long total = 0;
    char chunk[4096];
    int found = 0;
    while (found == 0 && total < kMaxFileBytes) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // A last line without its line break ends the file as one with it.
        const int count = n > 0 ? static_cast<int>(n) : 1;
        if (n <= 0)
            chunk[0] = '\n';
        total += count;
        for (int i = 0; i < count && found == 0; ++i) {
            if (chunk[i] != '\n') {
                if (lineLength < kLineBytes - 1)
                    line[lineLength++] = chunk[i];
                else
                    lineTooLong = true;
                continue;
            }
            line[lineLength] = '\0';
            // name:password:gid:members
            char* firstColon = std::strchr(line, ':');
            char* secondColon = firstColon ? std::strchr(firstColon + 1, ':') : nullptr;
            char* thirdColon = secondColon ? std::strchr(secondColon + 1, ':') : nullptr;
            if (!lineTooLong && firstColon != nullptr && firstColon != line && thirdColon != nullptr) {
                *thirdColon = '\0';
                const long long lineGid = DecimalName(secondColon + 1);
                if (lineGid >= 0 && static_cast<unsigned long long>(lineGid) == gid) {
                    *firstColon = '\0';
                    std::strncpy(name, line, static_cast<size_t>(capacity - 1));
                    name[capacity - 1] = '\0';
                    found = 1;
                }
            }
            lineLength = 0;
            lineTooLong = false;
        }
        if (n <= 0)
            break;
    }
    close(fd);
    return found;
}
