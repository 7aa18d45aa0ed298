/*
 * Handles each control connection from connect to disconnect. ClientConnect creates an online-user
 * record, owned in FSessions and listed in C.Online, and then applies the closed-server, address,
 * ban and same-IP checks. Logins pass through CheckAccount at USER, then Authenticate and
 * CheckUser at PASS. CheckUser applies account and group limits, sets the home folder, and
 * upgrades a stored password that is not salted. ClientDisconnect writes the per-session files and
 * frees the record. Tick and HammerTick run once a second for idle time-outs and expiring blocks,
 * and the remaining methods act on a session found by its connection ID.
 */
#include "app/QLFHostSessions.h"

#include <cstdio>
#include <ctime>

#include "accounts/QLFTypesAccountsMerge.h"
#include "accounts/QLFTypesCheckIPACL.h"
#include "app/QLFGlobals.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "platform/text.h"

// --- connect -------------------------------------------------------------------------

void TQLFHostSessions::ClientConnect(QFTP_TFtpCtrlSocket* Client) {
    TQLFSettings& set = C.Settings();
    {
        time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        // The connection is counted under the local hour in which it arrived.
        C.Stats->ClientConnected(local.tm_hour);
    }
    // FSessions owns the record, keyed by its raw pointer. C.Online and the socket hold only that
    // pointer until ClientDisconnect erases the entry.
    auto owned = std::make_unique<TQLFOnlineUser>(set.SummaryStats_UserGroupStats_UserStatsEnabled(),
                                                  set.SummaryStats_UserGroupStats_GroupStatsEnabled());
    TQLFOnlineUser* u = owned.get();
    char id[16];
    // With %.6d the sequence number has at least six digits, so 42 becomes "[000042]".
    std::snprintf(id, sizeof id, "[%.6d]", C.Stats->GetConnIDSeq());
    u->FConnectionID = id;
    u->PFTPCtrlSocket = Client;
    u->FConnectionIP = Client->GetPeerAddr();
    // Until a login sets the account name in CheckUser, the session shows its peer address as its
    // name.
    u->FAccountName = u->FConnectionIP;
    u->ConnectedDate = platform::NowDateTime();
    u->UsersFileName = C.Users->FileName;
    u->GroupsFileName = C.Groups->FileName;
    u->FileWriter = C.Writer.get();
    const TQLFStringList& ips = set.LogOptions_IPLogging_IPList();
    u->FIsIPLoggedToScreen = CheckLogIPScreen(u->FConnectionIP, ips, set.LogOptions_IPLogging_IPList_LogAllOnlyOrNone(),
                                              set.LogOptions_IPLoggingWhere());
    u->FIsIPLoggedToFile = CheckLogIPFile(u->FConnectionIP, ips, set.LogOptions_IPLogging_IPList_LogAllOnlyOrNone(),
                                          set.LogOptions_IPLoggingWhere());
    u->FEventOnError = [this](TQLFOnlineUser*, const std::string& m) { C.Log(nullptr, QLFLogAction_ERROR, m); };
    Client->BeginHostSession(u, u->ConnectedDate, set.AdvancedRecvBuffer());
    // The session is registered before any check below, so every refusal closes a client that is
    // already listed in C.Online and FSessions.
    C.Online.Add(u);
    FSessions.emplace(u, std::move(owned));
    C.Log(Client, QLFLogAction_FTPClient_IPConnected, "");

    // A negative kind skips the log line. A refusal always raises its event, closes the client and
    // counts as refused.
    auto refuse = [&](TQLFEventMgrType ev, int kind) {
        C.Event(Client, ev);
        if (kind >= 0) C.Log(Client, kind, "");
        Client->Close();
        C.Stats->ConnectionRefused();
    };
    if (!C.LoginsOpen || QLFGlobals.QLFTerminate.IsPendingClientDisconnects())
        return refuse(QLFEventMgrType_OnServerClosed, QLFLogAction_Server_IsClosed);
    // CheckConnectAddress raises its own event and writes its own log, so only the close and the
    // count happen here.
    if (!CheckConnectAddress(Client)) {
        Client->Close();
        C.Stats->ConnectionRefused();
        return;
    }
    C.Stats->ClientAdmitted(C.Server->ClientCount());
    // Only logged-in sessions from the same address count. A second connection that is still
    // anonymous at the socket level is not refused here, and the check runs only when at least two
    // sessions are online.
    if (C.Online.Count() >= 2 && set.OptionsRefuseMultiConnFromSameIP())
        for (TQLFOnlineUser* other : C.Online.OnlineUserList)
            if (other != u && other->PFTPCtrlSocket && other->PFTPCtrlSocket->Logged &&
                other->FConnectionIP == u->FConnectionIP)
                return refuse(QLFEventMgrType_OnAccountSameIPConnect, QLFLogAction_FTPClient_IPAlreadyConnected);
    C.Log(Client, QLFLogAction_FTPClient_WelcomeMOTD, "");
    C.Event(Client, QLFEventMgrType_OnAccountShowWelcomeMsg);
}

