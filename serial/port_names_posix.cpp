// COM numbers to device paths on POSIX systems; the rules are in
// port_names.h.
#include "serial/port_names.h"

#include "serial/port_holders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Families of serial devices, in the order in which they take COM numbers.
struct PortFamily {
    const char* prefix;
    bool needsHardware;    // only with a sysfs device link behind it
    bool skipPlatform;     // a "platform" device is a placeholder
};
constexpr PortFamily kPortFamilies[] = {
    {"ttyUSB", false, false},
    {"ttyACM", false, false},
    {"ttyS", true, true},
    {"ttyAMA", true, false},
};
// Highest device number looked for in each family.
constexpr int kMaxDeviceNumber = 255;
// COM numbers run from 1 to 99.
constexpr int kMaxPorts = 99;

bool PathExists(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0;
}

bool HasHardware(const char* sysClassTtyDir, const char* name, bool skipPlatform)
{
    char link[kPortPathCapacity];
    if (std::snprintf(link, sizeof link, "%s/%s/device", sysClassTtyDir, name) >= static_cast<int>(sizeof link))
        return false;
    if (!PathExists(link))
        return false;
    if (!skipPlatform)
        return true;
    char subsystemLink[kPortPathCapacity];
    if (std::snprintf(subsystemLink, sizeof subsystemLink, "%s/subsystem", link) >= static_cast<int>(sizeof subsystemLink))
        return false;
    char target[kPortPathCapacity];
    const ssize_t length = readlink(subsystemLink, target, sizeof target - 1);
    if (length <= 0)
        return true;
    target[length] = '\0';
    const char* base = std::strrchr(target, '/');
    base = base ? base + 1 : target;
    return std::strcmp(base, "platform") != 0;
}

// The names of the kernel's console devices, as sysfs lists them ("tty0
// ttyS0"), read into `names`; empty when there is no such list.
void ReadConsoleNames(const char* sysClassTtyDir, char* names, int capacity)
{
    names[0] = '\0';
    char path[kPortPathCapacity];
    if (std::snprintf(path, sizeof path, "%s/console/active", sysClassTtyDir) >= static_cast<int>(sizeof path))
        return;
    ReadSmallFile(AT_FDCWD, path, names, capacity);
}

// The next blank-separated word of the text at `*cursor`: returns its
// start with its length in `*length` and moves `*cursor` past it; nullptr
// once no word is left.
const char* NextWord(const char** cursor, size_t* length)
{
    const char* word = *cursor;
    while (*word == ' ' || *word == '\n' || *word == '\t')
        ++word;
    size_t wordLength = 0;
    while (word[wordLength] != '\0' && word[wordLength] != ' ' && word[wordLength] != '\n' &&
           word[wordLength] != '\t')
        ++wordLength;
    *cursor = word + wordLength;
    *length = wordLength;
    return wordLength == 0 ? nullptr : word;
}

// True when `name` is one of the blank-separated words of `names`.
bool IsListedName(const char* names, const char* name)
{
    const size_t length = std::strlen(name);
    size_t wordLength = 0;
    for (const char* word = NextWord(&names, &wordLength); word != nullptr; word = NextWord(&names, &wordLength)) {
        if (wordLength == length && std::strncmp(word, name, length) == 0)
            return true;
    }
    return false;
}

}  // namespace

int PortPathFromList(const char* list, unsigned portNumber, char* path, int capacity)
{
    if (list == nullptr || portNumber == 0 || capacity <= 0)
        return 0;
    unsigned entry = 1;
    int length = 0;
    bool fits = true;
    for (const char* next = list;; ++next) {
        if (*next == '\0' || *next == ':') {
            if (entry == portNumber) {
                if (length == 0 || !fits)
                    return 0;
                path[length] = '\0';
                return 1;
            }
            if (*next == '\0')
                return 0;
            ++entry;
            continue;
        }
        char byte = *next;
        if (byte == '\\' && (next[1] == ':' || next[1] == '\\'))
            byte = *++next;
        if (entry != portNumber)
            continue;
        if (length < capacity - 1)
            path[length++] = byte;
        else
            fits = false;
    }
}

int ListSystemPorts(const char* devDir, const char* sysClassTtyDir,
                    char (*paths)[kPortPathCapacity], int capacity)
{
    char consoles[kPortPathCapacity];
    ReadConsoleNames(sysClassTtyDir, consoles, sizeof consoles);
    int count = 0;
    for (const PortFamily& family : kPortFamilies) {
        for (int number = 0; number <= kMaxDeviceNumber && count < capacity; ++number) {
            char name[32];
            std::snprintf(name, sizeof name, "%s%d", family.prefix, number);
            char path[kPortPathCapacity];
            if (std::snprintf(path, sizeof path, "%s/%s", devDir, name) >= static_cast<int>(sizeof path))
                continue;
            if (!PathExists(path))
                continue;
            if (family.needsHardware && !HasHardware(sysClassTtyDir, name, family.skipPlatform))
                continue;
            if (IsListedName(consoles, name))
                continue;
            std::memcpy(paths[count], path, sizeof path);
            ++count;
        }
    }
    return count;
}

int IsKernelConsole(const char* sysClassTtyDir, unsigned major, unsigned minor)
{
    // /dev/console: whatever the console is at the moment.
    if (major == 5 && minor == 1)
        return 1;
    char consoles[kPortPathCapacity];
    ReadConsoleNames(sysClassTtyDir, consoles, sizeof consoles);
    // Each word of the list, up to its bound.
    const char* cursor = consoles;
    size_t wordLength = 0;
    for (const char* word = NextWord(&cursor, &wordLength); word != nullptr; word = NextWord(&cursor, &wordLength)) {
        char devPath[kPortPathCapacity];
        const int pathLength = std::snprintf(devPath, sizeof devPath, "%s/%.*s/dev", sysClassTtyDir,
                                             static_cast<int>(wordLength), word);
        if (pathLength >= static_cast<int>(sizeof devPath))
            continue;
        char numbers[32];
        ReadSmallFile(AT_FDCWD, devPath, numbers, sizeof numbers);
        if (numbers[0] == '\0')
            continue;
        unsigned listedMajor = 0;
        unsigned listedMinor = 0;
        if (std::sscanf(numbers, "%u:%u", &listedMajor, &listedMinor) == 2 && listedMajor == major &&
            listedMinor == minor)
            return 1;
    }
    return 0;
}

int PortDevicePath(unsigned portNumber, char* path, int capacity)
{
    const char* list = std::getenv("TLXUP_PORTS");
    if (list != nullptr)
        return PortPathFromList(list, portNumber, path, capacity);

    static char systemPorts[kMaxPorts][kPortPathCapacity];
    static int systemPortCount = -1;
    if (systemPortCount < 0)
        systemPortCount = ListSystemPorts("/dev", "/sys/class/tty", systemPorts, kMaxPorts);
    if (portNumber == 0 || portNumber > static_cast<unsigned>(systemPortCount))
        return 0;
    const size_t length = std::strlen(systemPorts[portNumber - 1]);
    if (length >= static_cast<size_t>(capacity))
        return 0;
    std::memcpy(path, systemPorts[portNumber - 1], length + 1);
    return 1;
}
