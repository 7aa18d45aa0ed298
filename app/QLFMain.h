// The engine's host: builds the FTP server from the settings, owns the main
// log, and answers the engine's hooks. Accounts and events arrive in their
// own units; until then every login is refused.
#pragma once

#include <memory>
#include <string>

#include "config/QLFTypesSettings.h"
#include "ftp/qftp_ftpsrv.h"
#include "monitor/QLFTypesLogging.h"
#include "platform/event_loop.h"

class TFQLFMain {
public:
    static constexpr const char* kFtpVersion = "Quillfort FTP Server 2014";

    TFQLFMain(platform::EventLoop& loop, TFQLFDM_SettingsAndFiles& dm, bool runningAsService);
    ~TFQLFMain();
    // Applies a "-p:" port: a number is used and stored, anything else keeps the stored port.
    void ApplyPortParam(const std::string& text);
    // False when no listener could be set up.
    bool GoOnline();
    void Shutdown();
    QFTP_TFtpServer& Server() { return *FtpServer; }
    TQLFConsoleLog& ConsoleLog() { return FConsoleLog; }

    // The one entry for every log line; Client may be absent.
    void QFLog_Perform(QFTP_TFtpCtrlSocket* Client, int LogAction, bool bOnlyScreen, const std::string& text);
    static TQLFLoggingFtpInfo MakeQLFLoggingFtpInfoFromClient(QFTP_TFtpCtrlSocket* Client);

private:
    void StartFileLogging();
    // Log lines of one loop pass reach the file and the terminal together.
    void RequestFlush();
    void ClientConnect(QFTP_TFtpCtrlSocket* Client, uint16_t Error);
    void ClientDisconnect(QFTP_TFtpCtrlSocket* Client);
    void ClientCommand(QFTP_TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params);
    void ClientQuit(QFTP_TFtpCtrlSocket* Client);

    platform::EventLoop& Loop;
    TFQLFDM_SettingsAndFiles& DM;
    TQLFConsoleLog FConsoleLog;
    TQLFConsoleLog FLogWatchErrors;
    std::unique_ptr<TQLFLogging> FLogging;
    platform::EventLoop::TimerId FRotateTimer = 0;
    bool FFlushPosted = false;
    std::unique_ptr<QFTP_TFtpServer> FtpServer;
};