// --- commands and replies ------------------------------------------------------------------

void TQLFHostSessions::ClientCommand(QFTP_TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params,
                                     std::string& Answer) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    // A socket without a session record is ignored.
    if (!u) return;
    const bool pass = Keyword == "PASS";
    // The password is masked in the last-command field unless the settings allow passwords in the
    // log.
    u->FStatsLastCMD = pass && !C.Settings().LogOptions_ShowPasswdInLog() ? "PASS ******" : Keyword + " " + Params;
    if (Keyword == "NOOP") {
        // NOOP resets the idle counter only when the session allows it, so a client cannot stay
        // connected by sending NOOP alone.
        if (u->FAllowCmdNOOP) u->FStatsIdleSec = 0;
        C.Log(Client, QLFLogAction_FTPClient_Protocol_FromClient, Keyword + " " + Params);
        return;
    }
    u->FStatsIdleSec = 0;
    // PASS is logged under its own action, which keeps it apart from the other commands in the
    // log.
    if (pass)
        C.Log(Client, QLFLogAction_FTPClient_Protocol_FromClient_PASSWD, Params);
    else
        C.Log(Client, QLFLogAction_FTPClient_Protocol_FromClient, Keyword + " " + Params);
    // SITE is answered here only when the socket is ready. Otherwise Answer is left as it came in.
    if (Keyword == "SITE" && Client->FtpState() == QFTP_ftpcReady) Answer = FSite.SiteCommand(Client, u, Params);
}

void TQLFHostSessions::AnswerToClient(QFTP_TFtpCtrlSocket* Client, const std::string& Answer) {
    size_t p = 0;
    // Each CRLF-separated line is logged on its own. For "220-a\r\n220 b\r\n" the log gets "220-a"
    // and then "220 b". The trailing CRLF adds no empty line, because the loop ends once p reaches
    // the size.
    while (p < Answer.size()) {
        size_t e = Answer.find("\r\n", p);
        C.Log(Client, QLFLogAction_FTPClient_Protocol_FromServer,
              Answer.substr(p, e == std::string::npos ? std::string::npos : e - p));
        if (e == std::string::npos) break;
        p = e + 2;
    }
}

// --- USER and PASS ----------------------------------------------------------------------

