/*
 * Runs the FTP server engine on one event loop: listeners accept control connections, and each
 * accepted connection is owned by FClientList and looked up by its numeric id in FClientById.
 * Socket callbacks never destroy a connection directly; they post a message carrying the id, and
 * HandleMessage resolves the id again so a message for a connection that is already gone does
 * nothing. A one-second repeating timer refills each connection's speed budgets and restarts data
 * transfers that stalled on them. When the process runs out of file descriptors, new clients get a
 * 421 reply and accepting pauses for a moment, while existing sessions keep working.
 */
#include "ftp/qftp_ftpsrv.h"

#include <algorithm>
#include <climits>

#include "platform/file_io.h"
#include "platform/socket_api.h"
#include "platform/system.h"

QFTP_TFtpServer::QFTP_TFtpServer(platform::EventLoop& loop) : Endpoint(loop) {
    // The table must be filled before any command can be dispatched.
    BuildCommandTable();
    // Repeats every 1000 ms, so the budgets refilled by SpeedTimerTick are per-second amounts.
    FSpeedTimer = Loop().SetTimer(1000, true, [this] { SpeedTimerTick(); });
}

QFTP_TFtpServer::~QFTP_TFtpServer() {
    // Set first so ServSocketStateChange stays silent when the listeners below close during
    // destruction.
    FDestroying = true;
    Loop().KillTimer(FSpeedTimer);
    if (FAcceptPause) Loop().KillTimer(FAcceptPause);
    for (auto& s : FServSocketList) {
        if (!s) continue;
        // Cleared so that destroying a listener cannot call back into a server that is being torn
        // down.
        s->OnChangeState = nullptr;
        s->OnSessionAvailable = nullptr;
    }
    FServSocketList.clear();
    // Connections are owned: their sockets close silently as they are destroyed.
    for (auto& c : FClientList) {
        // Without this, each destroyed connection would post FTPSRV_CLIENT_CLOSED for a server
        // that no longer exists.
        c->OnSessionClosed = nullptr;
        c->FDataSocket->OnSessionClosed = nullptr;
    }
    FClientList.clear();
    FClientById.clear();
}

void QFTP_TFtpServer::AddCommand(const std::string& KeyWord, QFTP_TFtpSrvCommandProc Proc, bool NeedsLogin,
                                 QFTP_TFtpCmdType CmdType) {
    // The table has exactly kMaxCommands (57) rows, so adding a row to BuildCommandTable also
    // means raising kMaxCommands, or construction throws.
    if (FLastCmd >= kMaxCommands) throw QFTP_FtpServerException("Too many commands");
    // Entries fill in table order, and FLastCmd ends as the number of rows in use.
    FCmdTable[size_t(FLastCmd++)] = QFTP_TFtpSrvCommandTableItem{KeyWord, Proc, NeedsLogin, CmdType};
}

