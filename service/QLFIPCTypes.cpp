/*
 * Maps the status, perform and stop-answer enumerations to and from their wire words, using a
 * value as an index into its word table, and frames reply text as a stream message.
 * QLFPipeStreamPackets puts the text between a start and an end control packet and cuts it into
 * data packets of at most QLFPipeMaxDataPacket bytes. TQLFPipeCollector reverses this on the
 * receiving side, telling a control packet from data by its exact size and its two magic words.
 * Each table's order must match its enumeration's values.
 */
#include "service/QLFIPCTypes.h"

#include <iterator>

namespace {

const char* const kStatusWords[] = {"INACTIVE-OPEN", "INACTIVE-CLOSED", "ACTIVE-CLOSED", "ACTIVE-OPEN",
                                    "BRING-TO-FRONT"};
const char* const kPerformWords[] = {"RELOAD",   "TERMINATE", "EXIT-FOR-INSTALLER", "LOG-START",
                                     "LOG-STOP", "KICK-ALL",  "STAT",               "RESTART",
                                     "RELOAD-SETTINGS", "CHECK-ADDRESSES"};
// The empty first entry fills index 0, which the enumeration leaves unused. Both stop-answer
// functions skip that slot, so value 0 gives "" and "" maps to no value.
const char* const kStopAnswerWords[] = {"", "NOW", "WAIT", "IDLE"};

// Exact, case-sensitive comparison that returns the first match, so "reload" finds nothing and
// yields -1.
template <size_t N>
int IndexOf(const char* const (&words)[N], const std::string& w) {
    for (size_t i = 0; i < N; ++i)
        if (w == words[i]) return int(i);
    return -1;
}

// Appends the least significant byte first, so 0x01020304 becomes the bytes 04 03 02 01.
void PutLE32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// Reads four bytes from p with no length check; QLFPipeDecodeControl checks the length first.
uint32_t GetLE32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

const char* QLFCServerStatusWord(TQLFCServerStatus Status) {
    // The range check covers ints cast to the enumeration; TQLFCServerStatus(7) yields "" instead
    // of reading past the table.
    return Status >= 0 && size_t(Status) < std::size(kStatusWords) ? kStatusWords[Status] : "";
}

const char* QLFCServerPerformWord(TQLFCServerPerform Action) {
    return Action >= 0 && size_t(Action) < std::size(kPerformWords) ? kPerformWords[Action] : "";
}

bool QLFCServerStatusFromWord(const std::string& sWord, TQLFCServerStatus* Status) {
    int i = IndexOf(kStatusWords, sWord);
    if (i < 0) return false;
    *Status = TQLFCServerStatus(i);
    return true;
}

bool QLFCServerPerformFromWord(const std::string& sWord, TQLFCServerPerform* Action) {
    int i = IndexOf(kPerformWords, sWord);
    if (i < 0) return false;
    *Action = TQLFCServerPerform(i);
    return true;
}

const char* QLFCServerStopAnswerWord(TQLFCServerStopAnswer Answer) {
    // Answer > 0 rejects value 0, whose slot holds only the empty placeholder.
    return Answer > 0 && size_t(Answer) < std::size(kStopAnswerWords) ? kStopAnswerWords[Answer] : "";
}

bool QLFCServerStopAnswerFromWord(const std::string& sWord, TQLFCServerStopAnswer* Answer) {
    int i = IndexOf(kStopAnswerWords, sWord);
    // i <= 0 also rejects an empty word, which would otherwise match the placeholder at index 0.
    if (i <= 0) return false;
    *Answer = TQLFCServerStopAnswer(i);
    return true;
}

std::string QLFPipeControlPacket(uint32_t Code) {
    std::string s;
    PutLE32(s, uint32_t(QLFPipeControlSize));
    PutLE32(s, QLFPipeMagic);
    PutLE32(s, Code);
    PutLE32(s, QLFPipeMagic);
    return s;
}

// The code word is not checked against the known codes, so any code in a well-formed packet is
// passed on to the caller.
bool QLFPipeDecodeControl(const void* Data, size_t Len, uint32_t* Code) {
    if (Len != QLFPipeControlSize) return false;
    const auto* p = static_cast<const unsigned char*>(Data);
    if (GetLE32(p) != QLFPipeControlSize || GetLE32(p + 4) != QLFPipeMagic || GetLE32(p + 12) != QLFPipeMagic)
        return false;
    *Code = GetLE32(p + 8);
    return true;
}

// Empty text gives only the start and end packets. Text of 65535 bytes gives two data packets of
// 65534 and 1 bytes, four packets in all.
std::vector<std::string> QLFPipeStreamPackets(const std::string& sText) {
    std::vector<std::string> packets{QLFPipeControlPacket(QLFPipeStartCode)};
    for (size_t at = 0; at < sText.size(); at += QLFPipeMaxDataPacket)
        packets.push_back(sText.substr(at, QLFPipeMaxDataPacket));
    packets.push_back(QLFPipeControlPacket(QLFPipeEndCode));
    return packets;
}

// Any control packet ends the current collection. Only an end packet delivers it, and only if a
// collection was open and did not overflow. A start packet met mid-collection drops the earlier
// data and opens a new one. Swapping hands over the buffer without a copy, and Reset then clears
// Out's old contents, which the swap moved into FBuffer.
bool TQLFPipeCollector::Feed(const char* Data, size_t Len, std::string* Out) {
    uint32_t code = 0;
    if (QLFPipeDecodeControl(Data, Len, &code)) {
        const bool deliver = code == QLFPipeEndCode && FCollecting && !FOverflow;
        if (deliver) Out->swap(FBuffer);
        Reset();
        if (code == QLFPipeStartCode) FCollecting = true;
        return deliver;
    }
    // Outside a collection, each message is a whole reply on its own.
    if (!FCollecting) {
        Out->assign(Data, Len);
        return true;
    }
    // Once over the limit, all later data is discarded until the next control packet, so the end
    // packet returns false. For example, with a limit of 65536 and 65534 bytes held, a 3-byte
    // packet overflows.
    if (FOverflow || FBuffer.size() + Len > FMaxBytes) {
        FOverflow = true;
        FBuffer.clear();
        return false;
    }
    FBuffer.append(Data, Len);
    return false;
}

void TQLFPipeCollector::Reset() {
    FBuffer.clear();
    FCollecting = false;
    FOverflow = false;
}
