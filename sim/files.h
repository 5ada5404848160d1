// tlxsim: the files the simulator reads and writes, opened so that nothing
// blocks (a FIFO without a partner, a device) and nothing grows without
// bound (/dev/zero, a huge file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tlxsim {

// Reads a whole regular file of at most `limit` bytes into `bytes`. A path
// that is not a regular file (directory, FIFO, device) or is larger than
// `limit` is refused; `why` then says why, in words.
bool ReadRegularFile(const std::string& path, size_t limit, std::vector<uint8_t>* bytes, std::string* why);

// Creates or truncates `path` for writing without waiting for a FIFO's
// reader. Returns the descriptor (blocking mode restored, close-on-exec),
// or -1 with `why` set.
int OpenForWriting(const std::string& path, std::string* why);

// Writes all `count` bytes to `fd`; false with `why` set on failure.
bool WriteAll(int fd, const void* data, size_t count, std::string* why);

}  // namespace tlxsim
