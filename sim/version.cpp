// tlxsim: a firmware version as text.
#include "version.h"

#include <cstdio>

namespace tlxsim {

// The four bytes are taken apart with shifts and masks, most significant first, so 0x03000000
// gives major 3, minor 0, and no beta or letter.
std::string VersionText(uint32_t version)
{
    const unsigned major = (version >> 24) & 0xFF;
    const unsigned minor = (version >> 16) & 0xFF;
    const unsigned beta = (version >> 8) & 0xFF;
    const unsigned letterCode = version & 0xFF;
    char text[64];
    // n counts the characters written so far, and each later part is appended at text + n. The
    // longest text, "255.255.255" with a letter and "(Beta)", is 18 characters and fits in 64.
    int n = std::snprintf(text, sizeof text, "%u.%02u", major, minor);
    if (beta != 0)
        n += std::snprintf(text + n, sizeof text - n, ".%02u", beta);
    if (letterCode != 0) {
        // The sum wraps to one byte: code 160 gives (96 + 160) & 0xFF = 0, which is shown as "?".
        const unsigned letter = (96u + letterCode) & 0xFFu;
        const char shown = letter >= 0x20u && letter <= 0x7Eu ? static_cast<char>(letter) : '?';
        n += std::snprintf(text + n, sizeof text - n, "%c", shown);
    }
    // "(Beta)" is appended only after the letter, so the letter sits between the beta number and
    // it.
    if (beta != 0)
        std::snprintf(text + n, sizeof text - n, "(Beta)");
    return text;
}

}  // namespace tlxsim