bool TQLFHostSessions::CheckAccount(QFTP_TFtpCtrlSocket* Client) {
    // Decided before anything about the account shows: an unknown name gets the same reply.
    const bool tlsRequired = TlsRequired(Client->FUserName);
    if (tlsRequired && !Client->TlsActive()) {
        C.Server->SendAnswer(Client, "530 TLS is required: use AUTH TLS before USER.");
        return false;
    }
    // Once TLS is required for the login, data connections must be protected as well.
    Client->DataMustBeProtected = tlsRequired;
    TQLFUserAcct* a = QLFFindAccountForUser(*C.Users, Client->FUserName);
    // An unknown name is accepted here and fails later at PASS.
    if (!a) return true;
    const TQLFGroupAcct* g = QLFFindMemberGroup(*a, *C.Groups);
    bool bypass = a->TweakBypassMaxNumberOfUsers || (g && g->TweakBypassMaxNumberOfUsers);
    // A FMaxClients of 0 means no limit. A client refused at the limit is closed, but the method
    // still returns true.
    if (C.Server->FMaxClients > 0 && C.Server->ClientCount() >= C.Server->FMaxClients && !bypass) {
        C.Event(Client, QLFEventMgrType_OnServerTooManyUsers);
        C.Log(Client, QLFLogAction_Server_TooManyUsers, "");
        Client->Close();
        return true;
    }
    // Only the whole-day parts are compared, so the login is refused from the start of the expiry
    // day itself.
    if (a->ExpireLoginByDateEnabled && int64_t(a->ExpireLoginByDateValue) <= int64_t(platform::NowDateTime())) {
        time_t secs = time_t((double(int64_t(a->ExpireLoginByDateValue)) - 25569.0) * 86400.0);
        tm t{};
        gmtime_r(&secs, &t);
        char when[64];
        strftime(when, sizeof when, "%b %-d, %Y (%Y-%m-%d)", &t);
        C.Server->SendAnswer(Client,
                             std::string("421 INFO: ftp-client connection failed. Account expired on ") + when + ".");
        Client->Close();
    }
    return true;
}

// Which account a name logs in to is known only with the password: TLS is required
// when any account the name may reach requires it (its own or its group's switch),
// or by the server's rule unless every such account is anonymous (no password) and
// the rule leaves those out.
bool TQLFHostSessions::TlsRequired(const std::string& name) {
    TQLFSettings& set = C.Settings();
    const std::vector<TQLFUserAcct*> reachable = C.Users->GetLoginCandidates(name);
    // With no reachable account this starts false. An unknown name therefore follows the server
    // rule as a named one would, and the reply gives nothing away.
    bool anonymousOnly = !reachable.empty();
    for (const TQLFUserAcct* a : reachable) {
        const TQLFGroupAcct* g = QLFFindMemberGroup(*a, *C.Groups);
        // One reachable account or group that requires TLS is enough to require it for the name.
        if (a->TweakRequireTLS || (g && g->TweakRequireTLS)) return true;
        anonymousOnly = anonymousOnly && !a->LoginNameEnabled && !a->LoginPasswdEnabled && !(g && g->LoginPasswdEnabled);
    }
    return set.FtpsRequireTLSForLogins() && (set.FtpsRequireTLSForAnonymous() || !anonymousOnly);
}

int TQLFHostSessions::Authenticate(QFTP_TFtpCtrlSocket* Client, const std::string& UserNameRef,
                                   const std::string& Password) {
    const std::string UserName = UserNameRef;  // the login rewrites the connection's name, which this may alias
    TQLFSettings& set = C.Settings();
    C.Event(Client, QLFEventMgrType_OnAccountIssuedUserAndPass);
    // Attempts are refused only once the count exceeds the limit, not when it equals it.
    if (set.OptionsLimitLoginAttemptsEnabled() && Client->QLF_LoginAttempts > set.OptionsLimitLoginAttempts()) {
        if (set.OptionsLimitLoginAttemptsKickAndBan()) {
            // A "-" entry bans the address. The log line is written only when BannedIPs_AddIPMask
            // reports true.
            const std::string rule = "-" + Client->GetPeerAddr();
            if (set.BannedIPs_AddIPMask(rule))
                C.Log(nullptr, QLFLogAction_BANIP_AddedToList, "[" + rule + "] was added to the ban-ip-list.");
        }
        C.Event(Client, QLFEventMgrType_OnAccountExceedUserPass);
        return QLF_AuthTooManyAttempts;
    }
    int code = 0;
    if (CheckUser(Client, UserName, code, Password)) {
        TQLFOnlineUser* u = QLFSessionOf(Client);
        // An anonymous login logs the name and the given password together, and other logins log
        // nothing extra.
        C.Log(Client, QLFLogAction_FTPClient_LoggedIn, u && u->FIsAnonymous ? UserName + "/" + Password : "");
        return 0;
    }
    if (code == QLF_AuthTooManyLogins) C.Event(Client, QLFEventMgrType_OnAccountTooManyUsersForAcct);
    return code;
}

