// tlxup: firmware update utility for Tolvex devices.
#include "app/program.h"
#include "platform/console.h"
#include "serial/serial.h"

int main(int argc, char** argv)
{
    CatchEndingSignals();
    ConsoleStart();
    ProgramMain(argc, argv);
}
