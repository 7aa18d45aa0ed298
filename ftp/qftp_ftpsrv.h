// The FTP engine: listeners, accepted control connections, the command
// table and dispatch, replies, byte counters and speed budgets. All policy
// belongs to the host, reached through hooks.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "ftp/qftp_ftpsrvc.h"
#include "ftp/qftp_hashpool.h"
#include "ftp/qftp_hooks.h"
#include "ftp/qftp_pump.h"
#include "ftp/qftp_tls.h"
#include "ftp/qftp_wsocket.h"
#include "ftp/qftp_xfer.h"
#include "platform/event_loop.h"

class QFTP_FtpServerException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The engine's own notifications; each carries the connection's id.
enum : uint32_t {
    FTPSRV_CLOSE_REQUEST = 2049,
    FTPSRV_CLIENT_CLOSED = 2050,
    FTPSRV_ABORT_TRANSFER = 2051,
    FTPSRV_CLOSE_DATA = 2052,
    FTPSRV_PUMP_NEWS = 2053,
    FTPSRV_HASH_DONE = 2054,
};

class QFTP_TFtpServer;
using QFTP_TFtpSrvCommandProc = void (QFTP_TFtpServer::*)(QFTP_TFtpCtrlSocket* Client, std::string& Keyword,
                                                          std::string& Params, std::string& Answer);

struct QFTP_TFtpSrvCommandTableItem {
    std::string KeyWord;
    QFTP_TFtpSrvCommandProc Proc = nullptr;
    bool NeedsLogin = true;              // dispatcher answers 530 before the handler runs
    QFTP_TFtpCmdType CmdType = QFTP_ftpcNOOP;  // stored once the login check has passed
};

class QFTP_TFtpServer : public platform::Endpoint {
public:
    // The designed table, then the extensions clients expect (EPSV, EPRT, OPTS, LANG, MFMT,
    // AUTH, PBSZ, PROT, CCC, MLSD, MLST, HASH, RANG).
    static constexpr int kDesignedCommands = 44;
    static constexpr int kMaxCommands = 57;
    static constexpr int kListenBacklog = 511;

    explicit QFTP_TFtpServer(platform::EventLoop& loop);
    ~QFTP_TFtpServer() override;

    // --- settings the host fills in
    std::string FFtpVersion;
    std::vector<std::string> FAddrList;  // IPAddrList
    bool FResolveIPAdress = false;
    bool FBlockFXP = false;
    std::string FPASV_IP;
    uint16_t FPASV_PortLow = 1024;
    uint16_t FPASV_PortHigh = 65535;
    bool FDeleteToRecycleBin = false;
    std::string FPort = "21";
    std::string FBanner;
    int32_t FMaxClients = 0;
    // Kernel send buffer of a download's data connection; 0: automatic (see SendFileBatch).
    int32_t FDataSndBufBytes = 0;
    // Threads that move unthrottled transfers: 0 one per core, negative none (all on
    // the loop). Read when the first transfer needs them.
    int32_t FPumpThreads = 0;
    // The most bytes one HASH reads (a whole file or a RANG); 0: no HASH at all.
    int64_t FHashMaxBytes = int64_t(4096) << 20;
    int32_t FUserData = 0;
    QFTP_INatPortMapper* FQLFNATPMP = nullptr;  // not owned; none = no router mapping
    // FTPS: none without a certificate. A new one (a reload) serves new connections;
    // open ones keep theirs.
    std::shared_ptr<QFTP_TTlsContext> FTls;
    uint16_t FImplicitPort = 0;  // implicit FTPS listeners on the same addresses; 0: none

