// The host's side of a client session: connect, commands, login, the SITE
// sub-commands and STAT, quit, disconnect and the idle time-out.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "accounts/QLFTypesAccountsMerge.h"
#include "app/QLFMain.h"
#include "monitor/QLFLoggingDebug.h"
#include "platform/file_io.h"
#include "platform/system.h"

namespace {

// A home-IP value that lets a session show to every local address in SITE WHO and SITE CHAT. A
// session with no account yet is treated as having it.
constexpr const char* kAllIPHomes = "-= All IP Homes =-";

// Trims only spaces and tabs. A string that is blank throughout becomes "".
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Splits on spaces only, and runs of spaces give no empty tokens. Tabs stay inside tokens, and
// quotes do not group words. For example, "CHAT  bob hi " gives "CHAT", "bob" and "hi".
std::vector<std::string> Tokens(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        size_t j = s.find(' ', i);
        if (i < s.size()) out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
        i = j == std::string::npos ? s.size() : j;
    }
    return out;
}

// One reply line: a client's text never starts another.
std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    return s;
}

// Sizes up to 10485760 bytes are shown in truncated Kbytes, larger ones in truncated Mbytes. For
// example, 10485760 gives "10240 Kbytes", and 10485761 gives "10 Mbytes".
std::string ByteSize(int64_t bytes) {
    return bytes <= 10485760 ? std::to_string(bytes / 1024) + " Kbytes" : std::to_string(bytes / 1048576) + " Mbytes";
}

}  // namespace

// ClientConnect sets Client->Pointer and ClientDisconnect clears it. A null client, or a socket
// outside that span, yields null.
TQLFOnlineUser* TFQLFMain::SessionOf(QFTP_TFtpCtrlSocket* Client) const {
    return Client ? static_cast<TQLFOnlineUser*>(Client->Pointer) : nullptr;
}

// --- connect -------------------------------------------------------------------------

void TFQLFMain::ClientConnect(QFTP_TFtpCtrlSocket* Client, uint16_t) {
    TQLFSettings& set = DM.QLFSettings();
    {
        // The connection is counted in the statistics bucket of the local hour.
        time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        FStats->ClientConnected(local.tm_hour);
    }
    // FSessions owns the session, while FQLFOnlineUserList only lists the raw pointer.
    // ClientDisconnect has to drop it from both.
    auto owned = std::make_unique<TQLFOnlineUser>(set.SummaryStats_UserGroupStats_UserStatsEnabled(),
                                                  set.SummaryStats_UserGroupStats_GroupStatsEnabled());
    TQLFOnlineUser* u = owned.get();
    char id[16];
    // %.6d zero-pads the sequence number to at least six digits, so 42 becomes "[000042]".
    std::snprintf(id, sizeof id, "[%.6d]", FStats->GetConnIDSeq());
    u->FConnectionID = id;
    u->PFTPCtrlSocket = Client;
    u->FConnectionIP = Client->GetPeerAddr();
    // The account name is the peer address until a login replaces it with the account's name.
    u->FAccountName = u->FConnectionIP;
    u->ConnectedDate = platform::NowDateTime();
    u->UsersFileName = FQLFUserAcctList->FileName;
    u->GroupsFileName = FQLFGroupAcctList->FileName;
    u->FileWriter = FWriteBehind.get();
    const TQLFStringList& ips = set.LogOptions_IPLogging_IPList();
    u->FIsIPLoggedToScreen = CheckLogIPScreen(u->FConnectionIP, ips, set.LogOptions_IPLogging_IPList_LogAllOnlyOrNone(),
                                              set.LogOptions_IPLoggingWhere());
    u->FIsIPLoggedToFile = CheckLogIPFile(u->FConnectionIP, ips, set.LogOptions_IPLogging_IPList_LogAllOnlyOrNone(),
                                          set.LogOptions_IPLoggingWhere());
    u->FEventOnError = [this](TQLFOnlineUser*, const std::string& m) { QFLog_Perform(nullptr, QLFLogAction_ERROR, false, m); };
    // The session is attached and listed before any check, so the refusal paths below can run
    // events and log with it.
    Client->Pointer = u;
    // The attempt count starts at 1. Authenticate refuses once it exceeds the configured limit.
    Client->QLF_LoginAttempts = 1;
    Client->ConnectedDate = u->ConnectedDate;
    Client->RcvSize_Dflt = set.AdvancedRecvBuffer();
    Client->Logged = false;
    FQLFOnlineUserList.Add(u);
    FSessions.push_back(std::move(owned));
    QFLog_Perform(Client, QLFLogAction_FTPClient_IPConnected, false, "");

    // The event runs first so its reply goes out while the socket is still connected. Then come
    // the log entry, the close and the refused-connection count.
    auto refuse = [&](TQLFEventMgrType ev, int kind) {
        QFEngine_EventProcess(Client, ev);
        if (kind >= 0) QFLog_Perform(Client, kind, false, "");
        Client->Close();
        FStats->ConnectionRefused();
    };
    if (QLFServerIsPaused() || QLFGlobals.QLFTerminate.IsPendingClientDisconnects())
        return refuse(QLFEventMgrType_OnServerClosed, QLFLogAction_Server_IsClosed);
    // CheckConnectAddress has already run its own event and log, so this path only closes the
    // socket and counts the refusal.
    if (!CheckConnectAddress(Client)) {
        Client->Close();
        FStats->ConnectionRefused();
        return;
    }
    FStats->ClientAdmitted(FtpServer->ClientCount());
    // This session is already in the list, so fewer than two entries means no other session to
    // compare. Only other logged-in sessions from the same address cause a refusal.
    if (FQLFOnlineUserList.Count() >= 2 && set.OptionsRefuseMultiConnFromSameIP())
        for (TQLFOnlineUser* other : FQLFOnlineUserList.OnlineUserList)
            if (other != u && other->PFTPCtrlSocket && other->PFTPCtrlSocket->Logged &&
                other->FConnectionIP == u->FConnectionIP)
                return refuse(QLFEventMgrType_OnAccountSameIPConnect, QLFLogAction_FTPClient_IPAlreadyConnected);
    QFLog_Perform(Client, QLFLogAction_FTPClient_WelcomeMOTD, false, "");
    QFEngine_EventProcess(Client, QLFEventMgrType_OnAccountShowWelcomeMsg);
}

