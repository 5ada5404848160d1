// The children of tlxbatch on POSIX systems; contract in spawn.h.
//
// Each child is started with posix_spawn: its three pipes are made with
// O_CLOEXEC, so the parent's ends (and any other child's) never survive
// into a program; the spawn's file actions put the child's ends on its
// descriptors 0 to 2, which are not close-on-exec. The parent's ends are
// non-blocking, so that a read or a write never holds the loop. An
// interrupt writes one byte into a pipe of the process's own, which the
// wait watches beside the children's streams.
#include "batch/spawn.h"

#include "batch/screen.h"
#include "serial/port_names.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

struct Child {
    pid_t pid;      // 0 when the slot has no running child
    int input;      // parent's ends, -1 once closed
    int screen;
    int errors;
};

struct BatchProcess {
    Child children[kMaxBatchPorts];
    int wakeRead;    // the interrupt's pipe
    int wakeWrite;
    volatile sig_atomic_t interrupted;
    int pipeSignalIgnored;    // SIGPIPE was ignored when the program started
};
BatchProcess gBatch = {};

// The whole mapping handed to every child, ":"-separated.
char gPortList[kMaxBatchPorts * kPortPathCapacity];

void OnInterrupt(int)
{
    const int savedErrno = errno;
    gBatch.interrupted = 1;
    const char byte = 1;
    if (gBatch.wakeWrite >= 0) {
        const ssize_t ignored = write(gBatch.wakeWrite, &byte, 1);
        (void)ignored;    // a full pipe already wakes the wait
    }
    errno = savedErrno;
}

// Catches `signalNumber` unless the user's shell had it ignored.
void CatchUnlessIgnored(int signalNumber)
{
    struct sigaction old;
    if (sigaction(signalNumber, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
        return;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

void CloseDescriptor(int* fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// A pipe with both ends close-on-exec; the parent's end (`parentEnd`, 0 or
// 1) also non-blocking.
int MakePipe(int ends[2], int parentEnd)
{
    if (pipe2(ends, O_CLOEXEC) != 0)
        return 0;
    const int flags = fcntl(ends[parentEnd], F_GETFL);
    if (flags < 0 || fcntl(ends[parentEnd], F_SETFL, flags | O_NONBLOCK) != 0) {
        close(ends[0]);
        close(ends[1]);
        return 0;
    }
    return 1;
}

Child* SlotChild(int slot)
{
    if (slot < 0 || slot >= kMaxBatchPorts)
        return nullptr;
    return &gBatch.children[slot];
}

}  // namespace

void StartBatchProcess()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
    for (Child& child : gBatch.children) {
        child.pid = 0;
        child.input = child.screen = child.errors = -1;
    }
    gBatch.wakeRead = gBatch.wakeWrite = -1;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        gBatch.wakeRead = wake[0];
        gBatch.wakeWrite = wake[1];
    }
    struct sigaction old;
    gBatch.pipeSignalIgnored = sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
    std::signal(SIGPIPE, SIG_IGN);
    CatchUnlessIgnored(SIGINT);
    CatchUnlessIgnored(SIGTERM);
    CatchUnlessIgnored(SIGHUP);
}

int Interrupted()
{
    return gBatch.interrupted ? 1 : 0;
}

uint64_t NowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

int OutputIsTerminal(int lines)
{
    const char* term = std::getenv("TERM");
    if (!isatty(STDOUT_FILENO) || term == nullptr || std::strcmp(term, "dumb") == 0)
        return 0;
    struct winsize size;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row != 0 && size.ws_row <= lines)
        return 0;    // the lines would scroll away from under the cursor
    return 1;
}