    // --- hooks, in their design order
    QFTP_TDebugEvent FOnDebug;
    QFTP_TServerEvent FOnStart, FOnStop;
    QFTP_TClientTextEvent FOnCmdSTAT;
    QFTP_TAllowedEvent FOnCheckAccount;
    QFTP_TAuthenticateEvent FOnAuthenticate;
    QFTP_TClientTextEvent FOnAskForDirToShow;
    QFTP_TClientEvent FOnFileRenamed;
    QFTP_TClientErrorEvent FOnClientConnect, FOnClientDisconnect;
    QFTP_TClientCommandEvent FOnClientCommand;
    QFTP_TClientTextEvent FOnAnswerToClient;
    QFTP_TChangeDirectoryEvent FOnChangeDirectory;
    QFTP_TMakeDirectoryEvent FOnMakeDirectory;
    QFTP_TBuildDirectoryEvent FOnBuildDirectory;
    QFTP_TValidatePutEvent FOnValidateAppend, FOnValidatePut;
    QFTP_TValidateEvent FOnValidateListing, FOnValidatePermission, FOnValidateDele, FOnValidateDeleDir;
    QFTP_TAllowedEvent FOnValidateRenameFile;
    QFTP_TDataEvent FOnStorSessionConnected, FOnStorSessionClosed;
    QFTP_TDataAvailableEvent FOnStorDataAvailable;
    QFTP_TUploadAllowanceEvent FOnUploadAllowance;
    QFTP_TValidateEvent FOnValidateGet;
    QFTP_TDataEvent FOnRetrSessionConnected, FOnRetrSessionClosed, FOnRetrDataSent;
    QFTP_TClientEvent FOnLogged;
    QFTP_TDirMadeEvent FOnDirMade;
    QFTP_TClientTextEvent FOnDirRemoved;
    QFTP_TUpdateQuotaEvent FOnUpdateQuota;
    QFTP_TUpdateXferEvent FOnUpdateXfer;
    QFTP_TClientEvent FOnClientQuit;
    QFTP_TBuildFilePathEvent FOnBuildFilePath;

    // --- notices
    TQFTP_QLFEventException FQLFOnException;
    TQFTP_QLFEventInfo FQLFOnInfo;
    TQFTP_QLFEventError FQLFOnError;
    TQFTP_QLFEventError FQLFOnErrorAccountDisabled,
        FQLFOnErrorNoAccountMatch, FQLFOnErrorInvalidHomeDir, FQLFOnErrorTooManyTriesUserPassOut,
        FQLFOnErrorTooManyConnForCurrentAccount, FQLFOnErrorUnauthorizedIP, FQLFOnErrorTooManyConnForSameIP;

    double GlobalBytes = 0;
    QFTP_TXFer GlobalSpeed;

    // --- operations
    void Start();
    void Stop();
    bool Active() const;
    void SetActive(bool v) { v ? Start() : Stop(); }
    bool NewServSocket(const std::string& Addr);
    void ReleaseServSocket(const std::string& IP);
    void DisconnectAll();
    void Disconnect(int intt);
    int ClientCount() const { return int(FClientList.size()); }
    QFTP_TFtpCtrlSocket* Client(int index) const { return FClientList[size_t(index)].get(); }
    QFTP_TFtpCtrlSocket* FindClient(uint32_t id) const;
    void SendAnswer(QFTP_TFtpCtrlSocket* Client, std::string Answer);
    // Close once the last reply has gone out.
    void PostCloseRequest(QFTP_TFtpCtrlSocket* Client) { Post(FTPSRV_CLOSE_REQUEST, Client->FID); }
    static double GetFileDirDate(const std::string& FileName);
    // Asks the router mapper, when there is one, to forward the port; never waits.
    void QLFPMPNAT_RequestPort(int iPortReq, bool bListener);
    const std::vector<std::string>& ServerIP() const { return FServerIP; }
    int ServSocketCount() const { return int(FServSocketList.size()); }
    QFTP_TWSocket* ServSocket(int i) const { return FServSocketList[size_t(i)].get(); }
    uint32_t ClientNum() const { return FClientNum; }
    const std::array<QFTP_TFtpSrvCommandTableItem, kMaxCommands>& CmdTable() const { return FCmdTable; }
    int LastCmd() const { return FLastCmd; }

    void HandleMessage(const platform::Message& msg) override;

    // Trace output; cheap when nobody listens.
    bool Tracing() const { return bool(FOnDebug); }
    void Trace(const std::string& sMsg);

    // The 522 of a data connection whose TLS failed or was refused; empty when it was not.
    std::string DataTlsAnswer(QFTP_TFtpCtrlSocket* Client);