// --- commands and replies ------------------------------------------------------------------

void TFQLFMain::ClientCommand(QFTP_TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                              std::string& Answer) {
    TQLFOnlineUser* u = SessionOf(Client);
    if (!u) return;
    const bool pass = Keyword == "PASS";
    // The last command is kept for display. The password is masked unless the settings allow
    // showing it.
    u->FStatsLastCMD = pass && !DM.QLFSettings().LogOptions_ShowPasswdInLog() ? "PASS ******" : Keyword + " " + Params;
    // NOOP resets the idle count only for sessions allowed to use it for that purpose. Otherwise
    // keep-alive NOOPs do not hold off the time-out.
    if (Keyword == "NOOP") {
        if (u->FAllowCmdNOOP) u->FStatsIdleSec = 0;
        QFLog_Perform(Client, QLFLogAction_FTPClient_Protocol_FromClient, false, Keyword + " " + Params);
        return;
    }
    u->FStatsIdleSec = 0;
    if (pass)
        QFLog_Perform(Client, QLFLogAction_FTPClient_Protocol_FromClient_PASSWD, false, Params);
    else
        QFLog_Perform(Client, QLFLogAction_FTPClient_Protocol_FromClient, false, Keyword + " " + Params);
    // SITE is handled here only while the engine is ready. An empty Answer leaves the reply to the
    // engine.
    if (Keyword == "SITE" && Client->FtpState() == QFTP_ftpcReady) Answer = SiteCommand(Client, u, Params);
}

// Logs each CR LF separated line of a reply as its own entry. A trailing CR LF adds no empty
// entry, because the loop stops once p reaches the end. For example, "211-a\r\n211 b" logs two
// entries.
void TFQLFMain::AnswerToClient(QFTP_TFtpCtrlSocket* Client, const std::string& Answer) {
    size_t p = 0;
    while (p < Answer.size()) {
        size_t e = Answer.find("\r\n", p);
        QFLog_Perform(Client, QLFLogAction_FTPClient_Protocol_FromServer, false,
                      Answer.substr(p, e == std::string::npos ? std::string::npos : e - p));
        if (e == std::string::npos) break;
        p = e + 2;
    }
}

// --- USER and PASS ----------------------------------------------------------------------

