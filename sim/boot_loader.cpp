// tlxsim: the boot loader side: packets, ACK/NAK, commands, BootInfo, the
// download and its faults.
#include "boot_loader.h"

#include "codes.h"
#include "device.h"

#include <algorithm>
#include <cstring>

namespace tlxsim {
namespace {

// XORed into a checksum to spoil it.
constexpr uint8_t kChecksumSpoiler = 0x5A;

// Name bytes in BootInfo. The new layout keeps a NUL in them; the older one
// can fill all of them with characters.
constexpr size_t kInfoNameLength = 33;

uint8_t Checksum(const std::vector<uint8_t>& data)
{
    uint8_t sum = 0;
    for (uint8_t b : data)
        sum = static_cast<uint8_t>(sum + b);
    return sum;
}

void PutLe16(std::vector<uint8_t>* out, uint16_t v)
{
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

void PutLe32(std::vector<uint8_t>* out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The data of the BootInfo packet: 65 bytes in the new layout, 45 in the
// older one.
std::vector<uint8_t> BootInfoData(const Device& d)
{
    const Options& o = d.o;
    std::vector<uint8_t> info;
    const size_t nameMax = o.bootInfoOld ? kInfoNameLength : kInfoNameLength - 1;
    std::vector<uint8_t> name(kInfoNameLength, 0);
    std::memcpy(name.data(), o.productName.data(), o.productName.size() < nameMax ? o.productName.size() : nameMax);
    if (o.bootInfoOld) {
        PutLe16(&info, 0);
        PutLe16(&info, 0);
        PutLe16(&info, 0);
        PutLe16(&info, 0);
        PutLe32(&info, d.version);
        info.insert(info.end(), name.begin(), name.end());    // 12 .. 44
        return info;
    }
    PutLe16(&info, o.layoutWord);
    PutLe16(&info, static_cast<uint16_t>(o.family));
    PutLe16(&info, 0);
    PutLe16(&info, static_cast<uint16_t>(o.pcb));
    info.insert(info.end(), 20, 0);
    PutLe32(&info, d.version);
    info.insert(info.end(), name.begin(), name.end());    // 32 .. 64
    return info;
}

void SendAck(Device& d)
{
    if (d.o.ackWithZero)
        Send(d, {kFiller, kAck});
    else
        Send(d, {kAck});
}

void SendNak(Device& d)
{
    Send(d, {kNak});
}

// Sends a packet, whose ACK the updater then owes.
void SendPacket(Device& d, const std::vector<uint8_t>& data, bool badChecksum = false)
{
    uint8_t sum = Checksum(data);
    if (badChecksum)
        sum = static_cast<uint8_t>(sum ^ kChecksumSpoiler);
    std::vector<uint8_t> bytes(data.size() + kPacketHeaderLength);
    bytes[0] = static_cast<uint8_t>(bytes.size());
    bytes[1] = sum;
    std::copy(data.begin(), data.end(), bytes.begin() + kPacketHeaderLength);
    Send(d, bytes);
    d.boot.ackDue = true;
}

// The faults that follow a record's status.
void AfterStatus(Device& d, int record)
{
    if (record == 0)
        return;
    if (d.o.unplugAfterRecord == record) {
        d.line.unplugRequested = true;    // once the status is out; nothing more is taken
        d.silent = true;
    }
    if (d.o.silentAfterRecord == record)
        d.silent = true;
}

void OnInformation(Device& d)
{
    ++d.boot.infoQueries;
    if (d.o.bootSilent || d.boot.infoQueries < d.o.answerInfoFrom)
        return;
    SendAck(d);
    SendPacket(d, BootInfoData(d), d.o.badInfoChecksum);
    CountIdentityReply(d);
}

void OnDownloadStart(Device& d, const Packet& p)
{
    BootLoader& boot = d.boot;
    MarkPhaseStart(d.measure, p.atMs);
    ++boot.starts;
    boot.startPacket = p.data;
    boot.records.clear();
    boot.downloadComplete = false;
    boot.recordFailed = false;
    if (d.o.bootSilent)
        return;
    SendAck(d);
    boot.pendingRecord = 0;
    const bool fails = d.o.failStart || (d.o.failStartOnce && boot.starts == 1);
    boot.pendingStatus = fails ? static_cast<int>(d.o.failCode) : kStatusSuccess;
    // An accepted start erases the application: the flash holds none until
    // the last record is in.
    if (!fails)
        d.flashWriting = true;
}

void OnSendData(Device& d, const Packet& p)
{
    const Options& o = d.o;
    BootLoader& boot = d.boot;
    ++boot.recordPacket;
    if (o.bootSilent || o.noAckRecord == boot.recordPacket) {
        boot.downloadComplete = false;    // a lost record ends this download unfinished
        boot.recordFailed = true;
        return;
    }
    if (o.nakRecord == boot.recordPacket) {
        boot.downloadComplete = false;
        boot.recordFailed = true;
        SendNak(d);
        return;
    }
    SendAck(d);
    boot.pendingRecord = boot.recordPacket;
    const bool fails = o.failRecord == boot.recordPacket;
    boot.pendingStatus = fails ? static_cast<int>(o.failCode) : kStatusSuccess;
    if (fails) {
        boot.downloadComplete = false;
        boot.recordFailed = true;
    } else
        boot.records.push_back(p.data);
    if (!fails && !boot.recordFailed && d.haveImage && boot.records.size() == d.image.records.size())
        boot.downloadComplete = true;
    if (!fails && !boot.recordFailed && !d.haveImage && boot.records.size() >= 1)
        boot.downloadComplete = true;
    if (boot.downloadComplete) {
        d.flashWriting = false;
        d.flashBroken = false;
    }
}

void OnGetStatus(Device& d)
{
    BootLoader& boot = d.boot;
    if (d.o.bootSilent)
        return;
    SendAck(d);
    const uint8_t status = static_cast<uint8_t>(boot.pendingStatus < 0 ? kStatusSuccess : boot.pendingStatus);
    const bool bad = (boot.pendingRecord == 0 && d.o.badStartStatusChecksum) ||
                     (boot.pendingRecord != 0 && d.o.badStatusChecksumRecord == boot.pendingRecord);
    SendPacket(d, {status}, bad);
    AfterStatus(d, boot.pendingRecord);
    if (boot.pendingStatus >= 0) {
        if (boot.pendingRecord == 0)
            ReachMoment(d, Moment::DownloadStart);
        else
            ReachMoment(d, Moment::Record, boot.pendingRecord);
    }
    boot.pendingStatus = -1;
}

void OnReset(Device& d, const Packet& p)
{
    MarkPhaseEnd(d.measure, p.atMs);
    ++d.boot.resets;
    if (d.o.resetAck)
        SendAck(d);
    d.appAtMs = NowMs() + d.o.bootDelayMs;
    ReachMoment(d, Moment::Reset);
}

void OnPacket(Device& d, const Packet& p)
{
    d.boot.packets.push_back(p);
    if (!p.checksumOk) {
        ++d.boot.naks;
        SendNak(d);
        return;
    }
    const uint8_t command = p.data.empty() ? 0 : p.data[0];
    switch (command) {
    case kCommandInformation:
        OnInformation(d);
        return;
    case kCommandDownloadStart:
        OnDownloadStart(d, p);
        return;
    case kCommandSendData:
        OnSendData(d, p);
        return;
    case kCommandGetStatus:
        OnGetStatus(d);
        return;
    case kCommandReset:
        OnReset(d, p);
        return;
    default:
        if (!d.o.bootSilent)
            SendAck(d);
        return;
    }
}

}  // namespace

void StartBootLoader(Device& d)
{
    d.bootAtMs = -1;
    d.inBoot = true;
    // The application, and with it the DSP update it was running, stops
    // here: nothing of it may reach the line any more.
    d.app.dspRunning = false;
    d.app.dspNextMs = -1;
    d.boot.rx.clear();
    d.boot.ackDue = false;
}

void OnBootByte(Device& d, uint8_t b, int baud)
{
    const Options& o = d.o;
    BootLoader& boot = d.boot;
    const double now = NowMs();
    if (!boot.rx.empty() && now - boot.lastRxMs > o.packetTimeoutMs) {
        Log(d, "-----", boot.rx.data(), boot.rx.size(), baud, "partial packet dropped after a pause");
        boot.rx.clear();
    }
    boot.lastRxMs = now;
    if (boot.rx.empty()) {
        if (b == kFiller)
            return;
        if (boot.ackDue && (b == kAck || b == kNak)) {
            boot.ackDue = false;
            return;    // the updater's answer to our packet
        }
    }
    boot.rx.push_back(b);
    // The hand-over command, which the updater repeats at 115200 when a
    // query goes unanswered, is taken for what it is and dropped whole.
    // Read as a packet it would announce 94 bytes and swallow the filler
    // after it, and its NAK would reach the updater after its next query
    // on a pseudo-terminal, which has no wire time for the filler to
    // cover.
    if (boot.rx.size() == kBootCommandLength && std::memcmp(boot.rx.data(), kBootCommand, kBootCommandLength) == 0) {
        Log(d, "-----", boot.rx.data(), boot.rx.size(), baud, "boot loader command ignored");
        boot.rx.clear();
        return;
    }
    if (boot.rx.size() < kPacketHeaderLength)
        return;
    const size_t dataLength = static_cast<uint8_t>(boot.rx[0] - kPacketHeaderLength);
    if (boot.rx.size() < dataLength + kPacketHeaderLength)
        return;
    Packet p;
    p.atMs = now;
    p.baud = baud;
    p.sizeByte = boot.rx[0];
    p.checksum = boot.rx[1];
    p.data.assign(boot.rx.begin() + kPacketHeaderLength, boot.rx.end());
    p.checksumOk = Checksum(p.data) == p.checksum;
    boot.rx.clear();
    boot.ackDue = false;
    OnPacket(d, p);
}

}  // namespace tlxsim
