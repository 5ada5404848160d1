// The compatibility check between the device and an image, and the report
// the user sees when they do not fit.
#include "platform/console.h"
#include "fake.h"
#include "firmware/compatibility.h"
#include "firmware/image.h"
#include "firmware/model_table.h"
#include "firmware_test_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Every report that prints anything ends with this advice, so each expected output below is built
// by appending it to the report's own text.
const std::string kAdvice =
    "\nPlease check the Tolvex website for the proper firmware for your product,\n"
    "or for a more recent version of this program: https://www.tolvex.example/support\n\n";

class Compatibility : public ::testing::Test {
protected:
    // Output and TakeOutput are compared against exact text, so each test starts from the fake's
    // reset state.
    void SetUp() override { fake::Reset(); }

    // Fills the one DeviceInfo the way detection does: the model name is
    // the product name when there is one, otherwise the table's name.
    DeviceInfo& Device(uint16_t familyCode, uint16_t pcbRevision, const char* productName = "")
    {
        DeviceInfo& device = gDeviceInfo;
        device.familyCode = familyCode;
        device.pcbRevision = pcbRevision;
        std::memset(device.productName, 0, sizeof device.productName);
        // At most the array's size is copied. With the empty default the array stays all NUL,
        // which makes the model name below fall back to the table.
        std::strncpy(device.productName, productName, sizeof device.productName);
        // Device(68, 3) with no product name takes LookupModelName(68, 3). Device(56, 1, name)
        // uses that name instead.
        device.modelName = device.productName[0] != '\0' ? device.productName
                                                         : LookupModelName(familyCode, pcbRevision);
        // Each call overwrites and returns the same global record, so a reference kept from an
        // earlier call sees the later values.
        return device;
    }

    // The tests below expect this image to fit family 68, PCB revision 10, and to name itself by
    // the model string seen in the family mismatch report.
    const unsigned char* builtIn = ImageCatalogue[0];
};

// Image fields are 32 bits wide while the device's are 16, so a case can put image values beyond
// 16 bits.
struct CheckCase {
    uint16_t deviceFamily;
    uint16_t deviceRevision;
    uint32_t imageFamily;
    uint32_t imageRevision;
    int result;
};

// Each CheckCase runs as its own test with its own SetUp.
class CompatibilityCases : public Compatibility, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CompatibilityCases, FirstApplyingTestDecides)
{
    const CheckCase& c = GetParam();
    const firmware_test::TestImage image = firmware_test::MakeImage(c.imageFamily, c.imageRevision, 1, "IMG");
    // CheckCompatibility only returns a code. Printing is left to ReportIncompatibility, which is
    // why no output is expected here.
    EXPECT_EQ(CheckCompatibility(Device(c.deviceFamily, c.deviceRevision), image.data()), c.result);
    EXPECT_EQ(fake::Output(), "") << "the check prints nothing";
}

// Pairs are listed one by one, not by family alone: 68/17 is unlisted while 68/16 and 68/3 are
// listed but mismatch 68/10. An unlisted device wins over an unlisted image (57/1 against 99/1).
INSTANTIATE_TEST_SUITE_P(
    Codes, CompatibilityCases,
    ::testing::Values(CheckCase{68, 10, 68, 10, kCompatible}, CheckCase{68, 3, 68, 10, kPcbRevisionMismatch},
                      CheckCase{56, 1, 68, 10, kFamilyMismatch},
                      // The device is tested first, even when the image is unlisted too.
                      CheckCase{57, 1, 99, 1, kDeviceNotListed}, CheckCase{68, 17, 68, 10, kDeviceNotListed},
                      CheckCase{0, 0, 0, 0, kDeviceNotListed}, CheckCase{68, 10, 99, 1, kImageNotListed},
                      CheckCase{68, 10, 68, 0, kImageNotListed},
                      // Image fields beyond 16 bits are not cut down to the device's width.
                      CheckCase{68, 10, 0x10044, 10, kImageNotListed},
                      CheckCase{68, 10, 68, 0xFFFFFFFFu, kImageNotListed},
                      CheckCase{67, 8, 68, 10, kFamilyMismatch}, CheckCase{68, 16, 68, 10, kPcbRevisionMismatch}));

TEST_F(Compatibility, BuiltInImageFitsItsOwnProduct)
{
    EXPECT_EQ(CheckCompatibility(Device(68, 10), builtIn), kCompatible);
}

TEST_F(Compatibility, OtherPcbRevisionIsReportedWithTheTablesName)
{
    // With no product name, the model name comes from the table, which the second line of the
    // report shows.
    const DeviceInfo& device = Device(68, 3);
    const int code = CheckCompatibility(device, builtIn);
    ASSERT_EQ(code, kPcbRevisionMismatch);
    // The message is chosen by the code passed in, not by checking the device again.
    ReportIncompatibility(code, device, builtIn);
    EXPECT_EQ(fake::TakeOutput(), "\nUnsupported PCB Revision: Rev 3.\n"
                                  "This firmware won't work on this version of the RK2300,\n"
                                  "device not updated.\n" +
                                      kAdvice);
}

