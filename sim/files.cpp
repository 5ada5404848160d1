// tlxsim: bounded, non-blocking file access.
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tlxsim {

namespace {

// Names the kind of a non-regular file for the refusal message; the last line covers any type the
// tests above do not match.
const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a plain file";
}

}  // namespace

bool ReadRegularFile(const std::string& path, size_t limit, std::vector<uint8_t>* bytes, std::string* why)
{
    // Emptied first, so a refusal leaves the caller's vector empty; later failures clear it again
    // after it has been resized.
    bytes->clear();
    // O_NONBLOCK: opening a FIFO for reading returns at once instead of
    // waiting for a writer; the type check below then refuses it.
    int fd = -1;
    do
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *why = std::strerror(errno);
        close(fd);
        return false;
    }
    // The type comes from fstat on the open descriptor, so it describes the same file that will be
    // read.
    if (!S_ISREG(st.st_mode)) {
        *why = std::string("not a regular file (") + KindOf(st.st_mode) + ")";
        close(fd);
        return false;
    }
    const std::string tooLarge = "larger than the limit of " + std::to_string(limit) + " bytes";
    // A negative size counts as too large, and the cast makes the comparison with limit unsigned.
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limit) {
        *why = tooLarge;
        close(fd);
        return false;
    }
    // The file may grow while it is read: never take more than limit + 1.
    bytes->resize(limit + 1);
    size_t got = 0;
    // Reads until end of file or until limit + 1 bytes are in. With limit 1024 the buffer holds
    // 1025 bytes, so a file that grew to 2000 bytes stops at 1025 and is refused below.
    while (got < bytes->size()) {
        const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::strerror(errno);
            close(fd);
            bytes->clear();
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // Only a file that grew after fstat can arrive here with more than limit bytes.
    if (got > limit) {
        *why = tooLarge;
        bytes->clear();
        return false;
    }
    bytes->resize(got);
    return true;
}

// With O_NONBLOCK, opening a FIFO that has no reader fails at once with ENXIO instead of waiting,
// and the message below names that case.
int OpenForWriting(const std::string& path, std::string* why)
{
    int fd = -1;
    do
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *why = errno == ENXIO ? std::string("a FIFO that nobody reads") : std::string(std::strerror(errno));
        return -1;
    }
    // Blocking mode is restored so that WriteAll's writes wait for room instead of failing with
    // EAGAIN.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *why = std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const void* data, size_t count, std::string* why)
{
    const uint8_t* at = static_cast<const uint8_t*>(data);
    while (count > 0) {
        const ssize_t n = write(fd, at, count);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns zero counts as a failure, so the loop cannot spin without making
        // progress.
        if (n <= 0) {
            *why = n < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        at += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tlxsim