void TFQLFMain::CheckAccount(QFTP_TFtpCtrlSocket* Client) {
    // An unknown user name returns without any action. Refusing the password is left to the login
    // itself.
    TQLFUserAcct* a = QLFFindAccountForUser(*FQLFUserAcctList, Client->FUserName);
    if (!a) return;
    bool bypass = a->TweakBypassMaxNumberOfUsers;
    if (const TQLFGroupAcct* g = QLFFindMemberGroup(*a, *FQLFGroupAcctList)) bypass = bypass || g->TweakBypassMaxNumberOfUsers;
    // FMaxClients of 0 or below means no limit. The account's or its group's bypass flag lets a
    // client in above the limit.
    if (FtpServer->FMaxClients > 0 && FtpServer->ClientCount() >= FtpServer->FMaxClients && !bypass) {
        QFEngine_EventProcess(Client, QLFEventMgrType_OnServerTooManyUsers);
        QFLog_Perform(Client, QLFLogAction_Server_TooManyUsers, false, "");
        Client->Close();
        return;
    }
    // Both dates are truncated to whole days before the comparison, so an account counts as
    // expired from the start of its expiry day. For example, an expiry of 45000.7 checked at
    // 45000.2 compares 45000 with 45000 and refuses.
    if (a->ExpireLoginByDateEnabled && int64_t(a->ExpireLoginByDateValue) <= int64_t(platform::NowDateTime())) {
        time_t secs = time_t((double(int64_t(a->ExpireLoginByDateValue)) - 25569.0) * 86400.0);
        tm t{};
        gmtime_r(&secs, &t);
        char when[64];
        strftime(when, sizeof when, "%b %-d, %Y (%Y-%m-%d)", &t);
        FtpServer->SendAnswer(Client, std::string("421 INFO: ftp-client connection failed. Account expired on ") + when + ".");
        Client->Close();
    }
}

int TFQLFMain::Authenticate(QFTP_TFtpCtrlSocket* Client, const std::string& UserNameRef, const std::string& Password) {
    const std::string UserName = UserNameRef;  // the login rewrites the connection's name, which this may alias
    TQLFSettings& set = DM.QLFSettings();
    // This event runs on every attempt, before the attempt limit is checked.
    QFEngine_EventProcess(Client, QLFEventMgrType_OnAccountIssuedUserAndPass);
    // When kick-and-ban is on, the peer address is added to the banned list with a "-" prefix. The
    // log entry is written only when the add reports success.
    if (set.OptionsLimitLoginAttemptsEnabled() && Client->QLF_LoginAttempts > set.OptionsLimitLoginAttempts()) {
        if (set.OptionsLimitLoginAttemptsKickAndBan()) {
            const std::string rule = "-" + Client->GetPeerAddr();
            if (set.BannedIPs_AddIPMask(rule))
                QFLog_Perform(nullptr, QLFLogAction_BANIP_AddedToList, false, "[" + rule + "] was added to the ban-ip-list.");
        }
        QFEngine_EventProcess(Client, QLFEventMgrType_OnAccountExceedUserPass);
        return QLF_AuthTooManyAttempts;
    }
    int code = 0;
    // Success returns 0. Otherwise the function returns the code set by QFEngine_CheckUser.
    if (QFEngine_CheckUser(Client, UserName, code, Password)) {
        TQLFOnlineUser* u = SessionOf(Client);
        // Only anonymous logins log the user and password as they were typed.
        QFLog_Perform(Client, QLFLogAction_FTPClient_LoggedIn, false,
                      u && u->FIsAnonymous ? UserName + "/" + Password : "");
        return 0;
    }
    if (code == QLF_AuthTooManyLogins) QFEngine_EventProcess(Client, QLFEventMgrType_OnAccountTooManyUsersForAcct);
    return code;
}