bool TQLFHostSessions::CheckUser(QFTP_TFtpCtrlSocket* Client, const std::string& sUser, int& code,
                                 const std::string& sPass) {
    TQLFSettings& set = C.Settings();
    TQLFOnlineUser* u = QLFSessionOf(Client);
    TQLFLoginMatch m;
    // A missing session or a failed match is not counted in the refused-login statistics, unlike
    // the refusals below.
    if (!u || !LoginCheckUSER(*C.Users, *C.Groups, set, Client->IpConnectedTo, sUser, sPass, C.Verifier, m)) {
        code = QLF_AuthNoAccountMatch;
        return false;
    }
    TQLFUserAcct* a = m.Account;
    // Each refusal below records its code and counts a refused login.
    auto refuse = [&](int c) {
        code = c;
        C.Stats->LoginRefused();
        return false;
    };
    TQLFGroupAcct* g = m.Group;
    if (!a->AccountEnabled || (g && !g->GroupEnabled)) {
        C.Event(Client, QLFEventMgrType_OnAccountDisabled);
        return refuse(QLF_AuthDisabled);
    }
    // The group's rules and limits apply only when the account's group membership is enabled. The
    // disabled-group check above applies regardless.
    TQLFGroupAcct* member = a->GroupMemberEnabled ? g : nullptr;
    // The account's rules, then the group's.
    if (!TQLFCheckIPACL().IsOK(Client->GetPeerAddr(), Client->HostName, a->slIPAccessDenyList,
                               member ? &member->slIPAccessDenyList : nullptr)) {
        C.Log(Client, QLFLogAction_IPACL_Denied,
              "Client was DENIED access due to IP Access-Control List. IP:[" + Client->GetPeerAddr() + "] HostName:[" +
                  Client->HostName + "]");
        return refuse(QLF_AuthUnauthorizedIP);
    }
    // The account's connection count and the group's user count are each compared with their own
    // limit, and reaching the limit refuses the login.
    if (a->TweakMaxConnByUserEnabled && a->CurrentConnByUser >= a->TweakMaxConnByUserValue)
        return refuse(QLF_AuthTooManyLogins);
    if (member && member->TweakMaxConnByUserEnabled && member->CurrentUser >= member->TweakMaxConnByUserValue)
        return refuse(QLF_AuthTooManyLogins);
    // The account's per-address limit wins over the group's, and a limit below 1 means none. With
    // a limit of 2 and two logged sessions of this account from this address, the login is
    // refused. The caller's own session counts only if it is already logged in.
    int limit = a->TweakMaxConnByIPEnabled                  ? a->TweakMaxConnByIPValue
                : member && member->TweakMaxConnByIPEnabled ? member->TweakMaxConnByIPValue
                                                            : 0;
    if (limit >= 1) {
        int same = 0;
        for (TQLFOnlineUser* o : C.Online.OnlineUserList)
            if (o->PFTPCtrlSocket && o->PFTPCtrlSocket->Logged && o->FConnectionIP == u->FConnectionIP &&
                o->PQLFUserAccount == a)
                ++same;
        if (same >= limit) return refuse(QLF_AuthTooManyForIP);
    }
    const TQLFSessionSettings eff = QLFMergeSessionSettings(*a, member);
    u->ApplySessionSettings(eff);
    // On a repeated login of a logged-in session, the home folder and the current folder stay as
    // they are.
    if (!Client->Logged) {
        if (u->Directories.GetEntryCount() == 0) {
            C.Log(Client, QLFLogAction_ERROR_USER,
                  "NO HOME-DIRECTORY was defined for the account-name:[" + a->LoginNameValue +
                      "] for the submitted login:[" + sUser + "]");
            return refuse(QLF_AuthInvalidHomeDir);
        }
        // The first directory entry is taken as the home folder. It must exist and pass the
        // session's access check.
        const std::string home = u->Directories.Entries[0].sDir;
        if (!platform::DirectoryExists(home) || !u->Checks().CheckDIRAccess(home)) {
            C.Log(Client, QLFLogAction_ERROR_USER,
                  "The HOME-DIRECTORY defined for the account-name:[" + a->LoginNameValue +
                      "] for the submitted login:[" + sUser +
                      "] is INVALID and/or has INSUFFICENT-ACCESS-RIGHTS defined, directory:[" + home + "].");
            return refuse(QLF_AuthInvalidHomeDir);
        }
        Client->SetHomeDir(home);
        Client->SetDirectory(home);
    }
    Client->SetSpeedLimits(eff.SpeedLimitEnabled, eff.SpeedLimitDownloadValue, eff.SpeedLimitUploadValue);
    u->FAccountName = a->AccountName;
    u->PQLFUserAccount = a;
    u->PQLFGroupAccount = member;
    u->FStatsIdleSec = 0;
    // An anonymous session shows the typed name followed by the account name in brackets.
    if (!Client->Logged) {
        u->FIsAnonymous = m.Kind == cumtANONYMOUS;
        Client->MarkLoggedIn(u->FIsAnonymous ? sUser + " [" + a->AccountName + "]" : sUser, a->AccountName);
        // A successful first login clears the address from the anti-hammer list.
        FQLFHammerList.RemoveIP(Client->GetPeerAddr());
    }
    u->SetActivity(tLogged, "Logged ...");
    ++a->CurrentConnByUser;
    if (member) ++member->CurrentUser;
    C.Stats->LoginAccepted(u->FIsAnonymous);
    // The password upgrade comes last, after the login has been fully accepted and counted.
    UpgradeStoredPassword(*a, member, sPass);
    return true;
}

