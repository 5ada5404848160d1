// The device behind COM1 for the Win32 backend. The tests run under Wine
// with COM1 led to a pseudo-terminal whose other side a driver (peer.py)
// holds; the driver plays the device on request, through lines
// "@peer COMMAND ..." on standard error and one answer line each on
// standard input. Real time.
#include "peer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace peer {
namespace {

// Sends one command to the device side and returns its answer line.
std::string Ask(const char* format, ...)
{
    char command[1200];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(command, sizeof command, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "@peer %s\n", command);
    std::fflush(stderr);
    char answer[1200] = {};
    if (std::fgets(answer, sizeof answer, stdin) == nullptr)
        return "no answer";
    std::string text = answer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string Hex(const Bytes& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

Bytes Unhex(const std::string& text)
{
    Bytes bytes;
    if (text == "-")
        return bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The value of `name` in the driver's "name=value ..." line settings; -1
// when it is not there.
int Setting(const std::string& settings, const std::string& name)
{
    const std::string key = " " + name + "=";
    const size_t at = (" " + settings).find(key);
    if (at == std::string::npos)
        return -1;
    return std::atoi(settings.c_str() + at + key.size() - 1);
}

// Windows' serial drivers keep a communications port to one handle at a
// time, which is what the backend relies on for exclusive use; Wine passes
// the open on to the device file and keeps no such rule.
bool UnderWine()
{
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

HANDLE gHolder = INVALID_HANDLE_VALUE;    // another program's handle of COM1

}  // namespace

void Start()
{
    Release();
    ASSERT_EQ(Ask("fresh"), "ok");
}

void Stop()
{
    Release();
}

void Send(const Bytes& bytes)
{
    ASSERT_EQ(Ask("send %s 0", Hex(bytes).c_str()), "ok");
}

void SendAfterMs(int afterMs, const Bytes& bytes)
{
    ASSERT_EQ(Ask("send %s %d", Hex(bytes).c_str(), afterMs), "ok");
}

Bytes Receive(size_t count, int timeoutMs)
{
    return Unhex(Ask("recv %u %d", static_cast<unsigned>(count), timeoutMs));
}

int Drain()
{
    return std::atoi(Ask("drain").c_str());
}

void Unplug() { ASSERT_EQ(Ask("unplug"), "ok"); }
void Plug() { ASSERT_EQ(Ask("plug"), "ok"); }
void HangUp() { ASSERT_EQ(Ask("hangup"), "ok"); }

// Windows drivers and Wine take almost any rate, so the rate change is
// made to fail the way it fails in the field: the adapter has gone.
int PrepareFailingRateChange()
{
    HangUp();
    return 115200;
}

// The terminal behind COM1 was closed by the hang-up; a new one takes its place.
void Recover()
{
    ASSERT_EQ(Ask("fresh"), "ok");
}

// Nobody reads the other side: the terminal's queues fill up by themselves.
void StallLine() {}

// Another program opens COM1 directly.
bool Hold()
{
    Release();
    gHolder = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return gHolder != INVALID_HANDLE_VALUE;
}

void Release()
{
    if (gHolder != INVALID_HANDLE_VALUE)
        CloseHandle(gHolder);
    gHolder = INVALID_HANDLE_VALUE;
}

LineSettings Line()
{
    const std::string s = Ask("settings");
    LineSettings line;
    line.ispeed = Setting(s, "ispeed");
    line.ospeed = Setting(s, "ospeed");
    line.csize = Setting(s, "csize");
    line.parenb = Setting(s, "parenb");
    line.parodd = Setting(s, "parodd");
    line.cstopb = Setting(s, "cstopb");
    line.inpck = Setting(s, "inpck");
    line.ignpar = Setting(s, "ignpar");
    line.ixon = Setting(s, "ixon");
    line.ixoff = Setting(s, "ixoff");
    line.icrnl = Setting(s, "icrnl");
    line.istrip = Setting(s, "istrip");
    line.crtscts = Setting(s, "crtscts");
    line.opost = Setting(s, "opost");
    line.icanon = Setting(s, "icanon");
    line.echo = Setting(s, "echo");
    line.isig = Setting(s, "isig");
    return line;
}

void PresetAwkwardLine()
{
    ASSERT_EQ(Ask("preset parenb cstopb ixon ixoff crtscts icrnl"), "ok");
}

const char* CannotShow(Shows what)
{
    switch (what) {
    case Shows::kVirtualTime:
        return "Windows runs in real time";
    case Shows::kLineFlags:
        return nullptr;
    case Shows::kHolding:
        return UnderWine() ? "Wine does not keep a communications port to one handle" : nullptr;
    }
    return "unknown";
}

}  // namespace peer
