// The download with the machine kept awake; contract in flash.h.
#include "update/flash.h"

#include "platform/power.h"

int FlashImageAwake()
{
    // A machine that went to sleep half-way would leave the device with a
    // partly written flash.
    KeepSystemAwake(1);
    const int result = FlashImage();
    KeepSystemAwake(0);
    return result;
}