bool TFQLFMain::QFEngine_CheckUser(QFTP_TFtpCtrlSocket* Client, const std::string& sUser, int& code,
                                   const std::string& sPass) {
    TQLFSettings& set = DM.QLFSettings();
    TQLFOnlineUser* u = SessionOf(Client);
    TQLFLoginMatch m;
    // If there is no session or no account matches, the result is QLF_AuthNoAccountMatch, and the
    // refused-login count is not touched.
    if (!u || !LoginCheckUSER(*FQLFUserAcctList, *FQLFGroupAcctList, set, Client->IpConnectedTo, sUser, sPass,
                              FVerifier, m)) {
        code = QLF_AuthNoAccountMatch;
        return false;
    }
    TQLFUserAcct* a = m.Account;
    // Every refusal from here on sets the code and counts a refused login.
    auto refuse = [&](int c) {
        code = c;
        FStats->LoginRefused();
        return false;
    };
    TQLFGroupAcct* g = nullptr;
    if (!a->GroupMemberValue.empty()) FQLFGroupAcctList->GetAcctByAcctName(a->GroupMemberValue, g);
    // A group name that no longer resolves turns off membership on the shared account object
    // itself. It stays off for later logins.
    if (!g) a->GroupMemberEnabled = false;
    // A disabled group blocks login even when the account's membership is switched off, as long as
    // the group's name resolves.
    if (!a->AccountEnabled || (g && !g->GroupEnabled)) {
        QFEngine_EventProcess(Client, QLFEventMgrType_OnAccountDisabled);
        return refuse(QLF_AuthDisabled);
    }
    TQLFGroupAcct* member = a->GroupMemberEnabled ? g : nullptr;
    TQLFStringList rules = a->slIPAccessDenyList;  // the account's rules, then the group's
    if (member) rules.Items.insert(rules.Items.end(), member->slIPAccessDenyList.Items.begin(),
                                   member->slIPAccessDenyList.Items.end());
    // The address rules are checked against both the peer address and the host name.
    if (!TQLFCheckIPACL().IsOK(Client->GetPeerAddr(), Client->HostName, rules)) {
        QFLog_Perform(Client, QLFLogAction_IPACL_Denied, false,
                      "Client was DENIED access due to IP Access-Control List. IP:[" + Client->GetPeerAddr() +
                          "] HostName:[" + Client->HostName + "]");
        return refuse(QLF_AuthUnauthorizedIP);
    }
    if (a->TweakMaxConnByUserEnabled && a->CurrentConnByUser >= a->TweakMaxConnByUserValue) return refuse(QLF_AuthTooManyLogins);
    if (member && member->TweakMaxConnByUserEnabled && member->CurrentUser >= member->TweakMaxConnByUserValue)
        return refuse(QLF_AuthTooManyLogins);
    // The account's own per-address limit takes precedence over the group's. A value below 1 sets
    // no limit.
    int limit = a->TweakMaxConnByIPEnabled ? a->TweakMaxConnByIPValue
                : member && member->TweakMaxConnByIPEnabled ? member->TweakMaxConnByIPValue
                                                          : 0;
    if (limit >= 1) {
        int same = 0;
        // Counts logged-in sessions from the same address on the same account. A first login is
        // not yet logged, so it does not count itself. For example, with a limit of 2, two such
        // sessions make a third refused.
        for (TQLFOnlineUser* o : FQLFOnlineUserList.OnlineUserList)
            if (o->PFTPCtrlSocket && o->PFTPCtrlSocket->Logged && o->FConnectionIP == u->FConnectionIP &&
                o->PQLFUserAccount == a)
                ++same;
        if (same >= limit) return refuse(QLF_AuthTooManyForIP);
    }
    const TQLFSessionSettings eff = QLFMergeSessionSettings(*a, member);
    u->ApplySessionSettings(eff);
    // The home folder is checked and set only on the first login. A later USER and PASS on a
    // logged session keeps the current folder.
    if (!Client->Logged) {
        if (u->Directories.GetEntryCount() == 0) {
            QFLog_Perform(Client, QLFLogAction_ERROR_USER, false,
                          "NO HOME-DIRECTORY was defined for the account-name:[" + a->LoginNameValue +
                              "] for the submitted login:[" + sUser + "]");
            return refuse(QLF_AuthInvalidHomeDir);
        }
        // The first directory entry serves as the home folder.
        const std::string home = u->Directories.Entries[0].sDir;
        if (!platform::DirectoryExists(home) || !u->Checks().CheckDIRAccess(home)) {
            QFLog_Perform(Client, QLFLogAction_ERROR_USER, false,
                          "The HOME-DIRECTORY defined for the account-name:[" + a->LoginNameValue +
                              "] for the submitted login:[" + sUser +
                              "] is INVALID and/or has INSUFFICENT-ACCESS-RIGHTS defined, directory:[" + home + "].");
            return refuse(QLF_AuthInvalidHomeDir);
        }
        Client->SetHomeDir(home);
        Client->SetDirectory(home);
    }
    Client->MaxSpeedEnabled = eff.SpeedLimitEnabled;
    Client->MaxSpeedRcv = eff.SpeedLimitDownloadValue;
    Client->MaxSpeedSnd = eff.SpeedLimitUploadValue;
    u->FAccountName = a->AccountName;
    u->PQLFUserAccount = a;
    u->PQLFGroupAccount = member;
    u->FStatsIdleSec = 0;
    // First-login bookkeeping: anonymous logins get the account name appended to the shown user
    // name, and the address leaves the hammering list.
    if (!Client->Logged) {
        u->FIsAnonymous = m.Kind == cumtANONYMOUS;
        Client->FUserName = u->FIsAnonymous ? sUser + " [" + a->AccountName + "]" : sUser;
        Client->FAccount = a->AccountName;
        Client->Logged = true;
        FQLFHammerList.RemoveIP(Client->GetPeerAddr());
    }
    u->SetActivity(tLogged, "Logged ...");
    // These counters rise on every accepted check, including a repeated login on the same session.
    ++a->CurrentConnByUser;
    if (member) ++member->CurrentUser;
    FStats->LoginAccepted(u->FIsAnonymous);
    UpgradeStoredPassword(*a, member, sPass);
    return true;
}

