// The engine's host for now: wires the server's hooks to the behaviour the
// program has before accounts exist (greet, refuse every login, say goodbye).
#pragma once

#include <memory>
#include <string>

#include "ftp/qftp_ftpsrv.h"
#include "platform/event_loop.h"

class TFQLFMain {
public:
    static constexpr const char* kServerName = "Quillfort FTP Server";
    static constexpr const char* kFtpVersion = "Quillfort FTP Server 2014";

    TFQLFMain(platform::EventLoop& loop, const std::string& port);
    // False when no listener could be set up.
    bool GoOnline();
    void Shutdown();
    QFTP_TFtpServer& Server() { return *FtpServer; }

private:
    void ClientConnect(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void ClientQuit(QFTP_TFtpCtrlSocket* Client);

    platform::EventLoop& Loop;
    std::unique_ptr<QFTP_TFtpServer> FtpServer;
};
