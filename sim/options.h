// tlxsim: command-line options of the device simulator.
//
// Written from the wire formats alone; nothing here
// comes from the program's own protocol/, update/, app/, serial/ or
// firmware/ code.
#pragma once

#include "codes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tlxsim {

enum class NoiseMode { Garble, Drop };
// What happens to the device at a chosen moment (--interrupt).
enum class InterruptKind { None, Power, Unplug, Hold };
// The moments a device can be interrupted at.
enum class Moment { BootCommand, DownloadStart, Record, Reset, DspProgress };
enum class ReportPackets { Full, Summary };

struct Options {
    // Identity of the device (application and boot loader).
    std::string productName = "VEL2346";
    uint32_t version = 0x02380000;    // 2.56
    uint32_t family = 68;
    uint32_t pcb = 10;
    uint32_t optionWord = 0x1F;
    bool identity = true;             // ",family,pcb,option" part of the reply
    std::string replyText;            // whole version reply text, overrides the above
    bool haveReplyText = false;       // --reply-text given (its text may be empty)
    std::vector<std::string> preMessages;   // texts sent framed before each version reply
    bool haveNewVersion = false;
    uint32_t newVersion = 0x02390000; // 2.57, used after a complete download without --image
    // Another unit on the cable: after the device's Nth identity reply
    // (version reply or BootInfo, counted together) family, PCB and
    // product name above become these, in both replies. 0: never.
    long swapAfterReply = 0;
    uint32_t swapFamily = 0;
    uint32_t swapPcb = 0;
    std::string swapName;

    // Application.
    int appReplyDelayMs = 0;
    int handoverMs = 20;              // "^BOOTL$" -> boot loader listening
    int bootDelayMs = 100;            // reset -> application listening and talking
    bool readyBeforeDownload = false; // "^=P$" after each version reply and at start
    std::vector<std::string> extraMessages;  // sent before the DSP progress
    int dspBanks = 3;
    int dspStepMs = 200;
    int dspStartMs = 200;
    int dspSilentAfterBank = -1;      // -1: off; K: banks 1..K, then silence
    bool dspEndless = false;
    bool noReady = false;
    bool dspAlways = false;           // DSP run after every reset, complete download or not
    bool incompleteStaysInBoot = false;

    // Boot loader.
    bool startInBoot = false;
    bool bootSilent = false;
    int answerInfoFrom = 1;           // the first N-1 information queries get no answer
    bool bootInfoOld = false;
    uint16_t layoutWord = 0x0800;
    bool ackWithZero = false;
    bool badInfoChecksum = false;
    bool resetAck = true;
    int packetTimeoutMs = 500;

    // Faults in the download (record numbers count record packets since start, from 1).
    bool failStart = false;
    bool failStartOnce = false;
    long failRecord = 0;
    unsigned failCode = kStatusFlashFailure;
    long noAckRecord = 0;
    long nakRecord = 0;
    long unplugAfterRecord = 0;
    long silentAfterRecord = 0;
    long badStatusChecksumRecord = 0;
    bool badStartStatusChecksum = false;
    long unplugAfterMs = -1;          // -1: off
    // One interruption at a moment of the exchange, and when it is undone.
    InterruptKind interrupt = InterruptKind::None;
    Moment interruptAt = Moment::BootCommand;
    long interruptRecord = 0;         // with Moment::Record: after the status of this record packet
    long restoreAfterMs = 1000;
    double exitAfterS = 0;

    // Line.
    bool pace = false;
    int latencyMs = 0;
    NoiseMode rxNoise = NoiseMode::Garble;
    NoiseMode txNoise = NoiseMode::Garble;
    bool ignoreBaud = false;
    double flipRate = 0;              // chance per byte, each direction, of one flipped bit
    double dropRate = 0;              // chance per byte, each direction, of losing it
    unsigned seed = 1;

    // Files.
    std::string ptyFile;
    std::string linkPath;
    std::string reportFile;
    ReportPackets reportPackets = ReportPackets::Full;
    std::string logFile;
    std::string imageFile;
    std::string flashOut;
};

// Parses argv (and any --scenario files it names). Returns 0 to run, 1 for
// --help (already printed), 2 for an error (already printed).
int ParseOptions(int argc, char** argv, Options* options);

// A version as --version takes it: "MAJOR.MINOR[.BETA][letter][(Beta)]"
// (each number up to 255, the letter a to z) or "0x" and a hexadecimal
// number up to FFFFFFFF. False when the text is neither.
bool ParseVersion(const std::string& text, uint32_t* version);

}  // namespace tlxsim