void QFTP_TFtpServer::BuildCommandTable() {
    using S = QFTP_TFtpServer;
    struct Row {
        const char* kw;
        QFTP_TFtpSrvCommandProc proc;
        bool login;
        QFTP_TFtpCmdType type;
    };
    const Row rows[] = {
        {"USER", &S::CommandUSER, false, QFTP_ftpcUSER}, {"PASS", &S::CommandPASS, false, QFTP_ftpcPASS},
        {"TYPE", &S::CommandTYPE, true, QFTP_ftpcTYPE},  {"LIST", &S::CommandLIST, true, QFTP_ftpcLIST},
        {"NLST", &S::CommandNLST, true, QFTP_ftpcNLST},            {"CWD", &S::CommandCWD, true, QFTP_ftpcCWD},
        {"CDUP", &S::CommandCDUP, true, QFTP_ftpcCDUP},            {"PWD", &S::CommandPWD, true, QFTP_ftpcPWD},
        {"PORT", &S::CommandPORT, true, QFTP_ftpcPORT},            {"STOR", &S::CommandSTOR, true, QFTP_ftpcSTOR},
        {"APPE", &S::CommandAPPE, true, QFTP_ftpcAPPE},            {"RETR", &S::CommandRETR, true, QFTP_ftpcRETR},
        {"SYST", &S::CommandSYST, false, QFTP_ftpcSYST}, {"DELE", &S::CommandDELE, true, QFTP_ftpcDELE},
        {"SIZE", &S::CommandSIZE, true, QFTP_ftpcSIZE},            {"REST", &S::CommandREST, true, QFTP_ftpcREST},
        {"RNFR", &S::CommandRNFR, true, QFTP_ftpcRNFR},            {"RNTO", &S::CommandRNTO, true, QFTP_ftpcRNTO},
        {"MKD", &S::CommandMKD, true, QFTP_ftpcMKD},              {"RMD", &S::CommandRMD, true, QFTP_ftpcRMD},
        {"ABOR", &S::CommandABOR, true, QFTP_ftpcABOR},            {"PASV", &S::CommandPASV, true, QFTP_ftpcPASV},
        {"P@SW", &S::CommandPASV, true, QFTP_ftpcPASV},            {"NOOP", &S::CommandNOOP, false, QFTP_ftpcNOOP},
        {"HELP", &S::CommandHELP, true, QFTP_ftpcHELP},  {"STAT", &S::CommandSTAT, true, QFTP_ftpcSTAT},
        {"QUIT", &S::CommandQUIT, false, QFTP_ftpcQUIT}, {"MDTM", &S::CommandMDTM, true, QFTP_ftpcMDTM},
        {"STOU", &S::CommandSTOU, true, QFTP_ftpcSTOU},  {"STRU", &S::CommandSTRU, true, QFTP_ftpcSTRU},
        {"SMNT", &S::CommandSMNT, true, QFTP_ftpcSMNT},  {"XCUP", &S::CommandCDUP, true, QFTP_ftpcCDUP},
        {"XPWD", &S::CommandPWD, true, QFTP_ftpcPWD},             {"XCWD", &S::CommandCWD, true, QFTP_ftpcCWD},
        {"XMKD", &S::CommandMKD, true, QFTP_ftpcMKD},             {"XRMD", &S::CommandRMD, true, QFTP_ftpcRMD},
        {"XDEL", &S::CommandDELE, true, QFTP_ftpcDELE},            {"ACCT", &S::CommandSMNT, true, QFTP_ftpcSMNT},
        {"ALLO", &S::CommandALLO, true, QFTP_ftpcALLO},  {"REIN", &S::CommandREIN, true, QFTP_ftpcREIN},
        {"SITE", &S::CommandSITE, true, QFTP_ftpcSITE},  {"MODE", &S::CommandMODE, true, QFTP_ftpcMODE},
        {"CLNT", &S::CommandCLNT, true, QFTP_ftpcCLNT},  {"FEAT", &S::CommandFEAT, true, QFTP_ftpcFEAT},
        // Beyond the design; OPTS and LANG come before USER from some clients (lftp).
        {"EPSV", &S::CommandEPSV, true, QFTP_ftpcEPSV},  {"EPRT", &S::CommandEPRT, true, QFTP_ftpcEPRT},
        {"OPTS", &S::CommandOPTS, false, QFTP_ftpcOPTS}, {"LANG", &S::CommandLANG, false, QFTP_ftpcLANG},
        {"MFMT", &S::CommandMFMT, true, QFTP_ftpcMFMT},
        // FTPS: the security exchange comes before the login, PBSZ and PROT before or after.
        {"AUTH", &S::CommandAUTH, false, QFTP_ftpcAUTH}, {"PBSZ", &S::CommandPBSZ, false, QFTP_ftpcPBSZ},
        {"PROT", &S::CommandPROT, false, QFTP_ftpcPROT}, {"CCC", &S::CommandCCC, false, QFTP_ftpcCCC},
        {"MLSD", &S::CommandMLSD, true, QFTP_ftpcMLSD},  {"MLST", &S::CommandMLST, true, QFTP_ftpcMLST},
        {"HASH", &S::CommandHASH, true, QFTP_ftpcHASH},  {"RANG", &S::CommandRANG, true, QFTP_ftpcRANG},
    };
    // Aliases such as XPWD or ACCT reuse another command's handler and type, so the dispatcher
    // treats them the same way.
    for (const Row& r : rows) AddCommand(r.kw, r.proc, r.login, r.type);
}

