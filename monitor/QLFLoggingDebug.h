// The debug trace: off by default, and then a trace call costs one flag
// check. When on, every message goes to a size-limited trace file that is
// compressed into a ZIP archive when full. Callable from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TQLFFiles;

// Writes length-prefixed records to numbered files, rotating at a size limit.
class TQLFLoggingCodeSite {
public:
    TQLFLoggingCodeSite(const std::string& baseFileName, int64_t rotateAfterBytes,
                        std::function<void(const std::string&)> onInfoOrError);
    ~TQLFLoggingCodeSite();
    bool Write(const std::string& record);
    const std::string& CurrentFileName() const { return sCurrLogFileName; }

private:
    bool OpenNext();
    void Close();
    bool Compress(const std::string& file);
    void Report(const std::string& msg);

    std::string sBaseFileName;
    std::string sCurrLogFileName;
    int64_t iRotateAfterXSizeInBYTES;
    std::function<void(const std::string&)> FOnInfoOrError;
    int fd_ = -1;
    int64_t size_ = 0;
};

class TQLFLoggingDebug {
public:
    static constexpr int64_t kDefaultRotateBytes = 26214400;

    // Tracing is on when forced, when the remote-debug marker exists, or with
    // the "debug" or "remotedebug" switch. args: the program's parameters.
    TQLFLoggingDebug(bool bNoUIOutput, bool bForce, const TQLFFiles* files, const std::vector<std::string>& args,
                     int64_t rotateBytes = kDefaultRotateBytes);
    ~TQLFLoggingDebug();

    bool IsLogging() const { return FIsLogging; }
    const std::string& LogFile() const { return sLogFile; }
    std::string CurrentFile() const;
    // The notice for the person at the terminal; empty when tracing is off.
    std::string StartupNotice() const { return FStartupNotice; }

    void Send(const std::string& msg);
    void Send(const std::string& name, const std::string& value);
    void Send(const std::string& name, int64_t value) { Send(name, std::to_string(value)); }
    void Send(const std::string& name, bool value) { Send(name, std::string(value ? "True" : "False")); }
    void SendException(const std::string& what);
    void SendWinError(const std::string& msg, int code);
    void EnterMethod(const std::string& name) { Send(name + "()::BEGIN"); }
    void ExitMethod(const std::string& name) { Send(name + "()::END"); }
    void SendNote(const std::string& msg) { Send(msg); }
    void SendMemoryAsHex(const std::string& name, const void* data, size_t len);
    // A text file's content, with every secret value masked.
    void SendIniFile(const std::string& name, const std::string& path);

    std::function<void(const std::string& msg, bool& Handled)> OnSendMsg;
    std::function<void(const std::string& msg)> OnInfoOrError;

private:
    void Emit(int type, const std::string& text, const std::string& details);

    std::unique_ptr<TQLFLoggingCodeSite> FQLFLoggingCodeSite;
    bool bNoUIOutput;
    std::string sLogDir, sLogFile;
    bool FIsLogging = false;
    std::string FStartupNotice;
    mutable std::mutex FMutex;  // one record at a time, whichever thread sends it
};

// The one global tracer; replaced when remote debugging is switched.
void QLFSetGlobalTracer(std::unique_ptr<TQLFLoggingDebug> tracer);
TQLFLoggingDebug* QLFGlobalTracer();
extern std::atomic<bool> gQLFTraceOn;
inline bool QLFTraceOn() { return gQLFTraceOn.load(std::memory_order_relaxed); }
void QLFTraceSend(const std::string& msg);

// Builds and sends the message only while tracing is on.
template <class... Parts>
inline void QLFTrace(const Parts&... parts) {
    if (!QLFTraceOn()) return;
    std::string msg;
    (msg.append(parts), ...);
    QLFTraceSend(msg);
}

// Masks every secret value in the text of an INI file.
std::string QLFMaskIniSecrets(const std::string& text);
