// The actions of the events beyond the reply: sound, e-mail, web post and
// program. Everything is prepared here on the loop, then carried out on the
// core's worker; the outcome comes back as log lines.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/QLFHostCore.h"
#include "platform/smtp_client.h"

// The values of the mail settings page, for the test message.
struct TQLFMailTest {
    std::string sHost;
    int iPort = 25;
    bool bImplicitTls = false;
    int iStartTls = 1;  // 0 never, 1 when offered, 2 required
    std::string sLogin, sPass, sCAFile;
    std::string sYourName, sYourEmail;
    int iTimeoutSec = 30;
};

class TQLFHostEventActions {
public:
    TQLFHostEventActions(TQLFHostCore& core, bool runningAsService);
    ~TQLFHostEventActions();

    // The mail settings as stored.
    static TQLFMailTest MailSettings(TQLFSettings& s);
    static platform::SmtpServer MailServer(const TQLFMailTest& t);
    // The test message to the sender's own address. The transcript as the
    // settings page shows it, then the outcome; blocking, for a worker or a
    // command-line run.
    static bool RunMailTest(const TQLFMailTest& t, const std::function<void(const std::string&)>& line,
                            const std::atomic<bool>& cancel);

private:
    void PlaySound(const TQLFEventMgrEntry& e, const TQLFEventVars& vars);
    void SendMail(const TQLFEventMgrEntry& e, const TQLFEventVars& vars);
    void WebPost(const TQLFEventMgrEntry& e, const TQLFEventVars& vars);
    void Execute(const TQLFEventMgrEntry& e, const TQLFEventVars& vars);
    // False (with a log line) when the queue is full.
    bool Submit(const std::string& what, platform::TaskWorker::Task task);

    TQLFHostCore& C;
    const bool FService;
    bool FNoPlayerLogged = false;
};
