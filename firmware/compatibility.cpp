// The compatibility check between the device and the selected image.
#include "firmware/compatibility.h"

#include "platform/console.h"
#include "firmware/image.h"
#include "firmware/model_table.h"

namespace {

// Where the advice after every report sends the user.
constexpr const char* kSupportAddress = "https://www.tolvex.example/support";

}  // namespace

// Each test returns at once, so their order decides the result: an unlisted device outranks an
// unlisted image, and a family mismatch outranks a revision mismatch. For example, device family 5
// rev 2 and image family 5 rev 3, both listed, give kPcbRevisionMismatch.
int CheckCompatibility(const DeviceInfo& device, const unsigned char* image)
{
    const uint32_t deviceFamily = device.familyCode;
    const uint32_t deviceRevision = device.pcbRevision;
    // A null name means the model table has no entry for this family and revision pair; both
    // values are cast to signed 32-bit for the lookup.
    if (LookupModelName(static_cast<int32_t>(deviceFamily), static_cast<int32_t>(deviceRevision)) == nullptr)
        return kDeviceNotListed;
    const uint32_t imageFamily = ImageFamilyCode(image);
    const uint32_t imageRevision = ImagePcbRevision(image);
    if (LookupModelName(static_cast<int32_t>(imageFamily), static_cast<int32_t>(imageRevision)) == nullptr)
        return kImageNotListed;
    // Reached only when both pairs are listed, so a mismatch is reported only between known
    // products.
    if (deviceFamily != imageFamily)
        return kFamilyMismatch;
    if (deviceRevision != imageRevision)
        return kPcbRevisionMismatch;
    return kCompatible;
}

// Every case that breaks falls through to the closing advice, while the default returns before it,
// so kCompatible or any unknown code prints nothing at all.
void ReportIncompatibility(int code, const DeviceInfo& device, const unsigned char* image)
{
    switch (code) {
    case kImageNotListed:
        Print("\nThe firmware file given is for a product not recognize by this program.\n");
        break;
    case kDeviceNotListed: {
        // One byte more than kProductNameSize, so a name that fills the whole field still has room
        // for its NUL.
        char productName[kProductNameSize + 1];
        CopyProductName(device.productName, productName, static_cast<int>(sizeof productName));
        Print("\nThis program cannot update a \"%s\".", productName);
        break;
    }
    case kFamilyMismatch: {
        char deviceModel[kProductNameSize + 1];
        CopyModelName(device, deviceModel, sizeof deviceModel);
        Print("\nAttempting to update device: \"%s\".", deviceModel);
        // The image's name is text from a file: shown as device text is.
        char imageModel[kProductNameSize + 1];
        CopyProductName(ImageModelName(image), imageModel, sizeof imageModel);
        Print("\nNew firmware is for device:  \"%s\".\n", imageModel);
        Print("\nIncompatible firmware, device not updated.\n");
        break;
    }
    case kPcbRevisionMismatch: {
        char deviceModel[kProductNameSize + 1];
        CopyModelName(device, deviceModel, sizeof deviceModel);
        // Only the device's revision is printed here; the image's revision is not shown.
        Print("\nUnsupported PCB Revision: Rev %u.\n", static_cast<unsigned>(device.pcbRevision));
        Print("This firmware won't work on this version of the %s,\ndevice not updated.\n", deviceModel);
        break;
    }
    default:
        return;
    }
    // This advice is shared by all four reports above.
    Print("\nPlease check the Tolvex website for the proper firmware for your product,\n"
          "or for a more recent version of this program: %s\n\n",
          kSupportAddress);
}
