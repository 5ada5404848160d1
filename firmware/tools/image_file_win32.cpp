// Reading the tool's input files on Windows; see image_file.h.
#include "firmware/tools/image_file.h"

#include <windows.h>

namespace image_file {

namespace {

std::string WhyNot(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "No such file or directory";
    case ERROR_ACCESS_DENIED:
        return "Permission denied";
    default:
        return "Windows error " + std::to_string(static_cast<unsigned long>(error));
    }
}

}  // namespace

std::string ReadFileBytes(const std::string& path, std::vector<unsigned char>* bytes)
{
    bytes->clear();
    // A directory does not open without backup semantics; a pipe, a
    // console or a port opens but is no disk file and is refused before
    // anything is read from it.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "cannot open " + path + ": " + WhyNot(GetLastError());
    std::string problem;
    LARGE_INTEGER size = {};
    if (GetFileType(file) != FILE_TYPE_DISK)
        problem = "cannot read " + path + ": not a disk file";
    else if (!GetFileSizeEx(file, &size))
        problem = "cannot read " + path + ": " + WhyNot(GetLastError());
    else if (static_cast<unsigned long long>(size.QuadPart) > kInputFileLimitBytes)
        problem = "cannot read " + path + ": larger than the limit of " + std::to_string(kInputFileLimitBytes) +
                  " bytes";
    unsigned char block[65536];
    while (problem.empty()) {
        DWORD got = 0;
        if (!ReadFile(file, block, sizeof block, &got, nullptr)) {
            problem = "cannot read " + path + ": " + WhyNot(GetLastError());
            break;
        }
        if (got == 0)
            break;
        if (bytes->size() + got > kInputFileLimitBytes) {
            problem = "cannot read " + path + ": larger than the limit of " + std::to_string(kInputFileLimitBytes) +
                      " bytes";
            break;
        }
        bytes->insert(bytes->end(), block, block + got);
    }
    CloseHandle(file);
    if (!problem.empty())
        bytes->clear();
    return problem;
}

}  // namespace image_file
