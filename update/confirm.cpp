// Version display and confirmation.
#include "update/confirm.h"

#include "firmware/image.h"
#include "platform/console.h"

namespace {

// Headline, question and result without a question of each case.
struct ConfirmCase {
    const char* headline;    // takes the device's model name
    const char* question;
    int resultWhenNotAsked;
};

// Only the newer case has kUpdateConfirmed as the result when not asked. When the caller leaves a
// same or older case unasked, the result is a decline.
constexpr ConfirmCase kSameCase = {
    "\nThe firmware in the %.33s matches this update.\n",
    "\n\nUpdate anyway? (Y,N) ",
    kUpdateDeclined,
};
constexpr ConfirmCase kNewerCase = {
    "\n\nThis update is newer than the firmware inside the %.33s.\n",
    "\n\nContinue with update to newer version? (Y,N) ",
    kUpdateConfirmed,
};
constexpr ConfirmCase kOlderCase = {
    "\n\nThis update is OLDER than the firmware inside the %.33s!\n",
    "\n\nAre you sure you want to update with an OLDER version of firmware? (Y,N) ",
    kUpdateDeclined,
};

// Waits for Y or N and returns it in upper case; 0 when no key can come
// any more.
int ReadYesOrNo()
{
    // Any key other than y, Y, n or N is dropped without output and the wait goes on. Only
    // kNoMoreKeys ends the wait without a letter, and ConfirmUpdate turns that 0 into
    // kUpdateNoAnswer.
    for (;;) {
        const int key = ReadKey();
        if (key == kNoMoreKeys)
            return 0;
        if (key == 'y' || key == 'Y')
            return 'Y';
        if (key == 'n' || key == 'N')
            return 'N';
    }
}

}  // namespace

int32_t VersionTextWidth(FirmwareVersion version)
{
    // A zero version gets width 4, whatever its parts would add.
    if (version == 0)
        return 4;
    // Example: Version(10, 1, 2, 2) gives 4 + 1 + 9 + 1 = 15.
    int32_t width = 4;
    if (VersionMajor(version) > 9)
        width += 1;
    if (VersionBeta(version) != 0)
        width += 9;
    if (VersionLetter(version) != 0)
        width += 1;
    return width;
}

void PrintVersion(FirmwareVersion version, int32_t pad)
{
    char text[kVersionTextSize];
    // kVersionTextSize holds the longest text, so nothing is cut here.
    FormatVersion(version, text, sizeof text);
    Print("%s,", text);
    if (pad > 0)
        Print("%*s", static_cast<int>(pad), "");
}

void PrintVersions(const DeviceInfo& device, const unsigned char* image)
{
    const FirmwareVersion imageVersion = ImageVersion(image);
    const int32_t deviceWidth = VersionTextWidth(device.version);
    const int32_t imageWidth = VersionTextWidth(imageVersion);
    // Each line is text, ",", then the pad, so equal widths plus pads line up "Model:". For
    // example, device width 4 and image width 5 give devicePad 2 and imagePad 1. Equal widths fall
    // to the else branch and give both pads 1.
    int32_t devicePad = 1;
    int32_t imagePad = 1;
    if (deviceWidth > imageWidth)
        imagePad = deviceWidth - imageWidth + 1;
    else
        devicePad = imageWidth - deviceWidth + 1;

    Print("\n Current Version: ");
    PrintVersion(device.version, devicePad);
    // The extra byte leaves room for a NUL after a name that fills all kProductNameSize bytes.
    char deviceModel[kProductNameSize + 1];
    CopyModelName(device, deviceModel, sizeof deviceModel);
    Print("Model: %s", deviceModel);
    Print("\n Update Version:  ");
    PrintVersion(imageVersion, imagePad);
    // The image's name is text from a file: shown as device text is.
    char imageModel[kProductNameSize + 1];
    CopyProductName(ImageModelName(image), imageModel, sizeof imageModel);
    Print("Model: %s", imageModel);
}

int ConfirmUpdate(const DeviceInfo& device, const unsigned char* image, int askIfSame, int askIfNewer,
                  int askIfOlder)
{
    const FirmwareVersion imageVersion = ImageVersion(image);
    const ConfirmCase* confirmCase = &kSameCase;
    int ask = askIfSame;
    // The comparison is unsigned over the packed value, so major decides first, then minor, beta
    // and letter.
    if (device.version < imageVersion) {
        confirmCase = &kNewerCase;
        ask = askIfNewer;
    } else if (device.version > imageVersion) {
        confirmCase = &kOlderCase;
        ask = askIfOlder;
    }

    char deviceModel[kProductNameSize + 1];
    CopyModelName(device, deviceModel, sizeof deviceModel);
    Print(confirmCase->headline, deviceModel);
    PrintVersions(device, image);
    if (!ask) {
        Print("\n");
        return confirmCase->resultWhenNotAsked;
    }

    Print("%s", confirmCase->question);
    const int answer = ReadYesOrNo();
    // With no answer, nothing is echoed and no cancel line is printed.
    if (answer == 0)
        return kUpdateNoAnswer;
    Print("%c\n", answer);
    if (answer == 'Y')
        return kUpdateConfirmed;
    Print("\nUpdate cancelled.\n\n");
    return kUpdateDeclined;
}