TEST_F(Compatibility, OtherFamilyIsReportedWithTheDevicesOwnProductName)
{
    // Because a product name is given, it is shown in place of the table's name. The image's name
    // is read from the image itself.
    const DeviceInfo& device = Device(56, 1, "RKM510");
    const int code = CheckCompatibility(device, builtIn);
    ASSERT_EQ(code, kFamilyMismatch);
    ReportIncompatibility(code, device, builtIn);
    EXPECT_EQ(fake::TakeOutput(), "\nAttempting to update device: \"RKM510\"."
                                  "\nNew firmware is for device:  \"VEL2346\".\n"
                                  "\nIncompatible firmware, device not updated.\n" +
                                      kAdvice);
}

TEST_F(Compatibility, UnlistedDeviceIsReportedWithItsProductName)
{
    ReportIncompatibility(kDeviceNotListed, Device(57, 1, "XR-9"), builtIn);
    EXPECT_EQ(fake::TakeOutput(), "\nThis program cannot update a \"XR-9\"." + kAdvice);
    // Device sets modelName from the table here, yet the quotes stay empty. This report prints the
    // product name, not the model name.
    ReportIncompatibility(kDeviceNotListed, Device(57, 1), builtIn);
    EXPECT_EQ(fake::TakeOutput(), "\nThis program cannot update a \"\"." + kAdvice);
}

TEST_F(Compatibility, DeviceTextIsShownWithControlBytesAsQuestionMarks)
{
    ReportIncompatibility(kDeviceNotListed, Device(57, 1, "X\x1b[2J\x07\x7f\x9b"), builtIn);
    EXPECT_EQ(fake::TakeOutput(), "\nThis program cannot update a \"X?[2J???\"." + kAdvice);
    DeviceInfo& device = Device(68, 9, "\x1b]0;t\x07");
    // The PCB revision report prints modelName, so it is pointed at the product name to run these
    // bytes through that report too.
    device.modelName = device.productName;
    ReportIncompatibility(kPcbRevisionMismatch, device, builtIn);
    EXPECT_EQ(fake::TakeOutput(), "\nUnsupported PCB Revision: Rev 9.\n"
                                  "This firmware won't work on this version of the ?]0;t?,\ndevice not updated.\n" +
                                      kAdvice);
}

TEST_F(Compatibility, ImageNameIsShownWithControlBytesAsQuestionMarks)
{
    // The image name is filtered the same way as the device's text.
    const firmware_test::TestImage image = firmware_test::MakeImage(68, 10, 1, "V\x1b[8mX\x9b");
    ReportIncompatibility(kFamilyMismatch, Device(56, 1, "RKM510"), image.data());
    EXPECT_EQ(fake::TakeOutput(), "\nAttempting to update device: \"RKM510\"."
                                  "\nNew firmware is for device:  \"V?[8mX?\".\n"
                                  "\nIncompatible firmware, device not updated.\n" +
                                      kAdvice);
}

TEST_F(Compatibility, UnlistedImageIsReported)
{
    ReportIncompatibility(kImageNotListed, Device(68, 10), builtIn);
    EXPECT_EQ(fake::TakeOutput(),
              "\nThe firmware file given is for a product not recognize by this program.\n" + kAdvice);
}

// Each byte after the name, inside the record or in after, is 'Z'. A 'Z' in any output would show
// a read past the name.
TEST_F(Compatibility, ProductNameWithoutNulIsPrintedAtItsFullSizeOnly)
{
    // A record whose product name fills all its bytes, followed by bytes
    // that are not NUL either: none of them may be printed.
    struct {
        DeviceInfo device;
        char after[16];
    } memory;
    std::memset(&memory, 'Z', sizeof memory);
    DeviceInfo& device = memory.device;
    // The name exactly fills kProductNameSize, so it has no NUL terminator.
    const std::string full(kProductNameSize, 'Q');
    std::memcpy(device.productName, full.data(), kProductNameSize);
    device.modelName = device.productName;
    device.familyCode = 57;
    device.pcbRevision = 1;
    ReportIncompatibility(kDeviceNotListed, device, builtIn);
    EXPECT_EQ(fake::TakeOutput(), "\nThis program cannot update a \"" + full + "\"." + kAdvice);

    // Switching the family puts the same unterminated name through the family mismatch report. The
    // PCB revision report that follows prints modelName, which still points at it.
    device.familyCode = 56;
    ReportIncompatibility(kFamilyMismatch, device, builtIn);
    EXPECT_EQ(fake::TakeOutput(), "\nAttempting to update device: \"" + full + "\"."
                                  "\nNew firmware is for device:  \"VEL2346\".\n"
                                  "\nIncompatible firmware, device not updated.\n" +
                                      kAdvice);
    ReportIncompatibility(kPcbRevisionMismatch, device, builtIn);
    EXPECT_EQ(fake::TakeOutput(), "\nUnsupported PCB Revision: Rev 1.\n"
                                  "This firmware won't work on this version of the " +
                                      full + ",\ndevice not updated.\n" + kAdvice);
}

TEST_F(Compatibility, CodesWithoutAReportPrintNothing)
{
    ReportIncompatibility(kCompatible, Device(68, 10), builtIn);
    // Neither 5 nor -1 is a report code, and kCompatible has no report, so all three calls print
    // nothing.
    ReportIncompatibility(5, Device(68, 10), builtIn);
    ReportIncompatibility(-1, Device(68, 10), builtIn);
    EXPECT_EQ(fake::Output(), "");
}

}  // namespace