void FindTlxup(const char* given, char* path, int capacity)
{
    if (given != nullptr) {
        std::snprintf(path, static_cast<size_t>(capacity), "%s", given);
        return;
    }
    char self[kPortPathCapacity];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        self[length] = '\0';
        char* slash = std::strrchr(self, '/');
        if (slash != nullptr) {
            slash[1] = '\0';
            if (std::snprintf(path, static_cast<size_t>(capacity), "%stlxup", self) < capacity &&
                access(path, X_OK) == 0)
                return;
        }
    }
    std::snprintf(path, static_cast<size_t>(capacity), "%s", "tlxup");
}

int FixPortMapping()
{
    if (std::getenv("TLXUP_PORTS") != nullptr)
        return 1;
    static char ports[kMaxBatchPorts][kPortPathCapacity];
    const int count = ListSystemPorts("/dev", "/sys/class/tty", ports, kMaxBatchPorts);
    size_t used = 0;
    gPortList[0] = '\0';
    for (int i = 0; i < count; ++i) {
        const size_t length = std::strlen(ports[i]);
        if (used + length + 2 > sizeof gPortList)
            break;
        if (i > 0)
            gPortList[used++] = ':';
        // A path with ":" in it cannot stand in the list: its COM number
        // stays empty rather than pointing elsewhere.
        if (std::strchr(ports[i], ':') == nullptr) {
            std::memcpy(gPortList + used, ports[i], length);
            used += length;
        }
        gPortList[used] = '\0';
    }
    return setenv("TLXUP_PORTS", gPortList, 1) == 0 ? 1 : 0;
}

int MappedPorts(unsigned* ports, int capacity)
{
    const char* list = std::getenv("TLXUP_PORTS");
    if (list == nullptr)
        return 0;
    int count = 0;
    char path[kPortPathCapacity];
    for (unsigned n = 1; n <= static_cast<unsigned>(kMaxBatchPorts) && count < capacity; ++n) {
        if (PortPathFromList(list, n, path, sizeof path))
            ports[count++] = n;
    }
    return count;
}

void PortDeviceName(unsigned port, char* name, int capacity)
{
    const char* list = std::getenv("TLXUP_PORTS");
    if (list == nullptr || !PortPathFromList(list, port, name, capacity))
        name[0] = '\0';
}

