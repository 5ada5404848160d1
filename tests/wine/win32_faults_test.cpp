// The Win32 backend with its own system calls made to fail, through the
// backend's call table (serial/port_win32_calls.h): one table of cases,
// each naming the call, which call of that kind fails (counted from the
// start of the operation) and what the caller must see. The device behind
// COM1 is the contract suite's Wine peer.
#include "../contract/peer.h"
#include "serial/port_win32_calls.h"
#include "serial/serial.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

enum class Call { kWriteFile, kReadFile, kGetOverlappedResult, kSetCommState, kClearCommError };

// The armed fault: the `nth` call of `call` fails with `error`.
struct Armed {
    Call call;
    int nth;
    DWORD error;
    int counted;
    int hits;
    bool on;
};
Armed gArmed = {};
const Win32PortCalls kSystem = gWin32PortCalls;

bool Fails(Call call)
{
    if (!gArmed.on || gArmed.call != call || ++gArmed.counted != gArmed.nth)
        return false;
    ++gArmed.hits;
    SetLastError(gArmed.error);
    return true;
}

BOOL WINAPI FaultyWriteFile(HANDLE h, LPCVOID b, DWORD n, LPDWORD done, LPOVERLAPPED o)
{
    return Fails(Call::kWriteFile) ? FALSE : kSystem.writeFile(h, b, n, done, o);
}

BOOL WINAPI FaultyReadFile(HANDLE h, LPVOID b, DWORD n, LPDWORD done, LPOVERLAPPED o)
{
    return Fails(Call::kReadFile) ? FALSE : kSystem.readFile(h, b, n, done, o);
}

BOOL WINAPI FaultyGetOverlappedResult(HANDLE h, LPOVERLAPPED o, LPDWORD done, BOOL wait)
{
    if (Fails(Call::kGetOverlappedResult)) {
        // The transfer itself is over either way: wait for it, then fail.
        DWORD moved = 0;
        kSystem.getOverlappedResult(h, o, &moved, TRUE);
        SetLastError(gArmed.error);
        return FALSE;
    }
    return kSystem.getOverlappedResult(h, o, done, wait);
}

BOOL WINAPI FaultySetCommState(HANDLE h, LPDCB settings)
{
    return Fails(Call::kSetCommState) ? FALSE : kSystem.setCommState(h, settings);
}

BOOL WINAPI FaultyClearCommError(HANDLE h, LPDWORD errors, LPCOMSTAT status)
{
    return Fails(Call::kClearCommError) ? FALSE : kSystem.clearCommError(h, errors, status);
}

void Arm(Call call, int nth, DWORD error)
{
    gArmed = {call, nth, error, 0, 0, true};
}

void Disarm()
{
    gArmed.on = false;
}

// The operation a case runs with its fault armed, and what it must give.
enum class Op {
    kOpen,       // OpenPort at 115200: 0, closed, the line as found
    kSetBaud,    // SetBaudRate to 19200: 0, closed, the line as found
    kWrite,      // WriteBytes of 8 bytes: fewer than 8, still open
    kRead,       // ReadBytes of 4 bytes with 4 waiting: 0, still open
    kAvailable,  // BytesAvailable with 3 waiting: 0
    kDrain,      // WriteBytes of 8 bytes, the queue unreadable: 8 (counts as empty)
};

struct Case {
    const char* name;
    Call call;
    int nth;
    Op op;
};

const Case kCases[] = {
    {"line_settings_refused_at_open", Call::kSetCommState, 1, Op::kOpen},
    {"rate_refused", Call::kSetCommState, 1, Op::kSetBaud},
    {"write_cannot_start", Call::kWriteFile, 1, Op::kWrite},
    {"write_result_unreadable", Call::kGetOverlappedResult, 1, Op::kWrite},
    {"read_cannot_start", Call::kReadFile, 1, Op::kRead},
    {"read_result_unreadable", Call::kGetOverlappedResult, 1, Op::kRead},
    {"waiting_count_unreadable", Call::kClearCommError, 1, Op::kAvailable},
    {"output_queue_unreadable", Call::kClearCommError, 1, Op::kDrain},
};

class Win32Faults : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        gWin32PortCalls = {FaultyWriteFile, FaultyReadFile, FaultyGetOverlappedResult, FaultySetCommState,
                           FaultyClearCommError};
        peer::Start();
    }

    void TearDown() override
    {
        Disarm();
        ClosePort(&gSerialPort);
        peer::Stop();
        gWin32PortCalls = kSystem;
    }
};

void ExpectLineAsFound(const peer::LineSettings& before)
{
    const peer::LineSettings after = peer::Line();
    EXPECT_EQ(after.ospeed, before.ospeed);
    EXPECT_EQ(after.csize, before.csize);
    EXPECT_EQ(after.cstopb, before.cstopb);
}

TEST_P(Win32Faults, CallerSeesTheFailure)
{
    const Case& c = GetParam();
    const peer::LineSettings before = peer::Line();
    if (c.op != Op::kOpen) {
        ASSERT_EQ(OpenPort(&gSerialPort, 1, 115200), 1);
    }
    const peer::Bytes out(8, 0x55);
    unsigned char in[4] = {};
    switch (c.op) {
    case Op::kOpen:
        Arm(c.call, c.nth, ERROR_GEN_FAILURE);
        EXPECT_EQ(OpenPort(&gSerialPort, 1, 115200), 0);
        Disarm();
        EXPECT_EQ(PortIsOpen(&gSerialPort), 0);
        ExpectLineAsFound(before);
        break;
    case Op::kSetBaud:
        Arm(c.call, c.nth, ERROR_INVALID_PARAMETER);
        EXPECT_EQ(SetBaudRate(&gSerialPort, 19200), 0);
        Disarm();
        EXPECT_EQ(PortIsOpen(&gSerialPort), 0);
        ExpectLineAsFound(before);
        break;
    case Op::kWrite:
        Arm(c.call, c.nth, ERROR_GEN_FAILURE);
        EXPECT_LT(WriteBytes(&gSerialPort, out.data(), 8), 8);
        Disarm();
        EXPECT_EQ(PortIsOpen(&gSerialPort), 1);
        break;
    case Op::kRead:
        peer::Send({1, 2, 3, 4});
        PauseMs(100);
        Arm(c.call, c.nth, ERROR_GEN_FAILURE);
        EXPECT_EQ(ReadBytes(&gSerialPort, in, 4), 0);
        Disarm();
        EXPECT_EQ(PortIsOpen(&gSerialPort), 1);
        break;
    case Op::kAvailable:
        peer::Send({1, 2, 3});
        PauseMs(100);
        Arm(c.call, c.nth, ERROR_GEN_FAILURE);
        EXPECT_EQ(BytesAvailable(&gSerialPort), 0);
        Disarm();
        EXPECT_EQ(BytesAvailable(&gSerialPort), 3) << "the next ask sees them";
        break;
    case Op::kDrain:
        Arm(c.call, c.nth, ERROR_GEN_FAILURE);
        EXPECT_EQ(WriteBytes(&gSerialPort, out.data(), 8), 8);
        Disarm();
        EXPECT_EQ(peer::Receive(8, 2000).size(), 8u);
        break;
    }
    EXPECT_EQ(gArmed.hits, 1) << "the fault was not reached";
}

INSTANTIATE_TEST_SUITE_P(Calls, Win32Faults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