// A login that met an older password form stores the salted form instead.
void TQLFHostSessions::UpgradeStoredPassword(TQLFUserAcct& a, TQLFGroupAcct* member, const std::string& sPass) {
    TQLFSettings& set = C.Settings();
    const bool md5 = set.OptionsEncryptAccountPasswds();
    // When passwords are case-insensitive and not MD5, the new hash is made from the case-folded
    // text.
    const std::string typed = set.OptionsCaseInsensitivePasswd() && !md5 ? QLFFoldCase(sPass) : sPass;
    try {
        if (a.LoginPasswdEnabled) {
            // The account's own password takes precedence. The group's password is upgraded only
            // when the account has no password enabled.
            if (QLFPasswordFormOf(a.LoginPasswdValue, md5) == TQLFPasswordForm::Salted) return;
            a.LoginPasswdValue = QLFPasswordHashNew(typed);
            C.Writer->SetKey(C.Users->FileName, a.AccountName, "Pass", a.LoginPasswdValue);
        } else if (member && member->LoginPasswdEnabled &&
                   QLFPasswordFormOf(member->LoginPasswdValue, md5) != TQLFPasswordForm::Salted) {
            member->LoginPasswdValue = QLFPasswordHashNew(typed);
            C.Writer->SetKey(C.Groups->FileName, member->GroupName, "Pass", member->LoginPasswdValue);
        }
    } catch (const std::exception& e) {
        C.Log(nullptr, QLFLogAction_ERROR, std::string("PASSWORD: ") + e.what());
    }
}

void TQLFHostSessions::Logged(QFTP_TFtpCtrlSocket* Client) {
    C.Event(Client, QLFEventMgrType_OnAccountLoggedIn);
    C.SendMOTD(Client);
}

// --- quit and disconnect ----------------------------------------------------------------

void TQLFHostSessions::ClientQuit(QFTP_TFtpCtrlSocket* Client) {
    C.Event(Client, QLFEventMgrType_OnAccountQuit);
    Drop(Client);
}

void TQLFHostSessions::Drop(QFTP_TFtpCtrlSocket* c) {
    // The data socket is closed first, and only when it is not already closed. Then the control
    // connection is closed.
    if (c->FDataSocket->State() != QFTP_wsClosed) c->FDataSocket->Close();
    c->Close();
}

