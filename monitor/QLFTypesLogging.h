// The main log: one line per event, to the in-memory screen log and to the
// main log file, decided per kind by switches and per client by IP rules.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "config/QLFTypesSettings.h"
#include "monitor/QLFLogTypes.h"

constexpr int32_t kQLFColorRed = 255;
constexpr int32_t kQLFColorGray = 8421504;
constexpr int32_t kQLFColorWindowDefault = 0x1FFFFFFF;

struct TQLFConsoleLogLine {
    int FLogLineType;
    int32_t FLogLineColor;
    std::string FLogLineText;
};

// The screen log: the newest FMaxLines lines. The error pane uses the same
// type with its lines inserted at the top.
class TQLFConsoleLog {
public:
    explicit TQLFConsoleLog(int maxLines = 1000) : FMaxLines(maxLines) {}
    void Add(int kind, int32_t color, const std::string& text);
    void InsertTop(int kind, int32_t color, const std::string& text);
    const std::deque<TQLFConsoleLogLine>& Lines() const { return FLines; }
    int FMaxLines;
    bool FIsNewDataAvail = false;
    // Told of every added line (the terminal echo, later the console's live view).
    std::function<void(const TQLFConsoleLogLine&)> OnLine;

private:
    std::deque<TQLFConsoleLogLine> FLines;
};

// The IP logging rule of a client: whether its lines go to the screen or the file.
bool CheckLogIPScreen(const std::string& sIP, const TQLFStringList& slIPs, int Rules, int LoggingToWhat);
bool CheckLogIPFile(const std::string& sIP, const TQLFStringList& slIPs, int Rules, int LoggingToWhat);

class TQLFLogging {
public:
    using TNotify = std::function<void(TQLFLogging* Sender, const std::string& sMsg)>;

    TQLFLogging(TQLFSettings& settings, TQLFConsoleLog* ConsoleLog, TQLFConsoleLog* LogWatchErrors,
                bool runningAsService);
    ~TQLFLogging();
    TQLFLogging(const TQLFLogging&) = delete;
    TQLFLogging& operator=(const TQLFLogging&) = delete;

    void SetLogWatchErrors(TQLFConsoleLog* pane) { FLogWatchErrors = pane; }
    void LogIt(const TQLFLoggingFtpInfo* Client, int LogAction, bool bOnlyScreen, const std::string& Extended);
    bool Start();
    void Stop();
    void Rotate();
    std::string MakeLogFileName() const;
    bool IsFileOpen() const { return hLogFile >= 0; }

    TNotify FOnInfo, FOnStart, FOnStop, FOnError, FOnRotateSuccess, FOnRotateError;
    std::string MainLogFileName;
    bool bIsLogUserXFer = true;
    // Local time as days since 30 December 1899; tests drive it.
    std::function<double()> Now;
    // Buffered file writing: lines collect until Flush, which the owner asks
    // for when told (once per loop pass) or which happens at 64 KiB.
    bool FBuffered = false;
    std::function<void()> OnFlushWanted;
    void Flush();

    // Composes the line of one event without writing it (exposed for tests).
    std::string ComposeLine(const TQLFLoggingFtpInfo* Client, int LogAction, const std::string& message);

private:
    struct Cached;
    const Cached& Settings();
    std::string Message(const TQLFLoggingFtpInfo* Client, int kind, const std::string& text);
    void WriteFile(const std::string& line);

    TQLFSettings& FSettings;
    TQLFConsoleLog* FQLFConsoleLog;
    TQLFConsoleLog* FLogWatchErrors;
    bool FRunningAsService;
    int hLogFile = -1;
    std::string FPending;
    std::unique_ptr<Cached> FCache;
};

// Transferred files of one connection, for the transferred-files log.
struct TQLFTXFile {
    std::string FileName;
    std::string FStat;  // "(duration - KB - KBytes/s)"
    std::string FXferDuration, FXferSize, FXferSpeed;
    void SetStat(const std::string& stat);
};

class TQLFTXList {
public:
    void AddElement(const std::string& sFile, const std::string& sStat);
    int Count() const { return int(FItems.size()); }
    const TQLFTXFile& operator[](int i) const { return FItems[size_t(i)]; }
    // Appends this list's block; nothing for an empty list. TXType: true for downloads.
    bool SaveToFile(const std::string& sFile, bool TXType, std::string& sErrorMsg, double dtConnectedDate,
                    const std::string& sUser, double now) const;

private:
    std::vector<TQLFTXFile> FItems;
};

// Formatting shared by the usage logs and the transfer texts.
std::string QLFFormatBytes(double bytes);        // "#,##0.00 GB|MB|KB"
std::string QLFFormatBitRate(double bytesPerSec);  // "%.2f kbps|Mbps|Gbps" of bits
std::string QLFFormatDateTime(double dt);        // the system's date and time format
std::string QLFFormatHMS(double days);           // hh:mm:ss of a duration

// One line of the per-connection usage log (without its line end).
std::string QLFUsageLine(double connectedSince, double now, const std::string& account, int64_t bytesDown,
                         int64_t bytesUp, int64_t filesDown, int64_t filesUp, const std::string& downloadTime,
                         const std::string& uploadTime);
// Appends text to a log file, creating it and its directory.
bool QLFAppendToLogFile(const std::string& path, const std::string& text, std::string& sErrorMsg);

// A warning for the operating system's log (the design's application event log).
void QLFFuncOS_NTEventLog_LogMsg(const std::string& sMsg);
