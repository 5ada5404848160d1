// Reading the tool's input files on POSIX systems; see image_file.h.
#include "firmware/tools/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace image_file {

namespace {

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
    return "not a file";
}

}  // namespace

std::string ReadFileBytes(const std::string& path, std::vector<unsigned char>* bytes)
{
    bytes->clear();
    // Without blocking: opening a FIFO that has no writer, or a terminal,
    // returns at once, and fstat then refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open " + path + ": " + std::strerror(errno);
    struct stat info;
    std::string problem;
    if (fstat(fd, &info) != 0)
        problem = "cannot read " + path + ": " + std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        problem = "cannot read " + path + ": not a regular file (" + KindOf(info.st_mode) + ")";
    else if (static_cast<unsigned long long>(info.st_size) > kInputFileLimitBytes)
        problem = "cannot read " + path + ": larger than the limit of " + std::to_string(kInputFileLimitBytes) +
                  " bytes";
    // Read to the end, but never past the limit, should the file grow
    // meanwhile.
    unsigned char block[65536];
    while (problem.empty()) {
        const ssize_t got = read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            problem = "cannot read " + path + ": " + std::strerror(errno);
            break;
        }
        if (got == 0)
            break;
        if (bytes->size() + static_cast<size_t>(got) > kInputFileLimitBytes) {
            problem = "cannot read " + path + ": larger than the limit of " + std::to_string(kInputFileLimitBytes) +
                      " bytes";
            break;
        }
        bytes->insert(bytes->end(), block, block + got);
    }
    close(fd);
    if (!problem.empty())
        bytes->clear();
    return problem;
}

}  // namespace image_file