void TQLFHostSessions::ClientDisconnect(QFTP_TFtpCtrlSocket* Client) {
    TQLFOnlineUser* u = QLFSessionOf(Client);
    // Without a session record there is nothing to write or remove.
    if (!u) return;
    TQLFSettings& set = C.Settings();
    TQLFFiles& files = C.Files();
    C.Log(Client, QLFLogAction_FTPClient_Disconnected, "");
    // Transfer logs, quota and ratio credit are written only for sessions that logged in. Each
    // failure is logged, and the disconnect continues.
    if (Client->Logged) {
        std::string err;
        const double now = platform::NowDateTime();
        const std::string usage = files.GetFilePath(QLFFileLogXferFiles, QLFFileLocationAPPDATA);
        const std::string xfer = files.GetFilePath(QLFFileLogTransfers, QLFFileLocationAPPDATA);
        if (set.SummaryStats_ThirdParty_UserStatsEnabled() && !u->SaveUserStatus(usage, err, now))
            C.Log(nullptr, QLFLogAction_LOG_ERROR, "XFER-LOG: Error writing to file:[" + usage + "]");
        if (set.SummaryStats_ThirdParty_FilesXferEnabled() && !u->SaveTransferListToFile(xfer, err, now))
            C.Log(nullptr, QLFLogAction_LOG_ERROR, "XFER-LOG: Error writing to file:[" + xfer + "]");
        if (u->FDiskQuotaEnabled && !u->WriteQuotaToDisk(C.Users->FileName, err))
            C.Log(nullptr, QLFLogAction_LOG_ERROR,
                  "QUOTA: Error saving QUOTA for user:[" + u->FAccountName + "] to file:[" + err + "]");
        if (u->FPrivateP2PRatioEnabled && !u->WriteCreditToDisk(C.Users->FileName, err))
            C.Log(nullptr, QLFLogAction_LOG_ERROR,
                  "RATIO: Error saving RATIO for user:[" + u->FAccountName + "] to file:[" + err + "]");
    }
    C.Event(Client, QLFEventMgrType_OnAccountDisconnected);
    FAccounts.NoteAccountTouched(*u);  // its counters are written as it goes
    // The socket is detached and the record is removed from C.Online before FSessions frees it,
    // and u must not be used after the erase.
    Client->EndHostSession();
    C.Online.Remove(u);
    FSessions.erase(u);
    if (OnSessionEnded) OnSessionEnded();
}

// --- address rules and anti-hammering ------------------------------------------------------

// The banned-address list, then anti-hammering; false when the client is refused (event and log done).
bool TQLFHostSessions::CheckConnectAddress(QFTP_TFtpCtrlSocket* Client) {
    TQLFSettings& set = C.Settings();
    const std::string ip = Client->GetPeerAddr();
    TQLFStringList banned;
    set.BannedIPs_GetAsStringList(banned);
    // The banned list is checked first. The event is raised only when blocking banned addresses is
    // enabled, but the log line is always written.
    if (!TQLFCheckIPACL().IsOK(ip, Client->HostName, banned)) {
        if (set.OptionsBlockBannedIP()) C.Event(Client, QLFEventMgrType_OnAccountIsBanned);
        C.Log(Client, QLFLogAction_FTPClient_BannedIP, "");
        return false;
    }
    // A client is let through when anti-hammering is off or its address has not reached its
    // time-out.
    if (!set.AdvancedAntiHammerEnable() ||
        !FQLFHammerList.Process_IsIPInTheTimeoutCornerNow(ip, set.AdvancedAntiHammerBlockIPNumAttempts(),
                                                          set.AdvancedAntiHammerBlockIPForXMin()))
        return true;
    C.Event(Client, QLFEventMgrType_OnAccountHammeringLogin);
    // An address already listed under any of the three prefixes is not added again.
    const bool listed = banned.IndexOf("*" + ip) >= 0 || banned.IndexOf("-" + ip) >= 0 || banned.IndexOf("!" + ip) >= 0;
    if (!listed) {
        const bool block = set.AdvancedAntiHammerBlockInsteadOfBan();
        // A "!" entry marks a temporary block that HammerTick removes later, while a "-" entry is
        // a lasting ban.
        set.BannedIPs_AddIPMask((block ? "!" : "-") + ip);
        C.Log(Client, block ? QLFLogAction_FTPClient_IPBlocked : QLFLogAction_FTPClient_BannedIP, "");
    }
    return false;
}