// --- listeners ---------------------------------------------------------------

bool QFTP_TFtpServer::Active() const {
    // True as soon as any one listener is listening; a listener that is still opening or is closed
    // does not count.
    return std::any_of(FServSocketList.begin(), FServSocketList.end(),
                       [](const auto& s) { return s && s->State() == QFTP_wsListening; });
}

std::unique_ptr<QFTP_TWSocket> QFTP_TFtpServer::SetUpListener(const std::string& Addr) {
    auto sock = std::make_unique<QFTP_TWSocket>(Loop());
    // The suffix is the listener's future index in FServSocketList, for example ServerWSocket0 for
    // the first listener.
    sock->Name = "ServerWSocket" + std::to_string(FServSocketList.size());
    try {
        sock->SetPort(FPort);
        sock->SetAddr(Addr);
        sock->SetLocalAddr(Addr);
        sock->OnSessionAvailable = [this](QFTP_TCustomWSocket* s, uint16_t e) { ServSocketSessionAvailable(s, e); };
        sock->OnChangeState = [this](QFTP_TCustomWSocket* s, QFTP_TSocketState o, QFTP_TSocketState n) {
            ServSocketStateChange(s, o, n);
        };
        sock->Listen(kListenBacklog);
        // Runs only after Listen succeeded. atoi turns a non-numeric FPort into 0.
        QLFPMPNAT_RequestPort(std::atoi(FPort.c_str()), true);
    } catch (const std::exception& e) {
        Trace("TQFTPFtpServer.Start()::" + Addr + " : " + e.what());
        // Detached before the socket is destroyed on return, so a listener that failed never
        // raises OnStop.
        sock->OnChangeState = nullptr;
        return nullptr;
    }
    return sock;
}

void QFTP_TFtpServer::Start() {
    // A server that is already listening on any address is left as it is.
    if (Active()) return;
    // Clears listeners that were left over but are not listening before the new ones are built.
    Stop();
    const long limit = platform::OpenFilesLimit();
    // Example: a limit of 1024 gives a ceiling of 1008, so accepted descriptors 1008 and up are
    // turned away. An unknown limit (negative) means no ceiling, and a limit below 16 gives 0,
    // which turns every client away.
    FDescriptorCeiling = limit < 0 || limit - kReservedDescriptors > INT_MAX ? INT_MAX
                                                                         : int(std::max(0L, limit - kReservedDescriptors));
    FServerIP.clear();
    for (const std::string& addr : FAddrList) {
        auto sock = SetUpListener(addr);
        if (!sock) continue;
        // FServerIP lists only the addresses that actually opened a listener, in the same order as
        // FServSocketList.
        FServerIP.push_back(addr);
        FServSocketList.push_back(std::move(sock));
    }
    // Implicit FTPS listeners need both a TLS context and a non-zero port.
    if (FTls && FImplicitPort != 0)
        for (const std::string& addr : FAddrList)
            if (auto sock = SetUpImplicitListener(addr)) FImplicitSockets.push_back(std::move(sock));
}

// Like one pass of Start's loop, but FAddrList is left unchanged; returns false when the listener
// could not be opened.
bool QFTP_TFtpServer::NewServSocket(const std::string& Addr) {
    auto sock = SetUpListener(Addr);
    if (!sock) return false;
    FServerIP.push_back(Addr);
    FServSocketList.push_back(std::move(sock));
    return true;
}

void QFTP_TFtpServer::Stop() {
    // The router mapping is released only when listeners exist, and before they close.
    if (FQLFNATPMP && !FServSocketList.empty()) FQLFNATPMP->ReleaseTcpPort(std::atoi(FPort.c_str()));
    if (FQLFNATPMP && !FImplicitSockets.empty()) FQLFNATPMP->ReleaseTcpPort(FImplicitPort);
    for (auto& s : FImplicitSockets) {
        s->OnSessionAvailable = nullptr;
        s->Close();
    }
    FImplicitSockets.clear();
    while (!FServSocketList.empty()) {
        // The socket is taken out of the list before Close, so the state handler that Close
        // triggers sees the list without it.
        std::unique_ptr<QFTP_TWSocket> s = std::move(FServSocketList.back());
        FServSocketList.pop_back();
        if (!s) continue;
        s->OnSessionAvailable = nullptr;
        s->Close();  // raises OnStop through the state handler
        // Detached only after Close, so the OnStop raised by closing still reaches the host.
        s->OnChangeState = nullptr;
    }
}

