/*
 * Answers STAT and the host's own SITE sub-commands by building reply text that the caller hands
 * back to the engine. SiteCommand matches the trimmed parameters against each sub-command's word
 * in turn and returns an empty string for the rest, so that the engine's own handler answers them.
 * SITE WHO and SITE CHAT walk the shared online list and skip sessions that SeenFrom hides from
 * the client's local address. SITE MSG only logs the text and passes it to OnSiteChatAddMsg. SITE
 * PSWD checks the current password through C.Verifier, then writes the new hash into the users
 * file through C.Writer.
 */
#include "app/QLFHostSite.h"

#include <cstdio>

#include "platform/net_address.h"
#include "platform/system.h"
#include "platform/text.h"

namespace text = platform::text;

namespace {

constexpr const char* kAllIPHomes = TQLFServerVarsToStr::kAllIPHomes;

// Sessions of accounts homed on another address of a multi-homed server stay out of sight.
bool SeenFrom(const TQLFOnlineUser& o, const std::string& local) {
    // A session with no account record counts as homed on all addresses, so it is always listed.
    const std::string home = o.PQLFUserAccount ? o.PQLFUserAccount->TweakHomeIP : std::string(kAllIPHomes);
    // An empty home address is treated like the all-addresses marker. Otherwise the home must
    // equal the local address the asking client connected to.
    return home == kAllIPHomes || home == local || home.empty();
}

std::string ByteSize(int64_t bytes) {
    // Up to 10 MiB (10485760) the size is shown in whole kilobytes, and above that in whole
    // megabytes, both rounded down. For example, 5000000 bytes gives "4882 Kbytes" and 20971520
    // gives "20 Mbytes".
    return bytes <= 10485760 ? std::to_string(bytes / 1024) + " Kbytes" : std::to_string(bytes / 1048576) + " Mbytes";
}

}  // namespace

// --- STAT and SITE ---------------------------------------------------------------------------

std::string TQLFHostSite::StatAnswer(QFTP_TFtpCtrlSocket* Client) {
    TQLFSettings& set = C.Settings();
    TQLFOnlineUser* u = QLFSessionOf(Client);
    const std::string fixed = set.PassiveIPAddrFixedIP();
    // "0.0.0.0" names no address: the connection's own is the honest answer.
    const std::string server = set.PassiveEnabled() && fixed != "0.0.0.0" ? fixed : Client->LocalIP();
    // Each line but the last starts "211-", which marks a multi-line reply. Only the final "211 "
    // line ends it.
    std::string a = "211- Server Status for User:" + Client->FAccount + " on " + platform::LocalHostName() + " :\r\n";
    a += "211- (" + platform::AddressWithPort(Client->GetPeerAddr(), Client->GetPeerPort()) + " <-> " +
         platform::AddressWithPort(server, Client->GetXPort()) + ")\r\n";
    a += "211-\r\n";
    // Without a session record, both counters show as 0 Kbytes.
    a += "211- Uploaded : " + ByteSize(u ? u->FStatsBytesUp : 0) + "\r\n";
    a += "211- Downloaded : " + ByteSize(u ? u->FStatsBytesDown : 0) + "\r\n";
    a += "211- \r\n";
    a += "211 End of STAT";  // the engine ends the reply; one more CR LF would be an empty line
    return a;
}

std::string TQLFHostSite::SiteCommand(QFTP_TFtpCtrlSocket* Client, TQLFOnlineUser* u, const std::string& Params) {
    const std::string p = text::TrimBlanks(Params);
    // Matches the start of the trimmed parameters, and the first matching word wins. CHMOD is
    // answered with success and nothing else is done.
    auto is = [&](const char* word) { return text::StartsWithText(p, word); };
    const std::vector<std::string> t = text::Tokens(p);
    try {
        if (is("WHO")) return SiteWho(Client, u);
        if (is("CHMOD")) return "200 CHMOD command successful.";
        if (is("CHAT")) return SiteChat(Client, u, p, t);
        if (is("MSG")) {
            // Drops the three letters of "MSG". OneLine keeps the text on a single line, so it
            // cannot inject further reply or log lines.
            const std::string text = text::OneLine(p.substr(3));
            if (text::TrimBlanks(text).empty()) return "501 Incorrect or missing parameters.";
            C.Log(Client, QLFLogAction_INFO,
                  "SITE MSG from " + u->FAccountName + " (" + Client->GetPeerAddr() + "):" + text);
            if (OnSiteChatAddMsg) OnSiteChatAddMsg(u->FAccountName + " (" + Client->GetPeerAddr() + ")", text);
            return "200 Your message sent to Quillfort FTP Server administrator.";
        }
        if (is("PSWD")) return SitePswd(u, t);
    } catch (...) {
        return "501 SITE option is not supported.";
    }
    return "";  // the engine's own SITE handler answers the rest
}

