// Application messages and the version query; see app_messages.h.
#include "protocol/app_messages.h"

#include "protocol/numbers.h"
#include "serial/serial.h"

#include <cstring>

namespace {

// The most characters of a product name in a version reply.
constexpr int kReplyNameLimit = 31;

// One character on, except at the terminating NUL, where it stays.
const char* Advance(const char* p)
{
    return *p != '\0' ? p + 1 : p;
}

// ReadMessage within the time limit of the query that began at the
// ClockNow reading `startMs` (see BudgetWithinLimit; `limitMs` below 0: no
// limit). Results as ReadMessage's; 1 also when the limit has passed.
int ReadMessageWithin(char* buffer, int capacity, uint32_t startMs, int limitMs)
{
    if (capacity < 2) {
        if (capacity == 1)
            buffer[0] = '\0';
        return kMessageNotRead;
    }
    int count = 0;
    for (int bytesRead = 0;; ++bytesRead) {
        unsigned char byte = 0;
        const int budgetMs = BudgetWithinLimit(kMessageByteBudgetMs, startMs, limitMs);
        if (budgetMs < 0 || ReadWithDeadline(&gSerialPort, &byte, 1, budgetMs) != 1)
            return kMessageNotRead;
        if (byte == '^') {
            if (bytesRead >= kMessageJunkLimit)
                return kMessageNotRead;
            count = 0;
            continue;
        }
        buffer[count++] = static_cast<char>(byte);
        if (byte == '$' || count == capacity - 1) {
            buffer[count] = '\0';
            return kMessageRead;
        }
    }
}

}  // namespace

int ReadMessage(char* buffer, int capacity)
{
    return ReadMessageWithin(buffer, capacity, 0, -1);
}

int ParseVersionReply(DeviceInfo* record, const char* text)
{
    if (text[0] != '=' || text[1] != 'V' || text[2] != ' ' || text[3] != '"')
        return kVersionReplyNone;
    const char* p = text + 4;

    int copied = 0;
    while (*p != '\0' && *p != '"' && copied < kReplyNameLimit)
        record->productName[copied++] = *p++;
    record->productName[copied] = '\0';
    if (*p != '"')
        return kVersionReplyNameOpen;
    p = Advance(Advance(p));    // the quote and the character after it

    // Each component is added in 32 bits: one too large for its byte
    // carries into the bytes above it.
    const uint32_t major = ReadUnsigned32(p, &p, 10);
    record->version = major << 24;
    p = Advance(p);
    const uint32_t minor = ReadUnsigned32(p, &p, 10);
    record->version += minor << 16;
    if (*p == '.') {
        p = Advance(p);
        const uint32_t beta = ReadUnsigned32(p, &p, 10);
        record->version += beta << 8;
    }
    if (*p >= 'a' && *p <= 'z') {
        record->version += static_cast<uint32_t>(*p - 'a' + 1);
        p = Advance(p);
    }
    if (*p == '(') {
        p = Advance(p);
        while (*p != ')' && *p != '\0')
            ++p;
        p = Advance(p);
    }
    if (*p == ',') {
        p = Advance(p);
        record->familyCode = static_cast<uint16_t>(ReadUnsigned32(p, &p, 10) & 0xFFFFu);
        p = Advance(p);
        record->pcbRevision = static_cast<uint16_t>(ReadUnsigned32(p, &p, 10) & 0xFFFFu);
        p = Advance(p);
        record->optionWord = ReadUnsigned32(p, &p, 16);
    } else {
        record->familyCode = kDefaultFamilyCode;
        record->pcbRevision = kDefaultPcbRevision;
        record->optionWord = kNoOptionWord;
    }
    if (*p != '$')
        return kVersionReplyTrailing;

    ChooseModelName(record);
    return kVersionReplyParsed;
}

int QueryVersion(DeviceInfo* record, int listenOnly)
{
    const uint32_t startMs = ClockNow();
    if (listenOnly == 0)
        WriteBytes(&gSerialPort, kVersionCommand, kVersionCommandLength);

    record->familyCode = 0;
    record->pcbRevision = 0;
    record->version = 0;
    record->optionWord = kNoOptionWord;
    std::memset(record->productName, 0, sizeof record->productName);

    char text[kVersionMessageSize];
    for (int skipped = 0; skipped < kSkippedMessageLimit; ++skipped) {
        if (ReadMessageWithin(text, kVersionMessageSize, startMs, kVersionQueryLimitMs) != kMessageRead)
            return kVersionReplyNone;
        if (std::strcmp(text, "$") != 0 && std::strcmp(text, "+$") != 0)
            return ParseVersionReply(record, text);
    }
    return kVersionReplyNone;
}