void QFTP_TFtpServer::ReleaseServSocket(const std::string& IP) {
    // Walks backwards so that erasing an entry does not skip the next one; every listener with
    // this address is removed.
    for (size_t i = FServSocketList.size(); i-- > 0;) {
        auto& s = FServSocketList[i];
        if (!s || s->Addr() != IP) continue;
        s->OnSessionAvailable = nullptr;
        s->Close();
        s->OnChangeState = nullptr;
        FServSocketList.erase(FServSocketList.begin() + long(i));
    }
    FServerIP.erase(std::remove(FServerIP.begin(), FServerIP.end(), IP), FServerIP.end());
}

void QFTP_TFtpServer::ServSocketStateChange(QFTP_TCustomWSocket*, QFTP_TSocketState, QFTP_TSocketState NewState) {
    if (FDestroying) return;
    // Fires once per listener that changes state, so a server with several addresses raises
    // OnStart and OnStop several times.
    if (NewState == QFTP_wsListening && FOnStart) FOnStart(this);
    if (NewState == QFTP_wsClosed && FOnStop) FOnStop(this);
}

void QFTP_TFtpServer::QLFPMPNAT_RequestPort(int iPortReq, bool bListener) {
    // Exceptions from the mapper go to FQLFOnException instead of out of this call.
    if (!FQLFNATPMP) return;  // no router mapping configured
    try {
        FQLFNATPMP->RequestTcpPort(iPortReq, bListener);
    } catch (const std::exception& e) {
        if (FQLFOnException) FQLFOnException(this, e);
    }
}

double QFTP_TFtpServer::GetFileDirDate(const std::string& FileName) { return platform::FileModifiedUtc(FileName); }

// --- connections -------------------------------------------------------------

QFTP_TFtpCtrlSocket* QFTP_TFtpServer::FindClient(uint32_t id) const {
    // Returns null for an id that was never issued or has already been removed by
    // HandleClientClosed.
    auto it = FClientById.find(id);
    return it == FClientById.end() ? nullptr : it->second;
}

