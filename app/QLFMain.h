// The engine's host: builds the FTP server from the settings and answers its
// hooks. Accounts, logging and events arrive in their own units; until then
// every login is refused.
#pragma once

#include <memory>
#include <string>

#include "config/QLFTypesSettings.h"
#include "ftp/qftp_ftpsrv.h"
#include "platform/event_loop.h"

class TFQLFMain {
public:
    static constexpr const char* kFtpVersion = "Quillfort FTP Server 2014";

    TFQLFMain(platform::EventLoop& loop, TFQLFDM_SettingsAndFiles& dm);
    // Applies a "-p:" port: a number is used and stored, anything else keeps the stored port.
    void ApplyPortParam(const std::string& text);
    // False when no listener could be set up.
    bool GoOnline();
    void Shutdown();
    QFTP_TFtpServer& Server() { return *FtpServer; }

private:
    void ClientConnect(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void ClientQuit(QFTP_TFtpCtrlSocket* Client);

    platform::EventLoop& Loop;
    TFQLFDM_SettingsAndFiles& DM;
    std::unique_ptr<QFTP_TFtpServer> FtpServer;
};
