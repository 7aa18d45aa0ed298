#include "app/QLFMain.h"

TFQLFMain::TFQLFMain(platform::EventLoop& loop, const std::string& port)
    : Loop(loop), FtpServer(std::make_unique<QFTP_TFtpServer>(loop)) {
    QFTP_TFtpServer& s = *FtpServer;
    s.FFtpVersion = kFtpVersion;
    s.FPort = port;
    s.FAddrList = {"0.0.0.0"};
    s.FOnClientConnect = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, uint16_t e) { ClientConnect(c, e); };
    s.FOnClientQuit = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c) { ClientQuit(c); };
    // Until accounts exist no name and password pair matches.
    s.FOnAuthenticate = [](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket*, const std::string&, const std::string&,
                           int32_t& result) { result = QLF_AuthNoAccountMatch; };
}

bool TFQLFMain::GoOnline() {
    FtpServer->Start();
    return FtpServer->Active();
}

void TFQLFMain::ClientConnect(QFTP_TFtpCtrlSocket* Client, uint16_t) {
    Client->QLF_LoginAttempts = 1;
    FtpServer->SendAnswer(Client, std::string("220 ") + kServerName);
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
