// The device behind COM1 on the fake port: the fake's scripted far end and
// virtual clock. Durations come out exact.
#include "peer.h"

#include "fake.h"

#include <cstddef>

namespace peer {
namespace {

// Bytes the port sent that Receive has taken from the fake but not yet given out.
Bytes gUnread;

constexpr unsigned kLastPortNumber = 99;

}  // namespace

void Start()
{
    fake::Reset();
    gUnread.clear();
    for (unsigned number = 2; number <= kLastPortNumber; ++number)
        fake::SetPortMissing(number, true);
}

void Stop()
{
    gUnread.clear();
}

void Send(const Bytes& bytes)
{
    fake::Deliver(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void SendAfterMs(int afterMs, const Bytes& bytes)
{
    fake::DeliverAt(fake::Now() + static_cast<uint32_t>(afterMs), std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// The fake's far end has everything the port wrote at once: no wait.
Bytes Receive(size_t count, int)
{
    for (uint8_t b : fake::TakeSent())
        gUnread.push_back(b);
    const size_t n = count < gUnread.size() ? count : gUnread.size();
    Bytes got(gUnread.begin(), gUnread.begin() + static_cast<std::ptrdiff_t>(n));
    gUnread.erase(gUnread.begin(), gUnread.begin() + static_cast<std::ptrdiff_t>(n));
    return got;
}

int Drain()
{
    const int count = static_cast<int>(gUnread.size() + fake::TakeSent().size());
    gUnread.clear();
    return count;
}

void Unplug() { fake::SetPortMissing(1, true); }
void Plug() { fake::SetPortMissing(1, false); }
void HangUp() { fake::DeviceGone(true); }

// The fake refuses rates its line does not know, as a terminal driver does.
int PrepareFailingRateChange()
{
    return 12345;
}

void Recover() { fake::DeviceGone(false); }

void StallLine() { fake::StallOutput(true); }

bool Hold() { return false; }
void Release() {}

// The fake knows the rate of its line and nothing else about it.
LineSettings Line()
{
    LineSettings line;
    line.ispeed = line.ospeed = fake::Baud();
    line.csize = -1;
    line.parenb = line.parodd = line.cstopb = line.inpck = line.ignpar = -1;
    line.ixon = line.ixoff = line.icrnl = line.istrip = line.crtscts = -1;
    line.opost = line.icanon = line.echo = line.isig = -1;
    return line;
}

void PresetAwkwardLine() {}

void CatchOutput()
{
    fake::TakeOutput();
}

std::string CaughtOutput()
{
    return fake::TakeOutput();
}

const char* CannotShow(Shows what)
{
    switch (what) {
    case Shows::kVirtualTime:
        return nullptr;
    case Shows::kLineFlags:
        return "the fake's line has a rate and no flags";
    case Shows::kHolding:
        return "the fake has no other programs";
    }
    return "unknown";
}

}  // namespace peer