void QFTP_TFtpServer::ServSocketSessionAvailable(QFTP_TCustomWSocket* Sender, uint16_t) {
    int fd = Sender->Accept();
    if (fd == platform::kInvalidSocket) {
        // Only an out-of-descriptors failure is handled: the spare descriptor makes room to accept
        // the client just to send it the 421. Any other accept error is dropped.
        if (AcceptOutOfDescriptors(Sender, fd) && fd != platform::kInvalidSocket) TurnAway(Sender, fd);
        return;
    }
    // Descriptors are handed out lowest first: one this high means the last few
    // are all that is left, and those stay for the sessions' files and data.
    if (fd >= FDescriptorCeiling) return TurnAway(Sender, fd);
    // Replies go out at once: a reply held back for the acknowledgement of the
    // previous one (150, then 226) would wait for the peer's delayed ACK.
    platform::SockSetNoDelay(fd);
    auto owned = std::make_unique<QFTP_TFtpCtrlSocket>(Loop());
    QFTP_TFtpCtrlSocket* client = owned.get();
    client->OnDebug = [this](const std::string& m) { Trace(m); };
    try {
        // If Dup throws, the accepted descriptor is not yet owned by any socket, so it is closed
        // here before the exception is rethrown.
        client->Dup(fd);
    } catch (...) {
        platform::SockClose(fd);
        throw;
    }
    FClientList.push_back(std::move(owned));
    // Ids start at 1 and only grow, so a stale posted id does not match a newer connection.
    ++FClientNum;
    client->Name = "ClientWSocket" + std::to_string(FClientNum);
    client->FDataSocket->Name = "DataWSocket" + std::to_string(FClientNum);
    // Data connections let the system size their buffers to the traffic; see SendFileBatch.
    client->FDataSocket->SockSndBufBytes = client->FDataSocket->SockRcvBufBytes = 0;
    client->FID = FClientNum;
    FClientById[client->FID] = client;
    client->OnCommand = [this](QFTP_TFtpCtrlSocket* c, const char* b, int n) { ClientCommand(c, b, n); };
    client->IpConnectedTo = client->LocalIP();
    // These lambdas capture the raw pointer; it stays valid because FClientList owns the
    // connection until HandleClientClosed removes it.
    client->OnSessionClosed = [this, client](QFTP_TCustomWSocket*, uint16_t e) { ClientSessionClosed(client, e); };
    client->OnDataSent = [this, client](QFTP_TCustomWSocket*, uint16_t e) { ClientDataSent(client, e); };
    client->OnReceiveData = [this, client](QFTP_TCustomWSocket*, int64_t n) { CountBytes(client, false, true, n); };
    client->OnSendData = [this, client](QFTP_TCustomWSocket*, int64_t n) { CountBytes(client, false, false, n); };
    client->FDataSocket->OnReceiveData = [this, client](QFTP_TCustomWSocket*, int64_t n) {
        CountBytes(client, true, true, n);
    };
    client->FDataSocket->OnSendData = [this, client](QFTP_TCustomWSocket*, int64_t n) {
        CountBytes(client, true, false, n);
    };
    client->OnDNSLookUpDone = [this, client](QFTP_TCustomWSocket*, uint16_t e) { ClientDNSLookUpDone(client, e); };
    // Implicit FTPS: the greeting waits for the handshake.
    if (IsImplicitListener(Sender) && !BeginImplicitTls(client)) {
        client->Close();
        return;
    }
    if (FResolveIPAdress)
        client->ReverseDnsLookup(client->GetPeerAddr());
    else
        ClientDNSLookUpDone(client, 0);
}

void QFTP_TFtpServer::ClientDNSLookUpDone(QFTP_TFtpCtrlSocket* Client, uint16_t Error) {
    try {
        // HostName is left empty when resolving is off or the lookup failed.
        Client->HostName = FResolveIPAdress && Error == 0 ? Client->DnsResult() : "";
        // The id is saved first because the connect hook may close or remove the client.
        const uint32_t id = Client->FID;
        TriggerClientConnect(Client, Error);
        // Continues only if the hook left the connection registered and connected; otherwise the
        // greeting and reading never start.
        if (FindClient(id) != Client || Client->State() != QFTP_wsConnected) return;
        Client->StartConnection();
        // Reading begins only after StartConnection, so no command arrives before the session has
        // started.
        Client->socketMode = sockReadWrite;
        Client->ApplySocketMode();
    } catch (...) {
    }
}

void QFTP_TFtpServer::ClientSessionClosed(QFTP_TFtpCtrlSocket* Client, uint16_t) {
    // Removal is deferred to HandleMessage, because destroying the socket inside its own close
    // callback would pull it out from under that callback.
    Post(FTPSRV_CLIENT_CLOSED, Client->FID);
}

void QFTP_TFtpServer::ClientDataSent(QFTP_TFtpCtrlSocket* Client, uint16_t) {
    // Acts only on a close that HandleMessage deferred because replies were still queued.
    if (!Client->FCloseRequest) return;
    Client->FCloseRequest = false;
    // Posts again rather than closing here; by the time HandleMessage runs, AllSent reports the
    // queue empty.
    Post(FTPSRV_CLOSE_REQUEST, Client->FID);
}

void QFTP_TFtpServer::HandleClientClosed(QFTP_TFtpCtrlSocket* Client) {
    std::unique_ptr<QFTP_TFtpCtrlSocket> owned;
    try {
        // Any transfer still held by a pump is taken back first, so the byte counters are complete
        // before the host hears of the end.
        ReclaimPump(Client);  // the counters are whole before the host hears of the end
        // Gives the data hooks a WSAENOTCONN close, so a transfer that was in progress gets ended.
        if (Client->DataSessionActive && Client->FDataSocket->OnSessionClosed)
            Client->FDataSocket->OnSessionClosed(Client->FDataSocket.get(), platform::WSAENOTCONN);
    } catch (...) {
    }
    auto it = std::find_if(FClientList.begin(), FClientList.end(), [&](const auto& c) { return c.get() == Client; });
    if (it != FClientList.end()) {
        // Moved out of the list so the object stays alive through the disconnect hook below.
        owned = std::move(*it);
        FClientList.erase(it);
    }
    // Erased before the hook runs, so FindClient from inside the hook already returns null for
    // this id.
    FClientById.erase(Client->FID);
    try {
        TriggerClientDisconnect(Client, 0);
    } catch (...) {
    }
    // owned goes out of scope here: the connection is destroyed whatever happened above
}

