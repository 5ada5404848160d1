// Program entry, command line and exit; contracts in program.h.
#include "app/program.h"

#include "platform/console.h"
#include "app/port_scan.h"
#include "app/update_loop.h"
#include "protocol/numbers.h"
#include "serial/serial.h"

void PrintBanner()
{
    Print("Tolvex firmware update utility. Version " TLX_VERSION);
    Print("\n%s\n", "Copyright (C) Tolvex Audio Systems. All rights reserved.");
}

// Examples: no argument or "0" scans 1 to 16, and "5" scans 5 to 5. "100" is an invalid port, and
// two or more arguments give usage. portValue keeps the number as read for the invalid-port
// message.
int ReadCommandLine(int argc, const char* const* argv, int32_t* firstPort, int32_t* lastPort,
                    uint32_t* portValue)
{
    *portValue = 0;
    if (argc >= 3)
        return kCommandLineUsage;
    if (argc == 2)
        *portValue = ReadUnsigned32(argv[1], nullptr, 10);
    // The unsigned value is read as signed, so 3000000000 becomes negative and is judged invalid.
    // The message then prints portValue, showing 3000000000 as typed.
    const int32_t port = static_cast<int32_t>(*portValue);
    if (port == 0) {
        *firstPort = 1;
        *lastPort = 16;
        return kCommandLineScan;
    }
    if (port >= 1 && port <= 99) {
        *firstPort = port;
        *lastPort = port;
        return kCommandLineScan;
    }
    return kCommandLineInvalidPort;
}

void ProgramMain(int argc, const char* const* argv)
{
    Print("\n");
    PrintBanner();
    int32_t firstPort = 0;
    int32_t lastPort = 0;
    uint32_t portValue = 0;
    // All three outputs are zeroed before the call, so the usage case leaves defined values.
    switch (ReadCommandLine(argc, argv, &firstPort, &lastPort, &portValue)) {
    case kCommandLineUsage:
        Print("\nUse: TLXUP [x]\n");
        Print("\nWhere:");
        Print("\n   x    = Optional, If not 0, then this is a comport number between 1 and 99,");
        Print("\n          otherwise searches COM1 - COM16.");
        ExitProgram(1);
    case kCommandLineInvalidPort:
        Print("\nCOM%u is an invalid COM port number.\nChoose a COM port number between 1 and 99\n",
              portValue);
        ExitProgram(1);
    default:
        break;
    }
    // ScanPorts comes back only with a port open and a device and image chosen. Otherwise it ends
    // the program itself.
    const int32_t port = ScanPorts(firstPort, lastPort);
    RunUpdateLoop(port);
}

// The port is closed before the key wait, so the device is released while the message stays on the
// screen. status becomes the process's exit status through EndProcess.
void ExitProgram(int32_t status)
{
    ClosePort(&gSerialPort);
    Print("\nPress any key to exit...");
    ReadKey();
    Print("\n");
    EndProcess(status);
}