// A login that met an older password form stores the salted form instead.
void TFQLFMain::UpgradeStoredPassword(TQLFUserAcct& a, TQLFGroupAcct* member, const std::string& sPass) {
    TQLFSettings& set = DM.QLFSettings();
    const bool md5 = set.OptionsEncryptAccountPasswds();
    // Case folding applies only when passwords are case-insensitive and not MD5-encrypted, which
    // is the same rule SitePswd follows.
    const std::string typed = set.OptionsCaseInsensitivePasswd() && !md5 ? QLFFoldCase(sPass) : sPass;
    try {
        if (a.LoginPasswdEnabled) {
            // The account's own password takes precedence. The group's password is upgraded only
            // when the account has none.
            if (QLFPasswordFormOf(a.LoginPasswdValue, md5) == TQLFPasswordForm::Salted) return;
            a.LoginPasswdValue = QLFPasswordHashNew(typed);
            // The new hash is written back through the write-behind writer under the key "Pass".
            FWriteBehind->SetKey(FQLFUserAcctList->FileName, a.AccountName, "Pass", a.LoginPasswdValue);
        } else if (member && member->LoginPasswdEnabled &&
                   QLFPasswordFormOf(member->LoginPasswdValue, md5) != TQLFPasswordForm::Salted) {
            member->LoginPasswdValue = QLFPasswordHashNew(typed);
            FWriteBehind->SetKey(FQLFGroupAcctList->FileName, member->GroupName, "Pass", member->LoginPasswdValue);
        }
    } catch (const std::exception& e) {
        QFLog_Perform(nullptr, QLFLogAction_ERROR, false, std::string("PASSWORD: ") + e.what());
    }
}

void TFQLFMain::Logged(QFTP_TFtpCtrlSocket* Client) {
    // The login event goes out before the message of the day.
    QFEngine_EventProcess(Client, QLFEventMgrType_OnAccountLoggedIn);
    QFEngine_SendMOTD(Client);
}

// --- quit and disconnect ----------------------------------------------------------------

void TFQLFMain::ClientQuit(QFTP_TFtpCtrlSocket* Client) {
    // The quit event is sent while the control socket is still open. Then an open data socket is
    // closed, and after it the control socket.
    QFEngine_EventProcess(Client, QLFEventMgrType_OnAccountQuit);
    if (Client->FDataSocket->State() != QFTP_wsClosed) Client->FDataSocket->Close();
    Client->Close();
}