void QFTP_TFtpServer::HandleMessage(const platform::Message& msg) {
    // wParam carries the connection's FID, not its index in FClientList.
    QFTP_TFtpCtrlSocket* client = FindClient(uint32_t(msg.wParam));
    if (!client) return;  // gone meanwhile
    switch (msg.id) {
        case FTPSRV_CLOSE_REQUEST:
            // With replies still queued, the close waits for ClientDataSent to post it again.
            if (client->AllSent())
                client->Close();
            else
                client->FCloseRequest = true;
            break;
        case FTPSRV_CLIENT_CLOSED:
            HandleClientClosed(client);
            break;
        case FTPSRV_ABORT_TRANSFER:
            // A shutdown in both directions before the close, so the peer sees the data connection
            // end at once.
            client->FDataSocket->Shutdown(2);
            client->FDataSocket->Close();
            break;
        case FTPSRV_PUMP_NEWS:
            PumpNews(client);
            break;
        case FTPSRV_HASH_DONE:
            HashDone(client);
            break;
        case FTPSRV_CLOSE_DATA:
            // Only the connection of the transfer that ended: an ABOR and a PASV read
            // meanwhile may have put a new listener in its place.
            if (client->DataSent && client->FDataSocket->State() == QFTP_wsConnected) client->FDataSocket->Close();
            break;
        default:
            break;
    }
}

void QFTP_TFtpServer::DisconnectAll() {
    // Closing posts the removal, so the list stays intact during the walk.
    for (size_t i = 0; i < FClientList.size(); ++i) {
        QFTP_TFtpCtrlSocket* c = FClientList[i].get();
        // Marks the transfer as aborted before the data socket is closed, so the close counts as
        // an abort.
        c->SetAbortingTransfer(true);
        if (c->FDataSocket->State() != QFTP_wsClosed) c->FDataSocket->Close();
        c->Close();
    }
}

void QFTP_TFtpServer::Disconnect(int intt) {
    // Takes a position in FClientList, not an FID; an index that is out of range does nothing.
    if (intt < 0 || size_t(intt) >= FClientList.size()) return;
    FClientList[size_t(intt)]->Close();
}

// --- bytes and speed ---------------------------------------------------------

void QFTP_TFtpServer::CountBytes(QFTP_TFtpCtrlSocket* Client, bool dataSocket, bool received, int64_t Count) {
    GlobalBytes += double(Count);
    GlobalSpeed.Increase(Count);
    // XTransfer is reset on every SpeedTimerTick, so it holds the bytes since the last tick.
    Client->XTransfer += Count;
    Client->ZTransfer.Increase(Count);
    if (!dataSocket || !Client->MaxSpeedEnabled) return;
    int32_t& budget = received ? Client->FRemainToReceive : Client->FRemainToSend;
    // Clamped at zero. Example: a budget of 1000 after a 1500-byte read becomes 0, not -500. The
    // timer then restarts the transfer.
    budget = int32_t(std::max<int64_t>(0, budget - Count));
}

