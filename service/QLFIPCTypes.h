// The states and commands carried between instances, their words on the
// wire, and the framing of a reply as a stream message: a start control
// packet, the data in packets, an end control packet, each one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum TQLFCServerStatus : int {
    QLFCServerStatusInactiveOpen = 0,
    QLFCServerStatusInactiveClosed = 1,
    QLFCServerStatusActiveClosed = 2,
    QLFCServerStatusActiveOpen = 3,
    QLFCServerGUIBringToFront = 4,
};

enum TQLFCServerPerform : int {
    QLFCServerPerformReload = 0,
    QLFCServerPerformTerminate = 1,
    QLFCServerPerformExitForInstaller = 2,
    QLFCServerPerformLogStart = 3,
    QLFCServerPerformLogStop = 4,
    QLFCServerPerformKickAll = 5,
    QLFCServerPerformStat = 6,
    QLFCServerPerformRestart = 7,
    QLFCServerPerformReloadSettings = 8,
    QLFCServerPerformCheckAddresses = 9,
};

// The answer to the stop question, carried with a request that takes the
// server offline while sessions are online (the values of the shutdown types).
enum TQLFCServerStopAnswer : int {
    QLFCServerStopAnswerNow = 1,
    QLFCServerStopAnswerWaitForData = 2,
    QLFCServerStopAnswerWhenIdle = 3,
};

// Wire words; "" for a value outside the enumeration.
const char* QLFCServerStatusWord(TQLFCServerStatus Status);
const char* QLFCServerPerformWord(TQLFCServerPerform Action);
// Exact, upper-case lookups; false when the word names no value.
bool QLFCServerStatusFromWord(const std::string& sWord, TQLFCServerStatus* Status);
bool QLFCServerPerformFromWord(const std::string& sWord, TQLFCServerPerform* Action);
// "NOW", "WAIT", "IDLE".
const char* QLFCServerStopAnswerWord(TQLFCServerStopAnswer Answer);
bool QLFCServerStopAnswerFromWord(const std::string& sWord, TQLFCServerStopAnswer* Answer);

// A control packet: four little-endian 32-bit words, size, magic, code, magic.
constexpr size_t QLFPipeControlSize = 16;
constexpr uint32_t QLFPipeMagic = 0x4347414D;      // "MAGC"
constexpr uint32_t QLFPipeStartCode = 0x424D5453;  // "STMB"
constexpr uint32_t QLFPipeEndCode = 0x424D5445;    // "ETMB"
constexpr size_t QLFPipeMaxDataPacket = 65534;

std::string QLFPipeControlPacket(uint32_t Code);
// The code of a control packet; false for any other message.
bool QLFPipeDecodeControl(const void* Data, size_t Len, uint32_t* Code);
// Every packet of one stream message, in sending order.
std::vector<std::string> QLFPipeStreamPackets(const std::string& sText);

// The receiving side of the framing: a start packet opens a collection, data
// is appended, the end packet delivers it; another control code drops it. A
// message outside a collection is delivered by itself. A collection that
// grows past maxBytes is dropped at its end instead of delivered.
class TQLFPipeCollector {
public:
    explicit TQLFPipeCollector(size_t MaxBytes) : FMaxBytes(MaxBytes) {}
    // True when a whole message is ready in *Out.
    bool Feed(const char* Data, size_t Len, std::string* Out);
    void Reset();

private:
    size_t FMaxBytes;
    std::string FBuffer;
    bool FCollecting = false;
    bool FOverflow = false;
};