    // The speed timer's work, reachable directly so a test needs no clock.
    void SpeedTimerTick();

protected:
    // --- command handlers
    void CommandUSER(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandPASS(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandREIN(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandQUIT(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandNOOP(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandSYST(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandHELP(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandFEAT(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandCLNT(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandMODE(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandSTRU(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandTYPE(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandSMNT(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandSTOU(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandALLO(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandSTAT(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandSITE(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandCWD(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandCDUP(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandPWD(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandMKD(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandRMD(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandDELE(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandRNFR(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandRNTO(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandSIZE(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandMDTM(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandPORT(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandPASV(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandREST(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandRETR(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandSTOR(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandAPPE(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandABOR(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandLIST(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandNLST(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandEPSV(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandEPRT(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandOPTS(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandLANG(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandMFMT(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandAUTH(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandPBSZ(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandPROT(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandCCC(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    // FTPS on data connections (qftp_ftpsrv_tls.cpp). A session that must protect its
    // data gets 521 at a transfer command before PROT P.
    bool DataProtectionRefused(QFTP_TFtpCtrlSocket* Client, std::string& Answer);
    void StartDataTls(QFTP_TFtpCtrlSocket* Client);
    std::unique_ptr<QFTP_TWSocket> SetUpImplicitListener(const std::string& Addr);
    bool IsImplicitListener(const QFTP_TCustomWSocket* s) const;
    bool BeginImplicitTls(QFTP_TFtpCtrlSocket* Client);
    void CommandMLSD(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandMLST(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    // OPTS's options (RFC 2389): each answers its own arguments.
    void OptsUtf8(QFTP_TFtpCtrlSocket* Client, const std::vector<std::string>& words, std::string& Answer);
    void OptsMlst(QFTP_TFtpCtrlSocket* Client, const std::vector<std::string>& words, std::string& Answer);
    void OptsHash(QFTP_TFtpCtrlSocket* Client, const std::vector<std::string>& words, std::string& Answer);
    // HASH and RANG (qftp_ftpsrv_hash.cpp); the digest is computed on the hash threads.
    void CommandHASH(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void CommandRANG(QFTP_TFtpCtrlSocket*, std::string&, std::string&, std::string&);
    void HashDone(QFTP_TFtpCtrlSocket* Client);
    QFTP_THashPool* Hashers();
    void SiteUtime(QFTP_TFtpCtrlSocket* Client, const std::string& Params, std::string& Answer);
    // The setting form of MDTM, also MFMT's and SITE UTIME's: false with Answer set.
    bool SetModifyTime(QFTP_TFtpCtrlSocket* Client, const std::string& stamp, const std::string& file,
                       std::string& Answer);
    // The passive listener of PASV and EPSV: its port, or -1 with Answer set.
    int OpenPassive(QFTP_TFtpCtrlSocket* Client, std::string& Answer);
    // The active target of PORT and EPRT, under the FXP rules; false with Answer set.
    bool SetActiveTarget(QFTP_TFtpCtrlSocket* Client, const std::string& addr, int port, const char* command,
                         std::string& Answer);
    // After EPSV ALL only EPSV may set up data connections (RFC 2428).
    bool RefusedAfterEpsvAll(QFTP_TFtpCtrlSocket* Client, std::string& Answer);
    void CommandListing(QFTP_TFtpCtrlSocket* Client, std::string& Params, std::string& Answer, QFTP_TListFormat format);
    void StartUpload(QFTP_TFtpCtrlSocket* Client, const std::string& Params, std::string& Answer, bool appe);
    // Data-socket handlers.
    void ClientPassiveSessionAvailable(QFTP_TFtpCtrlSocket* Client);
    void ConnectActive(QFTP_TFtpCtrlSocket* Client, bool upload);
    void StartDataTransfer(QFTP_TFtpCtrlSocket* Client);
    void ClientRetrSessionConnected(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void ClientRetrSessionConnectError(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void ClientRetrDataSent(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void ClientRetrSessionClosed(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void ClientStorSessionConnected(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void ClientStorDataAvailable(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void ClientStorSessionClosed(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void SendNextDataChunk(QFTP_TFtpCtrlSocket* Client);
    void EndOfData(QFTP_TFtpCtrlSocket* Client);  // the close follows from the loop
    void SendBatch(QFTP_TFtpCtrlSocket* Client);
    void OpenUploadTarget(QFTP_TFtpCtrlSocket* Client);
    void UploadDiskFailed(QFTP_TFtpCtrlSocket* Client);  // and the upload is stopped
    void MarkDiskFailed(QFTP_TFtpCtrlSocket* Client);
    // Transfers on the pump threads (qftp_ftpsrv_pump.cpp).
    QFTP_TPumpPool* Pumps();
    bool LendDownload(QFTP_TFtpCtrlSocket* Client);
    bool LendUpload(QFTP_TFtpCtrlSocket* Client);
    void StartPump(QFTP_TFtpCtrlSocket* Client, int64_t limit);
    int64_t UploadAllowance(QFTP_TFtpCtrlSocket* Client);
    void PumpNews(QFTP_TFtpCtrlSocket* Client);
    int64_t CountPumped(QFTP_TFtpCtrlSocket* Client, int64_t n, bool evenIfAborting);
    void EndPumped(QFTP_TFtpCtrlSocket* Client, const QFTP_TPumpJob::News& news);
    void CutPumpedUpload(QFTP_TFtpCtrlSocket* Client);
    void ContinueUpload(QFTP_TFtpCtrlSocket* Client);
    // Takes the transfer back from its pump, the hooks seeing what it moved; no-op when none holds it.
    void ReclaimPump(QFTP_TFtpCtrlSocket* Client);
    // The same, and the transfer goes on from the loop.
    void ReturnToLoop(QFTP_TFtpCtrlSocket* Client);
    static constexpr long kBatchBytes = 16L << 20;  // sent per notice, at most
    static constexpr int32_t kLoopbackSndBufBytes = 256 * 1024;
    // Smaller transfers fit the socket as they are: no tuning calls for them.
    static constexpr int64_t kBatchTuneMinBytes = 256 * 1024;
    void SizeChunk(QFTP_TFtpCtrlSocket* Client, bool sending);
    // The host's path mapping: a client's name to a physical path, and back.
    std::string ResolvePath(QFTP_TFtpCtrlSocket* Client, const std::string& name, bool* linkError);
    std::string ShownPath(QFTP_TFtpCtrlSocket* Client, const std::string& path);
    bool Validate(const QFTP_TValidateEvent& hook, QFTP_TFtpCtrlSocket* Client, std::string& path, bool allowed);

    // --- hook raisers (each traces its arguments)
    void TriggerClientCommand(QFTP_TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                              std::string& Answer);
    void TriggerSendAnswer(QFTP_TFtpCtrlSocket* Client, std::string& Answer);
    void TriggerCheckAccount(QFTP_TFtpCtrlSocket* Client, bool& Allowed);
    void TriggerAuthenticate(QFTP_TFtpCtrlSocket* Client, const std::string& UserName, const std::string& Password,
                             int32_t& Result);
    void TriggerClientConnect(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void TriggerClientDisconnect(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void TriggerLogged(QFTP_TFtpCtrlSocket* Client);
    void TriggerClientQuit(QFTP_TFtpCtrlSocket* Client);
    void TriggerCmdSTAT(QFTP_TFtpCtrlSocket* Client, std::string& Answer);
    void RaiseNotice(const TQFTP_QLFEventError& notice, const std::string& sMsg);

private:
    void AddCommand(const std::string& KeyWord, QFTP_TFtpSrvCommandProc Proc, bool NeedsLogin,
                    QFTP_TFtpCmdType CmdType);
    void BuildCommandTable();
    std::unique_ptr<QFTP_TWSocket> SetUpListener(const std::string& Addr);
    void ServSocketStateChange(QFTP_TCustomWSocket* Sender, QFTP_TSocketState OldState, QFTP_TSocketState NewState);
    void ServSocketSessionAvailable(QFTP_TCustomWSocket* Sender, uint16_t Error);
    void ClientDNSLookUpDone(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void ClientCommand(QFTP_TFtpCtrlSocket* Client, const char* CmdBuf, int CmdLen);
    void ClientSessionClosed(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void ClientDataSent(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void CountBytes(QFTP_TFtpCtrlSocket* Client, bool dataSocket, bool received, int64_t Count);
    void HandleClientClosed(QFTP_TFtpCtrlSocket* Client);
    // At the open-file limit: new clients get a 421, sessions keep their data connections.
    bool AcceptOutOfDescriptors(QFTP_TCustomWSocket* Listener, int& fd);
    void TurnAway(QFTP_TCustomWSocket* Listener, int fd);
    void PauseAccepting();
    void ResumeAccepting();
    void NoteOverload();

    bool FDestroying = false;
    platform::EventLoop::TimerId FSpeedTimer = 0;
    platform::SpareDescriptor FSpare;
    platform::EventLoop::TimerId FAcceptPause = 0;
    int FTurnedAway = 0;          // since the last overload notice
    static constexpr long kReservedDescriptors = 16;
    int FDescriptorCeiling = INT_MAX;  // new clients are turned away on descriptors from here up
    int64_t FOverloadNotedAt = 0;  // monotonic ms; 0: never
    std::vector<std::unique_ptr<QFTP_TWSocket>> FServSocketList;
    std::vector<std::unique_ptr<QFTP_TWSocket>> FImplicitSockets;
    std::vector<std::string> FServerIP;
    uint32_t FClientNum = 0;
    int FPASV_NextPort = 0;  // where the next passive port search starts
    std::array<QFTP_TFtpSrvCommandTableItem, kMaxCommands> FCmdTable;
    int FLastCmd = 0;
    std::unique_ptr<QFTP_TPumpPool> FPumps;  // outlives the connections, whose jobs it may hold
    std::unique_ptr<QFTP_THashPool> FHashers;  // the same
    std::vector<std::unique_ptr<QFTP_TFtpCtrlSocket>> FClientList;
    std::unordered_map<uint32_t, QFTP_TFtpCtrlSocket*> FClientById;
};
