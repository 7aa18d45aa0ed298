// The host's SITE sub-commands (WHO, CHMOD, CHAT, MSG, PSWD) and the STAT reply.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/QLFHostCore.h"

class TQLFHostSite {
public:
    explicit TQLFHostSite(TQLFHostCore& core) : C(core) {}

    // The reply to SITE Params; empty: the engine's own SITE handler answers.
    std::string SiteCommand(QFTP_TFtpCtrlSocket* Client, TQLFOnlineUser* u, const std::string& Params);
    std::string StatAnswer(QFTP_TFtpCtrlSocket* Client);

    // SITE MSG for the administrator's chat view.
    std::function<void(const std::string& from, const std::string& text)> OnSiteChatAddMsg;

private:
    std::string SiteWho(QFTP_TFtpCtrlSocket* Client, TQLFOnlineUser* u);
    std::string SiteChat(QFTP_TFtpCtrlSocket* Client, TQLFOnlineUser* u, const std::string& p,
                         const std::vector<std::string>& t);
    std::string SitePswd(TQLFOnlineUser* u, const std::vector<std::string>& t);

    TQLFHostCore& C;
};