void TFQLFMain::ClientDisconnect(QFTP_TFtpCtrlSocket* Client) {
    TQLFOnlineUser* u = SessionOf(Client);
    if (!u) return;
    TQLFSettings& set = DM.QLFSettings();
    TQLFFiles& files = DM.QLFFiles();
    QFLog_Perform(Client, QLFLogAction_FTPClient_Disconnected, false, "");
    // Usage, transfer, quota and ratio data are saved only for sessions that logged in. Each
    // failure is logged on its own.
    if (Client->Logged) {
        std::string err;
        const double now = platform::NowDateTime();
        const std::string usage = files.GetFilePath(QLFFileLogXferFiles, QLFFileLocationAPPDATA);
        const std::string xfer = files.GetFilePath(QLFFileLogTransfers, QLFFileLocationAPPDATA);
        if (set.SummaryStats_ThirdParty_UserStatsEnabled() && !u->SaveUserStatus(usage, err, now))
            QFLog_Perform(nullptr, QLFLogAction_LOG_ERROR, false, "XFER-LOG: Error writing to file:[" + usage + "]");
        if (set.SummaryStats_ThirdParty_FilesXferEnabled() && !u->SaveTransferListToFile(xfer, err, now))
            QFLog_Perform(nullptr, QLFLogAction_LOG_ERROR, false, "XFER-LOG: Error writing to file:[" + xfer + "]");
        if (u->FDiskQuotaEnabled && !u->WriteQuotaToDisk(FQLFUserAcctList->FileName, err))
            QFLog_Perform(nullptr, QLFLogAction_LOG_ERROR, false,
                          "QUOTA: Error saving QUOTA for user:[" + u->FAccountName + "] to file:[" + err + "]");
        if (u->FPrivateP2PRatioEnabled && !u->WriteCreditToDisk(FQLFUserAcctList->FileName, err))
            QFLog_Perform(nullptr, QLFLogAction_LOG_ERROR, false,
                          "RATIO: Error saving RATIO for user:[" + u->FAccountName + "] to file:[" + err + "]");
    }
    QFEngine_EventProcess(Client, QLFEventMgrType_OnAccountDisconnected);
    NoteAccountTouched(*u);  // its counters are written as it goes
    // The pointer is cleared first so that SessionOf returns null from here on. The list entry is
    // removed next, and erase_if then destroys the session, which leaves u dangling.
    Client->Pointer = nullptr;
    FQLFOnlineUserList.Remove(u);
    std::erase_if(FSessions, [u](const std::unique_ptr<TQLFOnlineUser>& s) { return s.get() == u; });
    // A pending program termination is checked again after each session leaves.
    if (QLFGlobals.QLFTerminate.TerminateProgram) QFEngine_Terminate_CheckAndProcess();
}

// --- address rules and anti-hammering ------------------------------------------------------

// The banned-address list, then anti-hammering; false when the client is refused (event and log done).
bool TFQLFMain::CheckConnectAddress(QFTP_TFtpCtrlSocket* Client) {
    TQLFSettings& set = DM.QLFSettings();
    const std::string ip = Client->GetPeerAddr();
    TQLFStringList banned;
    set.BannedIPs_GetAsStringList(banned);
    // A banned address is always logged. The banned event, with its reply, runs only when blocking
    // banned addresses is enabled.
    if (!TQLFCheckIPACL().IsOK(ip, Client->HostName, banned)) {
        if (set.OptionsBlockBannedIP()) QFEngine_EventProcess(Client, QLFEventMgrType_OnAccountIsBanned);
        QFLog_Perform(Client, QLFLogAction_FTPClient_BannedIP, false, "");
        return false;
    }
    // The connection is allowed when anti-hammering is off or the address has not yet hit the
    // attempt limit.
    if (!set.AdvancedAntiHammerEnable() ||
        !FQLFHammerList.Process_IsIPInTheTimeoutCornerNow(ip, set.AdvancedAntiHammerBlockIPNumAttempts(),
                                                          set.AdvancedAntiHammerBlockIPForXMin()))
        return true;
    QFEngine_EventProcess(Client, QLFEventMgrType_OnAccountHammeringLogin);
    // An address already listed with a "*", "-" or "!" prefix is not added a second time.
    const bool listed = banned.IndexOf("*" + ip) >= 0 || banned.IndexOf("-" + ip) >= 0 || banned.IndexOf("!" + ip) >= 0;
    if (!listed) {
        const bool block = set.AdvancedAntiHammerBlockInsteadOfBan();
        // A "!" entry is a timed block that HammerTick later removes. A "-" entry stays in the
        // list.
        set.BannedIPs_AddIPMask((block ? "!" : "-") + ip);
        QFLog_Perform(Client, block ? QLFLogAction_FTPClient_IPBlocked : QLFLogAction_FTPClient_BannedIP, false, "");
    }
    return false;
}

// Blocks whose time is up lose their "!" entries in the banned list.
void TFQLFMain::HammerTick() {
    TQLFSettings& set = DM.QLFSettings();
    // When nothing left the time-out corner, the banned list is not read at all.
    if (!FQLFHammerList.RemoveIPsFromTheTimeoutCorner(set.AdvancedAntiHammerBlockIPInXSeconds())) return;
    TQLFStringList banned;
    set.BannedIPs_GetAsStringList(banned);
    const size_t before = banned.Items.size();
    // Only "!" entries whose address has left the hammering list are dropped. The list is written
    // back only when something was removed.
    std::erase_if(banned.Items, [this](const std::string& e) {
        return !e.empty() && e[0] == '!' && !FQLFHammerList.IsIPInList(e.substr(1));
    });
    if (banned.Items.size() != before) set.BannedIPs_SetFromStringList(banned);
}

