// tlximage: makes and inspects firmware image files, and turns the
// catalogue's image files into the program's built-in catalogue.
//
//   tlximage pack --payload FILE --output FILE --family N --pcb-revision N
//                 --version V --flash-start N --flash-length N
//                 --start-bytes HEX --model NAME [--record-length N]
//   tlximage show FILE
//   tlximage catalogue --list FILE --output FILE [--depfile FILE]
//
// Exit status: 0 when done and every image keeps the rules, 1 when an
// image breaks a rule or a file cannot be read or written, 2 for a wrong
// command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/image.h"
#include "firmware/model_table.h"
#include "firmware/tools/image_file.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitBroken = 1;
constexpr int kExitUsage = 2;

// The same text goes to standard error after a usage error and to standard output for help, so
// each line ends in "\n" and the text has no trailing message of its own.
const char kUsage[] =
    "Use:\n"
    "  tlximage pack --payload FILE --output FILE --family N --pcb-revision N\n"
    "                --version V --flash-start N --flash-length N\n"
    "                --start-bytes HEX --model NAME [--record-length N]\n"
    "      Builds an image file from a raw payload and the header fields.\n"
    "      N: decimal, or hexadecimal with 0x. V: a number such as 0x02390000,\n"
    "      or the version as shown, such as 2.57, 2.57a or 2.57.03.\n"
    "      HEX: the 7 start command bytes as 14 hexadecimal digits, optionally\n"
    "      separated by ':' (01:23:45:67:89:AB:CD).\n"
    "      --record-length (default 236) is the length of a full record, its\n"
    "      2-byte length field included: the payload is cut into pieces of that\n"
    "      length less 2, and what is left after the last full piece makes one\n"
    "      shorter last record.\n"
    "  tlximage show FILE\n"
    "      Prints the header, the records and whether the CRC and the rules hold.\n"
    "  tlximage catalogue --list FILE --output FILE [--depfile FILE]\n"
    "      Checks every image the list names (one file per line, slot 0 first)\n"
    "      and writes the catalogue source; refuses a broken image.\n";

// Prints the message, a blank line and the usage, then returns kExitUsage so that every caller can
// end with `return UsageError(...)`. Callers pass c_str() of a temporary string, which lives until
// this call has returned.
int UsageError(const char* message)
{
    std::fprintf(stderr, "tlximage: %s\n\n%s", message, kUsage);
    return kExitUsage;
}

// A number as the usage text gives it: decimal digits, or "0x" (or "0X")
// and hexadecimal digits; nothing before or after them. A leading zero
// does not make a decimal number octal: "010" is ten.
bool ParseNumber(const char* text, uint32_t* value)
{
    // RunPack never passes null, since it refuses an option without a value first, but the check
    // keeps the function safe to call on its own.
    if (text == nullptr)
        return false;
    int base = 10;
    const char* digits = text;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text + 2;
    }
    // The number is 64 bits wide and checked after every digit, so it never wraps. The largest it
    // can reach before the check is 0xFFFFFFFF * 16 + 15. For example, "4294967296" is refused at
    // its last digit.
    uint64_t number = 0;
    const char* p = digits;
    for (; *p != '\0'; ++p) {
        int digit = -1;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = *p - 'A' + 10;
        if (digit < 0)
            return false;
        number = number * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        if (number > 0xFFFFFFFFull)
            return false;
    }
    // An empty text, or a bare "0x", reaches this point without a single digit and is refused.
    if (p == digits)
        return false;
    *value = static_cast<uint32_t>(number);
    return true;
}

// Reads an unsigned decimal field of at most 255 at `*text`.
bool ParseByteField(const char** text, unsigned* value)
{
    // At most 4 digits are read, so "0255" gives 255 and "1000" is refused. A fifth digit is left
    // at `*p` for the caller, which then fails because it wants '.', a letter or the end there. On
    // failure `*text` is not moved.
    const char* p = *text;
    unsigned number = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < 4) {
        number = number * 10 + static_cast<unsigned>(*p - '0');
        ++p;
        ++digits;
    }
    if (digits == 0 || number > 255)
        return false;
    *text = p;
    *value = number;
    return true;
}

