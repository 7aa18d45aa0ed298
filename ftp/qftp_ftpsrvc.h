// One FTP client: the control connection plus everything the engine keeps
// about its session, its data socket and the stream of its current transfer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ftp/qftp_facts.h"
#include "ftp/qftp_filestream.h"
#include "ftp/qftp_hashpool.h"
#include "ftp/qftp_pump.h"
#include "ftp/qftp_types.h"
#include "ftp/qftp_wsocket.h"
#include "ftp/qftp_xfer.h"
#include "platform/file_io.h"
#include "platform/path_resolve.h"

// The path a command names, with what one look at it found. Computed once per
// command, by whoever maps the name, and read by the engine and the host alike
// instead of each asking the file system again.
struct QFTP_TTarget {
    std::string Path;
    platform::PathFacts Facts;
    bool Known = false;
    // The same path, a folder's trailing slash aside.
    bool Is(const std::string& path) const;
};

class QFTP_TFtpCtrlSocket;
using QFTP_TCommandEvent = std::function<void(QFTP_TFtpCtrlSocket* Sender, const char* CmdBuf, int CmdLen)>;
using QFTP_TCtrlDebugEvent = std::function<void(const std::string& sMsg)>;

class QFTP_TFtpCtrlSocket : public QFTP_TCustomWSocket {
public:
    static constexpr int32_t kDefaultCmdRcvSize = 4096;
    static constexpr int32_t kDefaultRcvSize = 4096;
    // Unread replies beyond this stop the reading of further commands.
    static constexpr int64_t kReplyBacklogBytes = 64 * 1024;

    explicit QFTP_TFtpCtrlSocket(platform::EventLoop& loop);
    ~QFTP_TFtpCtrlSocket() override;

    void StartConnection();
    void SendAnswer(const std::string& Answer);
    void SetDirectory(const std::string& newValue) {
        if (newValue != FDirectory) FDirectory = newValue;
    }
    void SetAbortingTransfer(bool v) { FAbortingTransfer = v; }
    bool AbortingTransfer() const { return FAbortingTransfer; }
    void SetRcvSize(int32_t size);
    void SetCmdRcvSize(int32_t size);
    int32_t RcvSize() const { return FRcvSize; }
    int32_t CmdRcvSize() const { return FCmdRcvSize; }
    // Made at the first chunked transfer: an idle session holds no transfer buffer.
    char* RcvBuf() {
        if (!FRcvBuf && FRcvSize > 0) FRcvBuf = std::make_unique<char[]>(size_t(FRcvSize));
        return FRcvBuf.get();
    }
    // The buffer (or pipe) of unthrottled uploads, held only while one runs. A large pipe
    // takes fewer calls and acknowledgements per GiB; 1 MiB is what any user may ask for.
    static constexpr long kBatchBytes = 1024 * 1024;
    char* BatchBuf() {
        if (!FBatchBuf) FBatchBuf = std::make_unique<char[]>(size_t(kBatchBytes));
        return FBatchBuf.get();
    }
    // The pipe of unthrottled uploads, held only while one runs; false when none can be made.
    bool UploadPipe(int* readEnd, int* writeEnd) {
        if (FPipe[0] < 0 && !platform::PipeOpen(FPipe, int(kBatchBytes))) return false;
        *readEnd = FPipe[0];
        *writeEnd = FPipe[1];
        return true;
    }
    void ReleaseBatchBuf() {
        FBatchBuf.reset();
        platform::PipeClose(FPipe);
    }
    const std::string& HomeDir() const { return FHomeDir; }
    void SetHomeDir(const std::string& v) { FHomeDir = v; }
    const std::string& Directory() const { return FDirectory; }
    QFTP_TFtpCtrlState FtpState() const { return FFtpState; }
    std::string GetPeerAddr() override { return FPeerAddr; }
    void Dup(int NewHSocket) override;

    // --- what the host sets, through these operations only
    // A new connection gets the host's record: one login attempt so far, not logged in.
    void BeginHostSession(QFTP_THostSession* session, double connectedDate, int32_t recvBufferDefault) {
        FHostSession = session;
        QLF_LoginAttempts = 1;
        ConnectedDate = connectedDate;
        RcvSize_Dflt = recvBufferDefault;
        Logged = false;
    }
    void EndHostSession() { FHostSession = nullptr; }
    QFTP_THostSession* HostSession() const { return FHostSession; }
    void SetSpeedLimits(bool enabled, int32_t receive, int32_t send) {
        MaxSpeedEnabled = enabled;
        MaxSpeedRcv = receive;
        MaxSpeedSnd = send;
    }
    // The password was accepted: shownName is what replies and logs call the client.
    void MarkLoggedIn(const std::string& shownName, const std::string& account) {
        FUserName = shownName;
        FAccount = account;
        Logged = true;
    }
    // The upload stops at once and ends with the quota's reply rather than a 226.
    void AbortForQuota() {
        FAbortingTransfer = true;
        QuotaError = true;
    }
    // The facts of the path the current command names; see QFTP_TTarget.
    void SetTarget(const std::string& path, const platform::PathFacts& facts) {
        FTarget.Path = path;
        FTarget.Facts = facts;
        FTarget.Known = true;
    }
    void ForgetTarget() { FTarget.Known = false; }
    const QFTP_TTarget& Target() const { return FTarget; }
    // The facts of path: the command's look when it is about path, else a look now.
    platform::PathFacts FactsOf(const std::string& path) const {
        return FTarget.Known && FTarget.Is(path) ? FTarget.Facts : platform::LookAt(path);
    }
    void CountConnectedSecond() {
        if (++ConSecs >= 60) {
            ConSecs = 0;
            ++ConMins;
        }
    }