// Blocks whose time is up lose their "!" entries in the banned list.
void TQLFHostSessions::HammerTick() {
    TQLFSettings& set = C.Settings();
    // The banned list is read and written only when some address has left its time-out.
    if (!FQLFHammerList.RemoveIPsFromTheTimeoutCorner(set.AdvancedAntiHammerBlockIPInXSeconds())) return;
    TQLFStringList banned;
    set.BannedIPs_GetAsStringList(banned);
    const size_t before = banned.Items.size();
    // A "!" entry is removed once its address is no longer in the hammer list.
    std::erase_if(banned.Items, [this](const std::string& e) {
        return !e.empty() && e[0] == '!' && !FQLFHammerList.IsIPInList(e.substr(1));
    });
    // The settings are rewritten only when an entry was removed.
    if (banned.Items.size() != before) set.BannedIPs_SetFromStringList(banned);
}

// --- the idle time-out ----------------------------------------------------------------------

void TQLFHostSessions::Tick() {
    // The loop runs from the end, so removing entry i leaves the indexes still to visit unchanged.
    for (int i = C.Online.Count(); i-- > 0;) {
        TQLFOnlineUser* u = C.Online[i];
        // A HASH being computed keeps the session busy however long it takes.
        const bool working = u->PFTPCtrlSocket && u->PFTPCtrlSocket->Working();
        // With a time-out of 300, a session is dropped on the tick where its idle count reaches
        // 301.
        u->FStatsIdleSec = working ? 0 : u->FStatsIdleSec + 1;
        if (!u->FTweakTimeOutEnabled || u->FTweakTimeOutValue >= u->FStatsIdleSec || !u->PFTPCtrlSocket) continue;
        QFTP_TFtpCtrlSocket* c = u->PFTPCtrlSocket;
        // Only sessions whose control socket is still connected are timed out.
        if (c->State() != QFTP_wsConnected) continue;
        // The reply goes out before the close, so the client learns why.
        C.Event(c, QLFEventMgrType_OnAccountTimedOut);
        c->SetAbortingTransfer(true);
        Drop(c);
    }
}

// --- an administrator's operations --------------------------------------------------------

TQLFOnlineUser* TQLFHostSessions::Find(const std::string& connectionID) const {
    for (TQLFOnlineUser* u : C.Online.OnlineUserList)
        if (u->FConnectionID == connectionID && u->PFTPCtrlSocket) return u;
    return nullptr;
}

bool TQLFHostSessions::Kick(const std::string& connectionID) {
    TQLFOnlineUser* u = Find(connectionID);
    if (!u) return false;
    C.Log(u->PFTPCtrlSocket, QLFLogAction_INFO_SERVER, "Session " + connectionID + " was kicked by the administrator.");
    // The 421 reply is sent before the transfer is aborted and the connection dropped.
    C.Reply(u->PFTPCtrlSocket, "421 ftp-client connection was closed by administrator.");
    u->PFTPCtrlSocket->SetAbortingTransfer(true);
    Drop(u->PFTPCtrlSocket);
    return true;
}

int TQLFHostSessions::KickAll() {
    // The count is taken before DisconnectAll, so it is the number of clients that were connected.
    const int n = C.Server->ClientCount();
    C.Server->DisconnectAll();
    return n;
}

bool TQLFHostSessions::GiveCredit(const std::string& connectionID, int64_t bytes) {
    TQLFOnlineUser* u = Find(connectionID);
    // Credit is given only to a session with ratio enabled and an account attached.
    if (!u || !u->FPrivateP2PRatioEnabled || !u->PQLFUserAccount) return false;
    u->SetPrivateP2PRatioCreditValue(u->GetPrivateP2PRatioCreditValue() + double(bytes));
    C.Log(u->PFTPCtrlSocket, QLFLogAction_INFO_SERVER,
          "Session " + connectionID + " was given " + std::to_string(bytes) + " credit by the administrator.");
    return true;
}

