// Why a port could not be used; contract in port_failure.h.
#include "app/port_failure.h"

#include "platform/console.h"
#include "protocol/device_info.h"

#include <cstdio>
#include <cstring>

namespace {

// Groups that own terminals and system devices: joining them would give
// far more than a serial port, so they get no joining remedy.
constexpr const char* kSystemGroups[] = {"tty", "root"};

// Matches by exact, case-sensitive comparison with each listed name. An empty name matches
// neither, so FormatPortFailure tests for an empty group before calling this.
bool IsSystemGroup(const char* group)
{
    for (const char* name : kSystemGroups) {
        if (std::strcmp(group, name) == 0)
            return true;
    }
    return false;
}

}  // namespace

// The line is emptied before the reason is checked, so every return of 0 with a positive capacity
// leaves an empty string. A capacity of 0 or less writes nothing at all. For example,
// kPortNotThere with named 0, as in a search of COM1 to COM16, returns 0 and prints nothing.
int FormatPortFailure(const PortOpenFailure& failure, uint32_t portNumber, int named, char* line, int capacity)
{
    if (capacity <= 0)
        return 0;
    line[0] = '\0';
    if (failure.reason == kPortFailureNone || (failure.reason == kPortNotThere && !named))
        return 0;

    // Each local buffer has the capacity that is passed to CopyPrintable as the size of its source
    // field.
    char path[kFailurePathCapacity];
    char holder[kFailureNameCapacity];
    char group[kFailureNameCapacity];
    CopyPrintable(failure.path, kFailurePathCapacity, path, sizeof path);
    CopyPrintable(failure.holderName, kFailureNameCapacity, holder, sizeof holder);
    CopyPrintable(failure.groupName, kFailureNameCapacity, group, sizeof group);

    // The 32 extra bytes hold "tlxup: COM", up to ten digits of a 32-bit port number, " (" and "):
    // " around the path.
    char port[kFailurePathCapacity + 32];
    // An empty path, after the printable copy, drops the parenthesis: "tlxup: COM3: " instead of
    // "tlxup: COM3 (/dev/ttyUSB0): ".
    if (path[0] != '\0')
        std::snprintf(port, sizeof port, "tlxup: COM%u (%s): ", portNumber, path);
    else
        std::snprintf(port, sizeof port, "tlxup: COM%u: ", portNumber);

    // Every branch writes through snprintf with the caller's capacity. A long path or group name
    // is cut at capacity - 1 bytes and the line stays NUL-terminated. The result is still 1 when
    // the text was cut.
    switch (failure.reason) {
    case kPortNotThere:
        std::snprintf(line, static_cast<size_t>(capacity),
                      "%sno such port; check the port number (Windows: Device Manager; "
                      "Linux: TLXUP_PORTS or the port order in tlxup(1))",
                      port);
        break;
    case kPortNoSuchDevice:
        std::snprintf(line, static_cast<size_t>(capacity),
                      "%sno such device; is it plugged in, and is the name right (ls -l /dev/serial/by-id)?", port);
        break;
    case kPortNoPermission:
        // Only a named group that is not tty or root gets the usermod remedy. A device in group
        // "dialout" yields "sudo usermod -aG dialout $USER, then log in again". A tty or root
        // group gets the administrator remedy with the group named. No group gets it without one.
        if (group[0] != '\0' && !IsSystemGroup(group))
            std::snprintf(line, static_cast<size_t>(capacity),
                          "%spermission denied; the device belongs to group %s: "
                          "sudo usermod -aG %s $USER, then log in again",
                          port, group, group);
        else if (group[0] != '\0')
            std::snprintf(line, static_cast<size_t>(capacity),
                          "%spermission denied; the device belongs to group %s, which is not for serial "
                          "ports: ask the administrator for access to it",
                          port, group);
        else
            std::snprintf(line, static_cast<size_t>(capacity),
                          "%spermission denied; ask the administrator for access to the device", port);
        break;
    case kPortHeld:
        // The PID is shown only when it is positive. A holder name recorded without a positive PID
        // is not shown.
        if (failure.holderPid > 0 && holder[0] != '\0')
            std::snprintf(line, static_cast<size_t>(capacity),
                          "%sin use by another program (PID %d, %s); close it or keep it off this port",
                          port, failure.holderPid, holder);
        else if (failure.holderPid > 0)
            std::snprintf(line, static_cast<size_t>(capacity),
                          "%sin use by another program (PID %d); close it or keep it off this port", port,
                          failure.holderPid);
        else
            std::snprintf(line, static_cast<size_t>(capacity),
                          "%sin use by another program; close it or keep it off this port", port);
        break;
    case kPortUsersTerminal:
        std::snprintf(line, static_cast<size_t>(capacity),
                      "%syour own terminal, not a serial port; name the device's port instead", port);
        break;
    case kPortKernelConsole:
        std::snprintf(line, static_cast<size_t>(capacity),
                      "%sthe kernel's console, never used as a port; name another device", port);
        break;
    case kPortNotSerial:
        std::snprintf(line, static_cast<size_t>(capacity), "%snot a serial port; name a serial device", port);
        break;
    case kPortSettingsRefused:
        std::snprintf(line, static_cast<size_t>(capacity),
                      "%sthe port refused the line settings; try another port or adapter", port);
        break;
    // Any other reason value, including one outside the listed cases, reports the recorded system
    // error number.
    default:
        std::snprintf(line, static_cast<size_t>(capacity), "%scould not be opened (system error %d)", port,
                      failure.systemError);
        break;
    }
    return 1;
}

void ReportPortFailure(uint32_t portNumber, int named)
{
    char line[kPortFailureLineCapacity];
    // Reads whatever gPortFailure holds when called, so the line describes the failure recorded
    // there most recently.
    if (FormatPortFailure(gPortFailure, portNumber, named, line, sizeof line))
        PrintDiagnostic("%s", line);
}