    std::unique_ptr<QFTP_TWSocket> FDataSocket;
    // The transfer a pump thread moves, while one does (see QFTP_TPumpPool).
    std::unique_ptr<QFTP_TPumpJob> PumpJob;
    int64_t PumpMoved = 0;     // of the job's bytes, what the hooks have seen
    int64_t PumpStartPos = 0;  // an upload's file position when the job started
    bool Pumping() const { return bool(PumpJob); }
    uint32_t FID = 0;
    int32_t FRcvCnt = 0;
    bool FBusy = false;
    std::string FBanner;
    int32_t FUserData = 0;
    uint32_t TimeDownloading = 0;
    double FConnectedSince = 0;
    double FLastCommand = 0;
    int32_t FCommandCount = 0;
    std::string FUserName;
    std::string FPassWord;
    std::string FAccount;
    bool FCloseRequest = false;
    std::string FHomeDir = "/";
    std::string FDirectory = "/";
    QFTP_TFtpCtrlState FFtpState = QFTP_ftpcInvalid;
    bool FAbortingTransfer = false;
    std::string FPeerAddr;

    QFTP_TCommandEvent OnCommand;
    QFTP_TSessionEvent OnDNSLookUpDone;
    QFTP_TCtrlDebugEvent OnDebug;

    int32_t QLF_LoginAttempts = 0;
    std::string IpConnectedTo;
    int32_t ConMins = 0, ConSecs = 0;
    double ConnectedDate = 0;
    int32_t FRemainToReceive = 0, FRemainToSend = 0;
    bool Logged = false;
    std::string Login;
    std::string HostName;
    bool BinaryMode = false;
    std::string DataAddr, DataPort = "20";
    std::string FileName, FilePath;
    bool DataSessionActive = false;
    std::unique_ptr<QFTP_TStream> DataStream;
    bool HasOpenedFile = false;
    std::string TransferError;
    bool DiskError = false, QuotaError = false, ListError = false, DataSent = false;
    bool BatchTuned = false;  // the data socket's cork and buffer were decided for this transfer
    bool ChunkedOnly = false;  // this transfer goes chunk by chunk (its file cannot be sent directly)
    QFTP_TFtpCmdType CurCmdType = QFTP_ftpcNOOP;
    int64_t RestartPos = 0;
    int64_t SendSize = 0;  // the file a download sends, as it was opened
    std::string FromFileName, ToFileName;
    bool PassiveMode = false, PassiveStart = false, PassiveConnected = false;
    bool EpsvAll = false;   // EPSV ALL: no other data connection setup from now on
    bool Utf8 = false;      // OPTS UTF8 ON
    // FTPS: PBSZ given, PROT P in force, and whether this session may move data in clear.
    bool PbszDone = false, ProtP = false;
    bool DataMustBeProtected = false;
    bool TlsActive() const { return Tls() != nullptr; }
    // After AUTH: what arrived with it in clear is dropped, never run as protected.
    void DropPendingInput() {
        FDropInput = true;
        FLinesHeld = false;
    }
    QFTP_TMlstFacts MlstFacts = QFTP_kAllMlstFacts;  // OPTS MLST
    QFTP_THashAlgo HashAlgo = QFTP_hashSHA256;       // OPTS HASH
    int64_t RangeStart = -1, RangeEnd = -1;          // RANG, for the next HASH only; -1: none
    // The HASH being computed off the loop, and the parts of its reply known before.
    std::shared_ptr<QFTP_THashJob> HashJob;
    std::string HashReply, HashName;
    // The engine works for this session off the loop: it is busy, not idle.
    bool Working() const { return bool(HashJob); }
    // While held, complete command lines wait in the line buffer (and reading stops
    // once one waits); releasing runs them in order.
    void HoldCommands(bool hold);
    QFTP_TXFer ZTransfer;
    int64_t XTransfer = 0;
    bool MaxSpeedEnabled = false;
    int32_t MaxSpeedRcv = -1, MaxSpeedSnd = -1;
    int32_t RcvSize_Dflt = kDefaultRcvSize;
    bool OptionUNC = true;  // the option set holds QFTP_ftpcUNC from creation on

protected:
    bool TriggerDataAvailable(uint16_t Error) override;
    void TriggerDataSent(uint16_t Error) override;
    void TriggerSessionConnected(uint16_t Error) override;
    void TriggerDnsLookupDone(uint16_t Error) override;
    virtual void TriggerCommand(const char* CmdBuf, int CmdLen);

private:
    void ProcessLines();
    void RunLine(char* line, int32_t len);
    bool RepliesBackedUp() const;
    void ResumeLines();  // held lines run once nothing holds them
    bool FLinesHeld = false;  // complete lines wait for the peer to read its replies
    bool FDropInput = false;  // the rest of the received lines goes unread
    bool FCommandsHeld = false;  // ... or for work the engine does off the loop
    QFTP_THostSession* FHostSession = nullptr;
    QFTP_TTarget FTarget;

    std::unique_ptr<char[]> FRcvBuf;
    std::unique_ptr<char[]> FBatchBuf;
    int FPipe[2] = {-1, -1};
    int32_t FRcvSize = 0;
    std::unique_ptr<char[]> FCmdRcvBuf;
    int32_t FCmdRcvCnt = 0;
    int32_t FCmdRcvSize = 0;
};