// --- the idle time-out ----------------------------------------------------------------------

void TFQLFMain::SessionsTick() {
    for (int i = FQLFOnlineUserList.Count(); i-- > 0;) {
        TQLFOnlineUser* u = FQLFOnlineUserList[i];
        ++u->FStatsIdleSec;
        // A session times out once its idle count exceeds the configured value. For example, a
        // value of 300 closes it on the tick where the count reaches 301.
        if (!u->FTweakTimeOutEnabled || u->FTweakTimeOutValue >= u->FStatsIdleSec || !u->PFTPCtrlSocket) continue;
        QFTP_TFtpCtrlSocket* c = u->PFTPCtrlSocket;
        if (c->State() != QFTP_wsConnected) continue;
        // The reply goes out before the close, so the client learns why.
        QFEngine_EventProcess(c, QLFEventMgrType_OnAccountTimedOut);
        // The running transfer is aborted, then an open data socket is closed, then the control
        // socket.
        c->SetAbortingTransfer(true);
        if (c->FDataSocket->State() != QFTP_wsClosed) c->FDataSocket->Close();
        c->Close();
    }
}

// --- STAT and SITE ---------------------------------------------------------------------------

std::string TFQLFMain::StatAnswer(QFTP_TFtpCtrlSocket* Client) {
    TQLFSettings& set = DM.QLFSettings();
    TQLFOnlineUser* u = SessionOf(Client);
    const std::string fixed = set.PassiveIPAddrFixedIP();
    // "0.0.0.0" names no address: the connection's own is the honest answer.
    const std::string server = set.PassiveEnabled() && fixed != "0.0.0.0" ? fixed : Client->LocalIP();
    // A session-less client shows 0 for both byte counts.
    std::string a = "211- Server Status for User:" + Client->FAccount + " on " + platform::LocalHostName() + " :\r\n";
    a += "211- (" + Client->GetPeerAddr() + ":" + Client->GetPeerPort() + " <-> " + server + ":" + Client->GetXPort() +
         ")\r\n";
    a += "211-\r\n";
    a += "211- Uploaded : " + ByteSize(u ? u->FStatsBytesUp : 0) + "\r\n";
    a += "211- Downloaded : " + ByteSize(u ? u->FStatsBytesDown : 0) + "\r\n";
    a += "211- \r\n";
    a += "211 End of STAT";  // the engine ends the reply; one more CR LF would be an empty line
    return a;
}

