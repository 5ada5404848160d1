// Fuzzing tlxbatch's screen reader with an arbitrary screen: the first byte
// chooses the policy and the size of the pieces, the rest is the screen.
#include "batch/screen.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// One run record is reused by every input; each input starts with StartRun on it and ends with
// FinishRun.
PortRun gRun;

// Aborts unless a NUL lies within the field's capacity, so every text field must stay terminated
// inside its own array whatever screen was read.
void CheckText(const char* text, size_t capacity)
{
    if (std::memchr(text, '\0', capacity) == nullptr)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // Bit 0 and bit 1 of the first byte give the first two policy fields, and bits 2–3 give the
    // third (0 to 3). The high nibble sets the piece size, 1 to 16. For example, 0x35 gives policy
    // {1, 0, 1} and pieces of 4 bytes.
    const BatchPolicy policy = {data[0] & 1, (data[0] >> 1) & 1, (data[0] >> 2) & 3};
    const size_t chunk = 1 + (data[0] >> 4);
    StartRun(&gRun, 1, "/dev/ttyUSB0", 0);
    uint64_t now = 0;
    for (size_t at = 1; at < size; at += chunk) {
        // The last piece may be shorter: with size 10 and chunk 4, pieces start at 1, 5 and 9 with
        // lengths 4, 4 and 1.
        const size_t n = size - at < chunk ? size - at : chunk;
        ReadScreen(&gRun, policy, reinterpret_cast<const char*>(data) + at, static_cast<int>(n), now);
        ReadErrors(&gRun, reinterpret_cast<const char*>(data) + at, static_cast<int>(n), now);
        if (gRun.keyCount < 0 || gRun.keyCount > static_cast<int>(sizeof gRun.keys))
            std::abort();
        gRun.keyCount = 0;    // written, as the driver does
        if (gRun.closeInput)
            gRun.inputClosed = 1;
        // Each piece is read at a later time than the one before it.
        now += 7;
    }
    FinishRun(&gRun, now);
    // Whatever the screen held, FinishRun must leave an outcome set and the phase done.
    if (gRun.outcome == kOutcomeNone || gRun.phase != kPhaseDone)
        std::abort();
    CheckText(gRun.model, sizeof gRun.model);
    CheckText(gRun.versionBefore, sizeof gRun.versionBefore);
    CheckText(gRun.versionUpdate, sizeof gRun.versionUpdate);
    CheckText(gRun.reason, sizeof gRun.reason);
    CheckText(gRun.errorLine, sizeof gRun.errorLine);
    CheckText(gRun.lostCode, sizeof gRun.lostCode);
    CheckText(gRun.errors, sizeof gRun.errors);
    return 0;
}