void QFTP_TFtpServer::SpeedTimerTick() {
    GlobalSpeed.ComputeSpeed();
    for (size_t i = 0; i < FClientList.size(); ++i) {
        QFTP_TFtpCtrlSocket* c = FClientList[i].get();
        c->ZTransfer.ComputeSpeed();
        c->XTransfer = 0;
        // Read before SetRcvSize below resets the size, so a transfer that had stalled is still
        // recognised.
        const bool wasStalled = c->RcvSize() == 0;
        if (c->MaxSpeedEnabled) {
            c->FRemainToReceive = c->MaxSpeedSnd;
            c->FRemainToSend = c->MaxSpeedRcv;
        } else {
            c->FRemainToReceive = c->RcvSize_Dflt;
            c->FRemainToSend = c->RcvSize_Dflt;
            c->SetRcvSize(c->RcvSize_Dflt);
        }
        QFTP_TWSocket* data = c->FDataSocket.get();
        if (c->Pumping()) {
            // A limit set meanwhile applies from now on: the loop paces the rest.
            if (c->MaxSpeedEnabled) ReturnToLoop(c);
            continue;
        }
        // Restarts the transfer only when its budget stalled it, its data socket must close, or it
        // has just been released from a stall with no limit; a transfer that is moving is left to
        // its own events.
        if (!(c->RcvSize() == 0 || data->MustClose() || (!c->MaxSpeedEnabled && wasStalled))) continue;
        try {
            // Calling the data socket's own handler resumes the transfer in the direction it is
            // already moving.
            if (data->socketMode == sockWrite && data->OnDataSent)
                data->OnDataSent(data, 0);
            else if (data->socketMode == sockRead && data->OnDataAvailable)
                data->OnDataAvailable(data, 0);
        } catch (const std::exception& e) {
            Trace(std::string("TQFTPFtpServer.SpeedTimer()::") + e.what());
        }
    }
}

// --- the open-file limit ----------------------------------------------------------

namespace {
constexpr unsigned kAcceptPauseMs = 1000;
constexpr int64_t kOverloadNoticeMs = 10000;
constexpr char kTurnedAway[] = "421 Too many open connections on this server, try again later.\r\n";
}  // namespace

bool QFTP_TFtpServer::AcceptOutOfDescriptors(QFTP_TCustomWSocket* Listener, int& fd) {
    // False for any error other than running out of descriptors, and the caller then drops that
    // accept.
    if (!QFTP_TCustomWSocket::OutOfDescriptors(Listener->LastError())) return false;
    fd = Listener->AcceptWithRoom(FSpare);
    // Even the spare descriptor could not get the client, so new accepts wait for the pause timer.
    if (fd == platform::kInvalidSocket) PauseAccepting();
    return true;
}

void QFTP_TFtpServer::TurnAway(QFTP_TCustomWSocket* Listener, int fd) {
    platform::SockSend(fd, kTurnedAway, sizeof kTurnedAway - 1, 0);  // best effort: never waited for
    platform::SockClose(fd);
    // Gets the spare descriptor back for the next time the limit is hit.
    FSpare.Restore();
    ++FTurnedAway;
    NoteOverload();
    // The connection after this one is handled on a later pass of the loop.
    Listener->ResumeAccepting();  // the next in the queue, on the next pass
}

void QFTP_TFtpServer::PauseAccepting() {
    // Only one pause timer runs at a time; further calls do nothing until it fires.
    if (FAcceptPause) return;
    NoteOverload();
    FAcceptPause = Loop().SetTimer(kAcceptPauseMs, false, [this] {
        // Reset before resuming, so a new overload can arm a fresh pause.
        FAcceptPause = 0;
        ResumeAccepting();
    });
}

void QFTP_TFtpServer::ResumeAccepting() {
    FSpare.Restore();
    for (auto& s : FServSocketList)
        if (s) s->ResumeAccepting();
    // Passive data listeners paused as well, so they are resumed together with the main listeners.
    for (auto& c : FClientList) c->FDataSocket->ResumeAccepting();
}

void QFTP_TFtpServer::NoteOverload() {
    const int64_t now = platform::EventLoop::NowMs();
    // At most one notice every 10 seconds; connections turned away in between add to the next
    // notice's count.
    if (FOverloadNotedAt != 0 && now - FOverloadNotedAt < kOverloadNoticeMs) return;
    FOverloadNotedAt = now;
    std::string text = "Open-file limit reached: " + std::to_string(FTurnedAway) + " new connection(s) turned away";
    if (!FSpare.Held()) text += ", accepting paused for a moment";
    RaiseNotice(FQLFOnError, text + ".");
    // Counted again from zero after each notice.
    FTurnedAway = 0;
}