int StartChild(int slot, const char* program, unsigned port, char* why, int whyCapacity)
{
    Child* child = SlotChild(slot);
    if (child == nullptr || child->pid != 0) {
        std::snprintf(why, static_cast<size_t>(whyCapacity), "no free slot");
        return 0;
    }
    int input[2];
    int screen[2];
    int errors[2];
    if (!MakePipe(input, 1)) {
        std::snprintf(why, static_cast<size_t>(whyCapacity), "pipe: %s", std::strerror(errno));
        return 0;
    }
    if (!MakePipe(screen, 0)) {
        std::snprintf(why, static_cast<size_t>(whyCapacity), "pipe: %s", std::strerror(errno));
        close(input[0]);
        close(input[1]);
        return 0;
    }
    if (!MakePipe(errors, 0)) {
        std::snprintf(why, static_cast<size_t>(whyCapacity), "pipe: %s", std::strerror(errno));
        close(input[0]);
        close(input[1]);
        close(screen[0]);
        close(screen[1]);
        return 0;
    }
    char argument[16];
    std::snprintf(argument, sizeof argument, "%u", port);
    char* const argv[] = {const_cast<char*>(program), argument, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int result = posix_spawn_file_actions_init(&actions);
    if (result == 0) {
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, screen[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
        result = posix_spawnattr_init(&attributes);
        if (result == 0) {
            // A process group of its own: the terminal's interrupt key
            // reaches tlxbatch alone, which stops its children itself.
            short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK;
            posix_spawnattr_setpgroup(&attributes, 0);
            sigset_t none;
            sigemptyset(&none);
            posix_spawnattr_setsigmask(&attributes, &none);
            // SIGPIPE as the user's shell left it, not as tlxbatch set it.
            if (!gBatch.pipeSignalIgnored) {
                sigset_t defaults;
                sigemptyset(&defaults);
                sigaddset(&defaults, SIGPIPE);
                posix_spawnattr_setsigdefault(&attributes, &defaults);
                flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF);
            }
            posix_spawnattr_setflags(&attributes, flags);
            pid_t pid = 0;
            const bool searchPath = std::strchr(program, '/') == nullptr;
            result = searchPath ? posix_spawnp(&pid, program, &actions, &attributes, argv, environ)
                                : posix_spawn(&pid, program, &actions, &attributes, argv, environ);
            if (result == 0)
                child->pid = pid;
            posix_spawnattr_destroy(&attributes);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    close(input[0]);
    close(screen[1]);
    close(errors[1]);
    if (result != 0) {
        std::snprintf(why, static_cast<size_t>(whyCapacity), "cannot start %s: %s", program,
                      std::strerror(result));
        close(input[1]);
        close(screen[0]);
        close(errors[0]);
        return 0;
    }
    child->input = input[1];
    child->screen = screen[0];
    child->errors = errors[0];
    return 1;
}

void WaitForChildren(int timeoutMs)
{
    static struct pollfd entries[2 * kMaxBatchPorts + 1];
    nfds_t count = 0;
    if (gBatch.wakeRead >= 0)
        entries[count++] = {gBatch.wakeRead, POLLIN, 0};
    for (const Child& child : gBatch.children) {
        if (child.pid == 0)
            continue;
        if (child.screen >= 0)
            entries[count++] = {child.screen, POLLIN, 0};
        if (child.errors >= 0)
            entries[count++] = {child.errors, POLLIN, 0};
    }
    // An interrupt that came before this wait left its byte in the pipe:
    // the wait ends at once.
    const int ready = poll(entries, count, timeoutMs);
    if (ready > 0 && gBatch.wakeRead >= 0 && (entries[0].revents & POLLIN)) {
        char drain[64];
        while (read(gBatch.wakeRead, drain, sizeof drain) > 0) {
        }
    }
    // EINTR: an interrupt; the caller looks at Interrupted().
}

int ReadChild(int slot, int stream, char* buffer, int capacity)
{
    Child* child = SlotChild(slot);
    if (child == nullptr)
        return kStreamEnded;
    int* fd = stream == kChildScreen ? &child->screen : &child->errors;
    if (*fd < 0)
        return kStreamEnded;
    for (;;) {
        const ssize_t n = read(*fd, buffer, static_cast<size_t>(capacity));
        if (n > 0)
            return static_cast<int>(n);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        CloseDescriptor(fd);
        return kStreamEnded;
    }
}

int WriteChildInput(int slot, const char* bytes, int count)
{
    Child* child = SlotChild(slot);
    if (child == nullptr || child->input < 0)
        return 0;
    int written = 0;
    while (written < count) {
        const ssize_t n = write(child->input, bytes + written, static_cast<size_t>(count - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EPIPE: the child has gone. EAGAIN cannot come for a few bytes
        // into a pipe nobody else writes to; it is a failure all the same.
        return 0;
    }
    return 1;
}

void CloseChildInput(int slot)
{
    Child* child = SlotChild(slot);
    if (child != nullptr)
        CloseDescriptor(&child->input);
}

int ChildEnded(int slot)
{
    Child* child = SlotChild(slot);
    if (child == nullptr || child->pid == 0)
        return 1;
    int status = 0;
    pid_t done;
    do {
        done = waitpid(child->pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0)
        return 0;
    // Ended (or, with ECHILD, reaped already): release the slot.
    child->pid = 0;
    CloseDescriptor(&child->input);
    CloseDescriptor(&child->screen);
    CloseDescriptor(&child->errors);
    return 1;
}

void StopChild(int slot)
{
    Child* child = SlotChild(slot);
    if (child != nullptr && child->pid > 0)
        kill(child->pid, SIGTERM);
}

void KillChild(int slot)
{
    Child* child = SlotChild(slot);
    if (child != nullptr && child->pid > 0)
        kill(child->pid, SIGKILL);
}