std::string TQLFHostSite::SiteWho(QFTP_TFtpCtrlSocket* Client, TQLFOnlineUser* u) {
    // WHO is allowed per session, and a session without the right gets the same reply as an
    // unknown option.
    if (!u->FAllowCMDSITEWHO) return "501 SITE option is not supported.";
    const std::string local = Client->LocalIP();
    std::string lines;
    for (TQLFOnlineUser* o : C.Online.OnlineUserList) {
        QFTP_TFtpCtrlSocket* c = o->PFTPCtrlSocket;
        if (!c) continue;
        if (!SeenFrom(*o, local)) continue;
        static const char* const kActions[] = {"Idle", "Logging", "Logged", "Uploading", "Downloading", "Downloading"};
        const std::string speed = QLFFormatBitRate(double(c->ZTransfer.AvgSpeed()));
        const std::string who = c->HostName.empty() ? c->GetPeerAddr() : c->GetPeerAddr() + "/" + c->HostName;
        lines += "200-" + o->FAccountName + " - " + QLFFormatDateTime(o->ConnectedDate) + " - " + who + " - " +
                 kActions[o->FStatsCurrentActionType] + " - " + speed + "\r\n";
    }
    // The count in the header comes from C.Online.Count(), so it includes sessions that the loop
    // skipped as hidden or without a socket.
    return "200-SITE WHO Result : " + std::to_string(C.Online.Count()) + " Clients\r\n" +
           "200-ID - Login Time - IP/Hostname - Action - Speed\r\n" + lines + "200 End of SITE WHO";
}

std::string TQLFHostSite::SiteChat(QFTP_TFtpCtrlSocket* Client, TQLFOnlineUser* u, const std::string& p,
                                   const std::vector<std::string>& t) {
    if (!u->FAllowCMDSITECHAT) return "501 SITE option is not supported.";
    if (t.size() < 2) return "501 Incorrect or missing parameters.";
    const std::string target = text::TrimBlanks(t[1]);
    // Finds the target token after the first token, and the message is everything after it. For
    // example, "CHAT bob hi there" gives target "bob" and message "hi there".
    size_t at = p.find(t[1], t[0].size());
    const std::string message =
        text::OneLine(text::TrimBlanks(at == std::string::npos ? "" : p.substr(at + t[1].size())));
    if (target.empty() || message.empty()) return "501 Incorrect or missing parameters.";
    const std::string local = Client->LocalIP();
    bool sent = false;
    for (TQLFOnlineUser* o : C.Online.OnlineUserList) {
        QFTP_TFtpCtrlSocket* c = o->PFTPCtrlSocket;
        // Every session of the named account gets the line, not just the first one found, and only
        // when that session allows SITE CHAT itself.
        if (!c || !text::SameText(o->FAccountName, target) || !o->FAllowCMDSITECHAT) continue;
        if (!SeenFrom(*o, local)) continue;
        C.Server->SendAnswer(c, "214 " + u->FAccountName + " sent you : " + message);
        sent = true;
    }
    return sent ? "200 You sent message : \"" + message + "\" to " + target
                : "501 Message not sent : User \"" + target + "\" not found/not connected.";
}

std::string TQLFHostSite::SitePswd(TQLFOnlineUser* u, const std::vector<std::string>& t) {
    // Strips one leading quote from values of at least three characters and one trailing quote
    // from values of at least two. For example, "\"abc\"" becomes "abc".
    auto unquote = [](std::string s) {
        s = text::TrimBlanks(s);
        if (s.size() >= 3 && s.front() == '"') s.erase(0, 1);
        if (s.size() >= 2 && s.back() == '"') s.pop_back();
        return s;
    };
    const std::string oldPw = t.size() > 1 ? unquote(t[1]) : "", newPw = t.size() > 2 ? unquote(t[2]) : "";
    if (newPw.empty())
        return "432 Password was not changed. New password does not contain enough characters. (too short)";
    TQLFUserAcct* a = u->PQLFUserAccount;
    if (!a || !a->AllowCmdSITEPASWD || !a->LoginPasswdEnabled)
        return "530 Password was not changed. The ftp-account does not have permission.";
    TQLFSettings& set = C.Settings();
    // Case folding applies only to passwords stored unencrypted.
    const bool ci = set.OptionsCaseInsensitivePasswd() && !set.OptionsEncryptAccountPasswds();
    if (!C.Verifier.Verify(a->LoginPasswdValue, oldPw, set.OptionsEncryptAccountPasswds(), ci))
        return "431 Password was not changed. Current password does not match.";
    // The new password is folded the same way before hashing, so that later case-insensitive
    // checks still match.
    a->LoginPasswdValue = QLFPasswordHashNew(ci ? QLFFoldCase(newPw) : newPw);
    // Written straight to the users file under the account's "Pass" key, so the change outlives
    // the session.
    C.Writer->SetKey(C.Users->FileName, a->AccountName, "Pass", a->LoginPasswdValue);
    return "230 Password has been changed for the ftp-account.";
}
