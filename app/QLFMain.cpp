#include "app/QLFMain.h"

#include <cstdio>
#include <cstdlib>

#include "monitor/QLFLoggingDebug.h"

namespace {
constexpr unsigned kRotateEveryMs = 60000;
}

TFQLFMain::TFQLFMain(platform::EventLoop& loop, TFQLFDM_SettingsAndFiles& dm, bool runningAsService)
    : Loop(loop),
      DM(dm),
      FConsoleLog(dm.QLFSettings().LogOptions_MaxNumLines()),
      FLogWatchErrors(dm.QLFSettings().LogOptions_MaxNumLines()),
      FLogging(std::make_unique<TQLFLogging>(dm.QLFSettings(), &FConsoleLog, &FLogWatchErrors, runningAsService)),
      FtpServer(std::make_unique<QFTP_TFtpServer>(loop)) {
    if (!runningAsService)  // the terminal is this instance's log window
        FConsoleLog.OnLine = [this](const TQLFConsoleLogLine& l) {
            std::fputs(l.FLogLineText.c_str(), stdout);
            std::fputc('\n', stdout);
            RequestFlush();
        };
    // Lines of one loop pass go to the file in one write.
    FLogging->FBuffered = true;
    FLogging->OnFlushWanted = [this] { RequestFlush(); };
    FLogging->FOnError = [this](TQLFLogging*, const std::string&) {
        // Stays off until the administrator turns it on again.
        DM.QLFSettings().SetLogOptions_LogFile_IsLoggingOn(false);
        Loop.KillTimer(FRotateTimer);
        FRotateTimer = 0;
    };
    QFTP_TFtpServer& s = *FtpServer;
    s.FFtpVersion = kFtpVersion;
    if (QLFTraceOn()) s.FOnDebug = [](QFTP_TFtpServer*, const std::string& m) { QLFTrace(m); };
    s.FOnClientConnect = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, uint16_t e) { ClientConnect(c, e); };
    s.FOnClientDisconnect = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, uint16_t) { ClientDisconnect(c); };
    s.FOnClientCommand = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, std::string& k, std::string& p,
                                std::string&) { ClientCommand(c, k, p); };
    s.FOnAnswerToClient = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, std::string& a) {
        QFLog_Perform(c, QLFLogAction_FTPClient_Protocol_FromServer, false, a);
    };
    s.FOnClientQuit = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c) { ClientQuit(c); };
    // Until accounts exist no name and password pair matches.
    s.FOnAuthenticate = [](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket*, const std::string&, const std::string&,
                           int32_t& result) { result = QLF_AuthNoAccountMatch; };
    s.FQLFOnErrorNoAccountMatch = [this](QFTP_TFtpServer*, const std::string& m) {
        QFLog_Perform(nullptr, QLFLogAction_ERROR_USER, false, m);
    };
}

void TFQLFMain::RequestFlush() {
    if (FFlushPosted) return;
    FFlushPosted = true;
    Loop.PostTaskFromThread([this] {
        FFlushPosted = false;
        FLogging->Flush();
        std::fflush(stdout);
    });
}

TFQLFMain::~TFQLFMain() {
    Loop.KillTimer(FRotateTimer);
    FtpServer.reset();  // its hooks point into this object
    if (FLogging->IsFileOpen()) FLogging->Stop();
}

TQLFLoggingFtpInfo TFQLFMain::MakeQLFLoggingFtpInfoFromClient(QFTP_TFtpCtrlSocket* c) {
    TQLFLoggingFtpInfo i;
    i.Pointer = c->Pointer;
    i.PeerAddr = c->GetPeerAddr();
    i.HostName = c->HostName;
    i.IpConnectedTo = c->IpConnectedTo;
    i.ConnectedDate = c->FConnectedSince;
    i.Logged = c->Logged;
    i.Login = c->Login;
    i.UserName = c->FUserName;
    i.Password = c->FPassWord;
    i.Directory = c->Directory();
    i.FilePath = c->FilePath;
    i.FileName = c->FileName;
    i.FromFileName = c->FromFileName;
    i.ToFileName = c->ToFileName;
    char id[16];
    std::snprintf(id, sizeof id, "[%.6u]", c->FID);
    i.ConnectionID = id;
    i.AccountName = c->FAccount.empty() ? i.PeerAddr : c->FAccount;
    return i;
}

