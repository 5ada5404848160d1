// tlxsim: the bytes and texts of the device's two languages, named once.
//
// The application speaks framed ASCII messages at 19200 baud; the boot
// loader speaks size/checksum packets at 115200 baud, answers each with one
// acknowledgement byte and reports the outcome of a command in a one-byte
// status packet.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tlxsim {

// Line rates of the two sides of the device, in baud.
constexpr int kAppBaud = 19200;
constexpr int kBootBaud = 115200;

// Application messages: '^' opens one, '$' closes it.
constexpr uint8_t kMessageStart = '^';
constexpr uint8_t kMessageEnd = '$';
// The longest message text the application keeps; the rest is not stored.
constexpr size_t kMessageMax = 300;

// Message texts (without their frame) the application acts on.
constexpr char kVersionQueryText[] = "V";
constexpr char kBootCommandText[] = "BOOTL";
// The hand-over command as it appears on the line, frame included.
constexpr char kBootCommand[] = "^BOOTL$";
constexpr size_t kBootCommandLength = sizeof kBootCommand - 1;
// The message that says the device is ready.
constexpr char kReadyMessage[] = "^=P$";

// Boot loader acknowledgement bytes, and the filler a receiver skips where
// it expects a size byte or an acknowledgement.
constexpr uint8_t kAck = 0xCC;
constexpr uint8_t kNak = 0x33;
constexpr uint8_t kFiller = 0x00;

// A packet: size byte (data length + 2), checksum byte (sum of the data
// bytes modulo 256), data. The first data byte is the command.
constexpr size_t kPacketHeaderLength = 2;

// Boot loader commands.
constexpr uint8_t kCommandDownloadStart = 0x21;
constexpr uint8_t kCommandGetStatus = 0x23;
constexpr uint8_t kCommandSendData = 0x24;
constexpr uint8_t kCommandReset = 0x25;
constexpr uint8_t kCommandInformation = 0x26;

// Status bytes of the one-byte status packet.
constexpr uint8_t kStatusSuccess = 0x40;
constexpr uint8_t kStatusFlashFailure = 0x44;

}  // namespace tlxsim
