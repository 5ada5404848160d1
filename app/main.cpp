// tlxup: firmware update utility for Tolvex devices.
#include "app/program.h"
#include "platform/console.h"
#include "platform/process.h"

int main(int argc, char** argv)
{
    InstallSignalHandlers();
    ConsoleStart();
    ProgramMain(argc, argv);
}