std::string TFQLFMain::SiteCommand(QFTP_TFtpCtrlSocket* Client, TQLFOnlineUser* u, const std::string& Params) {
    const std::string p = Trim(Params);
    // Matching is a case-insensitive prefix test on the trimmed parameters, so any word that
    // starts with "WHO" selects WHO.
    auto is = [&](const char* word) {
        size_t n = std::strlen(word);
        return p.size() >= n && strncasecmp(p.c_str(), word, n) == 0;
    };
    const std::vector<std::string> t = Tokens(p);
    try {
        if (is("WHO")) return SiteWho(Client, u);
        // CHMOD is acknowledged without changing anything.
        if (is("CHMOD")) return "200 CHMOD command successful.";
        if (is("CHAT")) return SiteChat(Client, u, p, t);
        if (is("MSG")) {
            // substr(3) drops the word "MSG". The text keeps its leading space.
            const std::string text = OneLine(p.substr(3));
            if (Trim(text).empty()) return "501 Incorrect or missing parameters.";
            QFLog_Perform(Client, QLFLogAction_INFO, false,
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

std::string TFQLFMain::SiteWho(QFTP_TFtpCtrlSocket* Client, TQLFOnlineUser* u) {
    if (!u->FAllowCMDSITEWHO) return "501 SITE option is not supported.";
    const std::string local = Client->LocalIP();
    std::string lines;
    int listed = 0;
    for (TQLFOnlineUser* o : FQLFOnlineUserList.OnlineUserList) {
        QFTP_TFtpCtrlSocket* c = o->PFTPCtrlSocket;
        if (!c) continue;
        const std::string home = o->PQLFUserAccount ? o->PQLFUserAccount->TweakHomeIP : std::string(kAllIPHomes);
        // A session is listed only if its account's home IP is all, empty, or this connection's
        // local address.
        if (home != kAllIPHomes && home != local && !home.empty()) continue;
        // Indexed by the session's current action type, which has six names.
        static const char* const kActions[] = {"Idle", "Logging", "Logged", "Uploading", "Downloading", "Downloading"};
        // The average speed is converted from bytes to bits. It is shown in kbps up to 1e6, in
        // Mbps up to 1e9, and in Gbps above that. For example, 250000 bytes per second gives "2.00
        // Mbps".
        double bits = double(c->ZTransfer.AvgSpeed()) * 8;
        char speed[48];
        if (bits <= 1000000)
            std::snprintf(speed, sizeof speed, "%.2f %s", bits / 1000, "kbps");
        else if (bits <= 1000000000)
            std::snprintf(speed, sizeof speed, "%.2f %s", bits / 1000000, "Mbps");
        else
            std::snprintf(speed, sizeof speed, "%.2f %s", bits / 1000000000, "Gbps");
        const std::string who = c->HostName.empty() ? c->GetPeerAddr() : c->GetPeerAddr() + "/" + c->HostName;
        lines += "200-" + o->FAccountName + " - " + QLFFormatDateTime(o->ConnectedDate) + " - " + who + " - " +
                 kActions[o->FStatsCurrentActionType] + " - " + speed + "\r\n";
        ++listed;
    }
    return "200-SITE WHO Result : " + std::to_string(FQLFOnlineUserList.Count()) + " Clients\r\n" +
           "200-ID - Login Time - IP/Hostname - Action - Speed\r\n" + lines + "200 End of SITE WHO";
}

std::string TFQLFMain::SiteChat(QFTP_TFtpCtrlSocket* Client, TQLFOnlineUser* u, const std::string& p,
                                const std::vector<std::string>& t) {
    if (!u->FAllowCMDSITECHAT) return "501 SITE option is not supported.";
    if (t.size() < 2) return "501 Incorrect or missing parameters.";
    const std::string target = Trim(t[1]);
    // The message is whatever follows the first occurrence of the target after "CHAT". For
    // example, "CHAT bob hello there" sends "hello there" to bob.
    size_t at = p.find(t[1], t[0].size());
    const std::string message = OneLine(Trim(at == std::string::npos ? "" : p.substr(at + t[1].size())));
    if (target.empty() || message.empty()) return "501 Incorrect or missing parameters.";
    const std::string local = Client->LocalIP();
    bool sent = false;
    for (TQLFOnlineUser* o : FQLFOnlineUserList.OnlineUserList) {
        QFTP_TFtpCtrlSocket* c = o->PFTPCtrlSocket;
        // Recipients are matched by account name without regard to case, and they must allow chat
        // themselves. Every matching session receives a 214 line.
        if (!c || strcasecmp(o->FAccountName.c_str(), target.c_str()) != 0 || !o->FAllowCMDSITECHAT) continue;
        const std::string home = o->PQLFUserAccount ? o->PQLFUserAccount->TweakHomeIP : std::string(kAllIPHomes);
        if (home != kAllIPHomes && home != local && !home.empty()) continue;
        FtpServer->SendAnswer(c, "214 " + u->FAccountName + " sent you : " + message);
        sent = true;
    }
    return sent ? "200 You sent message : \"" + message + "\" to " + target
                : "501 Message not sent : User \"" + target + "\" not found/not connected.";
}

std::string TFQLFMain::SitePswd(TQLFOnlineUser* u, const std::vector<std::string>& t) {
    // Strips one leading quote when at least three characters remain, and one trailing quote when
    // at least two remain. For example, "\"abc\"" gives abc. Tokens are split on spaces, so quotes
    // cannot carry a space into a password.
    auto unquote = [](std::string s) {
        s = Trim(s);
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
    TQLFSettings& set = DM.QLFSettings();
    const bool ci = set.OptionsCaseInsensitivePasswd() && !set.OptionsEncryptAccountPasswds();
    // The old password is verified under the same case rule as the login. The new one is stored in
    // salted form and written back through the write-behind writer.
    if (!FVerifier.Verify(a->LoginPasswdValue, oldPw, set.OptionsEncryptAccountPasswds(), ci))
        return "431 Password was not changed. Current password does not match.";
    a->LoginPasswdValue = QLFPasswordHashNew(ci ? QLFFoldCase(newPw) : newPw);
    FWriteBehind->SetKey(FQLFUserAcctList->FileName, a->AccountName, "Pass", a->LoginPasswdValue);
    return "230 Password has been changed for the ftp-account.";
}