// A version as a number, or in its shown form: major.minor[.beta][letter],
// optionally followed by "(Beta)".
bool ParseVersion(const char* text, uint32_t* version)
{
    // A text without a dot goes to ParseNumber, so "0x02390000" or a decimal word is taken as the
    // whole version, and "2" means 2, not major version 2.
    if (std::strchr(text, '.') == nullptr)
        return ParseNumber(text, version);
    unsigned major = 0;
    unsigned minor = 0;
    unsigned beta = 0;
    unsigned letter = 0;
    const char* p = text;
    // `*p++` moves past the character even when it is not '.', but the function then returns
    // false, so that does no harm.
    if (!ParseByteField(&p, &major) || *p++ != '.' || !ParseByteField(&p, &minor))
        return false;
    if (*p == '.') {
        ++p;
        if (!ParseByteField(&p, &beta))
            return false;
    }
    // Only one lowercase letter is taken, 'a' to 'z' as 1 to 26 in the low byte. For example,
    // "2.57a" gives 2<<24 | 57<<16 | 0<<8 | 1 = 0x02390001, and "10.01.02b(Beta)" gives
    // 0x0A010202.
    if (*p >= 'a' && *p <= 'z') {
        letter = static_cast<unsigned>(*p - 'a' + 1);
        ++p;
    }
    // "(Beta)" must be the exact rest of the text and adds nothing to the number, so "2.57(Beta)"
    // and "2.57" give the same version.
    if (std::strcmp(p, "(Beta)") == 0)
        p += 6;
    if (*p != '\0')
        return false;
    *version = major << 24 | minor << 16 | beta << 8 | letter;
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Separators ':', ',' and ' ' may stand anywhere between bytes, but each byte must be two adjacent
// hex digits: "0:1" is refused. Bytes are written as they are parsed, so on failure `bytes` may be
// partly filled.
bool ParseStartBytes(const char* text, unsigned char* bytes)
{
    int count = 0;
    for (const char* p = text; *p != '\0';) {
        if (*p == ':' || *p == ',' || *p == ' ') {
            ++p;
            continue;
        }
        const int high = HexDigit(p[0]);
        // When the high digit is valid but p[1] is the terminating NUL, HexDigit gives -1. The
        // byte is then refused, so `p += 2` never steps past the end.
        const int low = high < 0 ? -1 : HexDigit(p[1]);
        // The count check refuses a byte beyond kStartCommandByteCount before it would be written
        // past the array.
        if (low < 0 || count == kStartCommandByteCount)
            return false;
        bytes[count++] = static_cast<unsigned char>(high << 4 | low);
        p += 2;
    }
    return count == kStartCommandByteCount;
}

// Prints what `show` shows of an image file; returns the exit status.
int ShowImage(const std::string& path, const std::vector<unsigned char>& bytes)
{
    // CheckImage runs first, so the record list, the CRC and the problems are there even for a
    // file too short for a header.
    const image_file::ImageCheck check = image_file::CheckImage(bytes);
    // The path goes through PrintableText, so control characters in a file name never reach the
    // terminal.
    std::printf("%s: %zu bytes\n", image_file::PrintableText(path.c_str(), path.size()).c_str(), bytes.size());
    // Header fields are printed only when the whole header is present. A shorter file skips
    // straight to the records and the rules.
    if (bytes.size() >= static_cast<size_t>(kImageHeaderSize)) {
        const unsigned char* image = bytes.data();
        const uint32_t family = ImageFamilyCode(image);
        const uint32_t revision = ImagePcbRevision(image);
        // A null result from the table is shown as "not listed".
        const char* tableName = LookupModelName(static_cast<int32_t>(family), static_cast<int32_t>(revision));
        // Reading is bounded by the field size, so a model name without a NUL is not read beyond
        // its field.
        const std::string modelName = image_file::PrintableText(ImageModelName(image), kImageModelNameSize);
        std::printf("  totalSize          %u\n", ImageTotalSize(image));
        std::printf("  format word        0x%08X\n", ReadLittleEndian32(image, kImageFormatWordOffset));
        std::printf("  familyCode         %u\n", family);
        std::printf("  pcbRevision        %u  (model table: %s)\n", revision,
                    tableName != nullptr ? tableName : "not listed");
        std::printf("  version            0x%08X  (%s)\n", ImageVersion(image),
                    image_file::VersionText(ImageVersion(image)).c_str());
        std::printf("  maxRecordLength    %u\n", ReadLittleEndian32(image, kImageMaxRecordLengthOffset));
        std::printf("  recordCount        %u\n", ImageRecordCount(image));
        std::printf("  flashLength        %u  (0x%X)\n", ImageFlashLength(image), ImageFlashLength(image));
        std::printf("  flashStart         0x%08X\n", ImageFlashStart(image));
        std::printf("  flashEnd           0x%08X\n", ReadLittleEndian32(image, kImageFlashEndOffset));
        std::printf("  word at 40         0x%08X\n", ReadLittleEndian32(image, kImageZeroWordOffset));
        std::printf("  startCommandBytes ");
        for (int i = 0; i < kStartCommandByteCount; ++i)
            std::printf(" %02X", ImageStartCommandBytes(image)[i]);
        std::printf("\n  modelName          \"%s\"\n", modelName.c_str());

        // Facts the program does not rely on, shown when they look wrong.
        uint32_t longest = 0;
        for (const image_file::RecordInfo& record : check.records)
            longest = record.length > longest ? record.length : longest;
        // The comparison is made only when the walk found all recordCount records. A walk that
        // stopped early could have missed the longest record and would give a false note.
        if (check.records.size() == ImageRecordCount(image) &&
            ReadLittleEndian32(image, kImageMaxRecordLengthOffset) != longest)
            std::printf("  note: maxRecordLength is not the longest record (%u)\n", longest);
        // This is unsigned 32-bit arithmetic: flashStart 0x08000000 and flashLength 0x10000 expect
        // flashEnd 0x0800FFFF.
        if (ReadLittleEndian32(image, kImageFlashEndOffset) != ImageFlashStart(image) + ImageFlashLength(image) - 1u)
            std::printf("  note: flashEnd is not flashStart + flashLength - 1\n");
    }

    // Records, as runs of equal lengths.
    std::printf("records: %zu, ending at offset %zu\n", check.records.size(), check.recordsEnd);
    // Neighbouring records of equal length are printed as one line. For example, lengths 236, 236,
    // 236, 100 print "3 x 236" and "1 x 100", each with the offset of its first record.
    for (size_t i = 0; i < check.records.size();) {
        size_t run = 1;
        while (i + run < check.records.size() && check.records[i + run].length == check.records[i].length)
            ++run;
        std::printf("  %6zu x %u bytes (from offset %zu)\n", run, check.records[i].length, check.records[i].offset);
        i += run;
    }

    // The CRC line is printed only when the file holds a trailer. A mismatch also appears among
    // the problems below, which alone decide the status.
    if (check.hasTrailer)
        std::printf("CRC-32: trailer 0x%08X, computed 0x%08X: %s\n", check.storedCrc, check.computedCrc,
                    check.storedCrc == check.computedCrc ? "CRC ok" : "CRC MISMATCH");
    if (check.problems.empty()) {
        std::printf("rules: all hold\n");
        return kExitOk;
    }
    std::printf("rules broken:\n");
    for (const std::string& problem : check.problems)
        std::printf("  %s\n", problem.c_str());
    return kExitBroken;
}

int RunShow(int argc, char** argv)
{
    // The command takes exactly three arguments: the program, "show" and one file.
    if (argc != 3)
        return UsageError("show takes one image file");
    std::vector<unsigned char> bytes;
    // An unreadable file gives status 1, not the usage status.
    const std::string error = image_file::ReadFileBytes(argv[2], &bytes);
    if (!error.empty()) {
        std::fprintf(stderr, "tlximage: %s\n", error.c_str());
        return kExitBroken;
    }
    return ShowImage(argv[2], bytes);
}

int RunPack(int argc, char** argv)
{
    image_file::PackSettings settings;
    std::string payloadPath;
    std::string outputPath;
    // Each required header option sets one bit, so `given` equals the full mask only when every
    // one of them appeared. A repeated option keeps its last value. --record-length has no bit and
    // otherwise keeps the default of 236.
    enum : unsigned { kFamily = 1, kRevision = 2, kVersion = 4, kStart = 8, kLength = 16, kBytes = 32, kModel = 64 };
    unsigned given = 0;
    for (int i = 2; i < argc; i += 2) {
        const std::string option = argv[i];
        // Options come in pairs from argv[2]. An option given as the last argument has no value,
        // and `value` is then null.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr)
            return UsageError(("missing value after " + option).c_str());
        bool ok = true;
        if (option == "--payload") {
            payloadPath = value;
        } else if (option == "--output") {
            outputPath = value;
        } else if (option == "--family") {
            ok = ParseNumber(value, &settings.familyCode);
            // The bit is set even when parsing fails, but the failure returns before `given` is
            // looked at.
            given |= kFamily;
        } else if (option == "--pcb-revision") {
            ok = ParseNumber(value, &settings.pcbRevision);
            given |= kRevision;
        } else if (option == "--version") {
            ok = ParseVersion(value, &settings.version);
            given |= kVersion;
        } else if (option == "--flash-start") {
            ok = ParseNumber(value, &settings.flashStart);
            given |= kStart;
        } else if (option == "--flash-length") {
            ok = ParseNumber(value, &settings.flashLength);
            given |= kLength;
        } else if (option == "--start-bytes") {
            ok = ParseStartBytes(value, settings.startCommandBytes);
            given |= kBytes;
        } else if (option == "--model") {
            settings.modelName = value;
            given |= kModel;
        } else if (option == "--record-length") {
            ok = ParseNumber(value, &settings.recordLength);
        } else {
            return UsageError(("unknown option " + option).c_str());
        }
        if (!ok)
            return UsageError(("bad value \"" + std::string(value) + "\" for " + option).c_str());
    }
    // Payload and output are tested by emptiness, so an empty string given for either counts as
    // missing.
    if (payloadPath.empty() || outputPath.empty() ||
        given != (kFamily | kRevision | kVersion | kStart | kLength | kBytes | kModel))
        return UsageError("pack needs --payload, --output, --family, --pcb-revision, --version, --flash-start, "
                          "--flash-length, --start-bytes and --model");

    std::vector<unsigned char> payload;
    // Each step runs only if the one before it succeeded, so `error` holds the first failure. The
    // image is written before ShowImage checks the same bytes, so a written image that breaks a
    // rule still ends with status 1.
    std::string error = image_file::ReadFileBytes(payloadPath, &payload);
    std::vector<unsigned char> image;
    if (error.empty())
        error = image_file::PackImage(settings, payload, &image);
    if (error.empty())
        error = image_file::WriteFileBytes(outputPath, image);
    if (!error.empty()) {
        std::fprintf(stderr, "tlximage: %s\n", error.c_str());
        return kExitBroken;
    }
    return ShowImage(outputPath, image);
}

std::string DepfilePath(const std::string& path)
{
    std::string escaped;
    for (const char c : path) {
        if (c == ' ' || c == '#')
            escaped += '\\';
        else if (c == '$')
            escaped += '$';
        escaped += c;
    }
    return escaped;
}

int RunCatalogue(int argc, char** argv)
{
    std::string listPath;
    std::string outputPath;
    std::string depfilePath;
    // As in RunPack, options are read in pairs, and a repeated option keeps its last value.
    for (int i = 2; i < argc; i += 2) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return UsageError(("missing value after " + option).c_str());
        if (option == "--list")
            listPath = argv[i + 1];
        else if (option == "--output")
            outputPath = argv[i + 1];
        else if (option == "--depfile")
            depfilePath = argv[i + 1];
        else
            return UsageError(("unknown option " + option).c_str());
    }
    if (listPath.empty() || outputPath.empty())
        return UsageError("catalogue needs --list and --output");

    std::vector<std::string> imagePaths;
    std::string error = image_file::ReadCatalogueList(listPath, &imagePaths);
    if (!error.empty()) {
        std::fprintf(stderr, "tlximage: %s\n", error.c_str());
        return kExitBroken;
    }
    bool broken = false;
    // Too many images marks the run broken, but the loop below still reads and checks every listed
    // image, so one run reports every problem.
    if (imagePaths.size() > static_cast<size_t>(kCatalogueSlots)) {
        std::fprintf(stderr, "tlximage: %s: lists %zu images, more than the %d catalogue slots\n", listPath.c_str(),
                     imagePaths.size(), kCatalogueSlots);
        broken = true;
    }
    // One vector per slot keeps the slot index equal to the list index. A failed read leaves that
    // slot empty, because ReadFileBytes clears it.
    std::vector<std::vector<unsigned char>> images(imagePaths.size());
    for (size_t slot = 0; slot < imagePaths.size(); ++slot) {
        error = image_file::ReadFileBytes(imagePaths[slot], &images[slot]);
        if (!error.empty()) {
            std::fprintf(stderr, "tlximage: %s (slot %zu in %s)\n", error.c_str(), slot, listPath.c_str());
            broken = true;
            // An unreadable file is not passed to CheckImage. Its slot is already counted as
            // broken.
            continue;
        }
        const image_file::ImageCheck check = image_file::CheckImage(images[slot]);
        for (const std::string& problem : check.problems)
            std::fprintf(stderr, "tlximage: %s: %s\n", imagePaths[slot].c_str(), problem.c_str());
        broken = broken || !check.problems.empty();
    }
    // When any slot is broken, no output and no depfile are written at all.
    if (broken) {
        std::fprintf(stderr, "tlximage: firmware catalogue not built\n");
        return kExitBroken;
    }

    const std::string source = image_file::CatalogueSource(imagePaths, images);
    error = image_file::WriteFileBytes(outputPath, std::vector<unsigned char>(source.begin(), source.end()));
    // The depfile is written only after the output was written. It names the output as the target
    // and the list and every image as prerequisites, one per continued line.
    if (error.empty() && !depfilePath.empty()) {
        std::string depfile = DepfilePath(outputPath) + ": " + DepfilePath(listPath);
        for (const std::string& path : imagePaths)
            depfile += " \\\n  " + DepfilePath(path);
        depfile += "\n";
        error = image_file::WriteFileBytes(depfilePath, std::vector<unsigned char>(depfile.begin(), depfile.end()));
    }
    if (!error.empty()) {
        std::fprintf(stderr, "tlximage: %s\n", error.c_str());
        // When either write fails, the output is removed, so a partial run leaves no output behind
        // without its depfile. The result of remove is not checked.
        std::remove(outputPath.c_str());
        return kExitBroken;
    }
    return kExitOk;
}

}  // namespace

// Each command gets the whole argv and reads its own arguments from index 2. Help prints the usage
// to standard output with status 0, unlike a usage error.
int main(int argc, char** argv)
{
    if (argc < 2)
        return UsageError("no command given");
    const std::string command = argv[1];
    if (command == "pack")
        return RunPack(argc, argv);
    if (command == "show")
        return RunShow(argc, argv);
    if (command == "catalogue")
        return RunCatalogue(argc, argv);
    if (command == "help" || command == "--help" || command == "-h") {
        std::printf("%s", kUsage);
        return kExitOk;
    }
    return UsageError(("unknown command " + command).c_str());
}