bool TQLFHostSessions::ChangeCredit(const std::string& connectionID, int64_t amount, std::string* said) {
    TQLFOnlineUser* u = Find(connectionID);
    // An amount of zero is refused. The unit follows the ratio's count method, either files or
    // bytes.
    if (!u || !u->FPrivateP2PRatioEnabled || amount == 0) return false;
    const bool files = u->FPrivateP2PRatioCountMethod == QLFRatio_FilesPerSession ||
                       u->FPrivateP2PRatioCountMethod == QLFRatio_FilesPerAccount;
    const char* unit = files ? "file(s)" : "byte(s)";
    u->SetPrivateP2PRatioCreditValue(u->GetPrivateP2PRatioCreditValue() + double(amount));
    char line[256];
    // A negative amount is shown as a positive number taken back. With -500 in byte mode, the
    // message reads "takes you 500 byte(s) credit back".
    if (amount > 0)
        std::snprintf(line, sizeof line, "Administrator gave you %lld %s. New credit is %f %s.", (long long)amount,
                      unit, u->GetPrivateP2PRatioCreditValue(), unit);
    else
        std::snprintf(line, sizeof line, "Administrator takes you %lld %s credit back. New Credit is %f %s.",
                      (long long)-amount, unit, u->GetPrivateP2PRatioCreditValue(), unit);
    *said = line;
    C.Log(u->PFTPCtrlSocket, QLFLogAction_INFO_SERVER, "Session " + connectionID + ": " + *said);
    C.Reply(u->PFTPCtrlSocket, "214 " + *said);
    return true;
}

bool TQLFHostSessions::StopTransfer(const std::string& connectionID) {
    TQLFOnlineUser* u = Find(connectionID);
    if (!u) return false;
    QFTP_TFtpCtrlSocket* c = u->PFTPCtrlSocket;
    QFTP_TWSocket* data = c->FDataSocket.get();
    // Nothing is stopped unless the data connection is up or a file is open.
    if (data->State() != QFTP_wsConnected && !c->HasOpenedFile) return false;
    // The error text and the aborting flag are set before the data socket is aborted.
    c->TransferError = "ABORT requested by administrator";
    c->SetAbortingTransfer(true);
    data->Abort();
    C.Log(c, QLFLogAction_INFO_SERVER, "Session " + connectionID + ": the transfer was stopped by the administrator.");
    return true;
}

void TQLFHostSessions::BanAddress(const std::string& ip) {
    // The "-" prefix makes a lasting ban. A log line is written only when BannedIPs_AddIPMask
    // reports true.
    if (C.Settings().BannedIPs_AddIPMask("-" + ip)) C.Log(nullptr, QLFLogAction_INFO_SERVER, "[" + ip + "] was added to the ban-ip-list.");
}

bool TQLFHostSessions::AddressRefused(const std::string& ip) {
    // A block lives in the hammer list itself ("!" entries only mirror it).
    if (const TQLFHammer* h = FQLFHammerList.Find(ip); h && h->FTimeOut >= 1) return true;
    TQLFStringList banned;
    C.Settings().BannedIPs_GetAsStringList(banned);
    // The banned list is checked against the address alone, with an empty host name.
    return !TQLFCheckIPACL().IsOK(ip, "", banned);
}

void TQLFHostSessions::CountFailedAttempt(const std::string& ip) {
    TQLFSettings& set = C.Settings();
    // Nothing happens unless anti-hammering is on and this failure puts the address into its
    // time-out.
    if (!set.AdvancedAntiHammerEnable() ||
        !FQLFHammerList.Process_IsIPInTheTimeoutCornerNow(ip, set.AdvancedAntiHammerBlockIPNumAttempts(),
                                                          set.AdvancedAntiHammerBlockIPForXMin()))
        return;
    const bool block = set.AdvancedAntiHammerBlockInsteadOfBan();
    if (set.BannedIPs_AddIPMask((block ? "!" : "-") + ip))
        C.Log(nullptr, QLFLogAction_INFO_SERVER,
              "[" + ip + "] was " + (block ? "blocked" : "added to the ban-ip-list") + " after repeated failed logins.");
}

bool TQLFHostSessions::SendMessage(const std::string& connectionID, const std::string& text) {
    TQLFOnlineUser* u = Find(connectionID);
    if (!u || u->PFTPCtrlSocket->State() != QFTP_wsConnected) return false;
    // The text is reduced to one line, so it goes out as a single 214 reply.
    C.Reply(u->PFTPCtrlSocket, "214 " + platform::text::OneLine(text));
    return true;
}