void TFQLFMain::QFLog_Perform(QFTP_TFtpCtrlSocket* Client, int LogAction, bool bOnlyScreen, const std::string& text) {
    if (!Client) return FLogging->LogIt(nullptr, LogAction, bOnlyScreen, text);
    const TQLFLoggingFtpInfo info = MakeQLFLoggingFtpInfoFromClient(Client);
    FLogging->LogIt(&info, LogAction, bOnlyScreen, text);
}

void TFQLFMain::ApplyPortParam(const std::string& text) {
    char* end = nullptr;
    long port = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && end && *end == '\0' && port > 0 && port <= 65535)
        DM.QLFSettings().SetSystemControlPort(int32_t(port));
}

void TFQLFMain::StartFileLogging() {
    if (!DM.QLFSettings().LogOptions_LogFile_IsLoggingOn() || FLogging->IsFileOpen()) return;
    if (FLogging->Start() && FRotateTimer == 0)
        FRotateTimer = Loop.SetTimer(kRotateEveryMs, true, [this] { FLogging->Rotate(); });
}

bool TFQLFMain::GoOnline() {
    StartFileLogging();
    TQLFSettings& set = DM.QLFSettings();
    QFTP_TFtpServer& s = *FtpServer;
    s.FPort = std::to_string(set.SystemControlPort());
    s.FAddrList = set.MultiIP_IPsToBind().Items;
    s.FBlockFXP = set.AdvancedFXPBlock();
    s.FResolveIPAdress = set.OptionsResolveIPToHost();
    s.FPASV_PortLow = uint16_t(set.PassivePortRangeStart());
    s.FPASV_PortHigh = uint16_t(set.PassivePortRangeEnd());
    s.FMaxClients = set.SystemMaxNumberOfUsers();
    s.FDeleteToRecycleBin = set.Window_DeleteToRecycleBin();
    s.Start();
    for (const std::string& ip : s.ServerIP()) QFLog_Perform(nullptr, QLFLogAction_Server_IsStartedAndReady, false, ip);
    return s.Active();
}

void TFQLFMain::ClientConnect(QFTP_TFtpCtrlSocket* Client, uint16_t) {
    Client->QLF_LoginAttempts = 1;
    Client->RcvSize_Dflt = DM.QLFSettings().AdvancedRecvBuffer();
    QFLog_Perform(Client, QLFLogAction_FTPClient_IPConnected, false, "");
    FtpServer->SendAnswer(Client, "220 " + DM.QLFSettings().SystemServerName());
}

void TFQLFMain::ClientDisconnect(QFTP_TFtpCtrlSocket* Client) {
    QFLog_Perform(Client, QLFLogAction_FTPClient_Disconnected, false, "");
}

void TFQLFMain::ClientCommand(QFTP_TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params) {
    if (Keyword == "PASS")
        QFLog_Perform(Client, QLFLogAction_FTPClient_Protocol_FromClient_PASSWD, false, Params);
    else
        QFLog_Perform(Client, QLFLogAction_FTPClient_Protocol_FromClient, false,
                      Params.empty() ? Keyword : Keyword + " " + Params);
}

void TFQLFMain::ClientQuit(QFTP_TFtpCtrlSocket* Client) {
    FtpServer->SendAnswer(Client, "221 Goodbye.");
    if (Client->FDataSocket->State() != QFTP_wsClosed) Client->FDataSocket->Close();
    Client->Close();
}

void TFQLFMain::Shutdown() {
    FtpServer->Stop();
    FtpServer->DisconnectAll();
}
