// Power on Windows; see power.h.
#include "platform/power.h"

#include <windows.h>

void KeepSystemAwake(int awake)
{
    // Without ES_SYSTEM_REQUIRED the continuous state is the system's own
    // again: the request is given up.
    SetThreadExecutionState(awake ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
}
