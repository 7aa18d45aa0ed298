#include "app/QLFMain.h"

#include <cstdlib>

TFQLFMain::TFQLFMain(platform::EventLoop& loop, TFQLFDM_SettingsAndFiles& dm)
    : Loop(loop), DM(dm), FtpServer(std::make_unique<QFTP_TFtpServer>(loop)) {
    QFTP_TFtpServer& s = *FtpServer;
    s.FFtpVersion = kFtpVersion;
    s.FOnClientConnect = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c, uint16_t e) { ClientConnect(c, e); };
    s.FOnClientQuit = [this](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket* c) { ClientQuit(c); };
    // Until accounts exist no name and password pair matches.
    s.FOnAuthenticate = [](QFTP_TFtpServer*, QFTP_TFtpCtrlSocket*, const std::string&, const std::string&,
                           int32_t& result) { result = QLF_AuthNoAccountMatch; };
}

void TFQLFMain::ApplyPortParam(const std::string& text) {
    char* end = nullptr;
    long port = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && end && *end == '\0' && port > 0 && port <= 65535)
        DM.QLFSettings().SetSystemControlPort(int32_t(port));
}

bool TFQLFMain::GoOnline() {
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
    return s.Active();
}

void TFQLFMain::ClientConnect(QFTP_TFtpCtrlSocket* Client, uint16_t) {
    Client->QLF_LoginAttempts = 1;
    Client->RcvSize_Dflt = DM.QLFSettings().AdvancedRecvBuffer();
    FtpServer->SendAnswer(Client, "220 " + DM.QLFSettings().SystemServerName());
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
