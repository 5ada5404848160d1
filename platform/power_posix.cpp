// Power on POSIX systems: the program takes no inhibitor lock itself (that
// needs the system's message bus); see power.h.
#include "platform/power.h"

void KeepSystemAwake(int) {}
