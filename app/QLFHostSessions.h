// Sessions: connect and the address rules, the commands as the host sees
// them, USER and PASS, quit and disconnect, the idle time-out; and what an
// administrator does to a session: kick it, give it credit, send it a message.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/QLFTypesHammerIP.h"
#include "app/QLFHostAccounts.h"
#include "app/QLFHostCore.h"
#include "app/QLFHostSite.h"

class TQLFHostSessions {
public:
    TQLFHostSessions(TQLFHostCore& core, TQLFHostAccounts& accounts, TQLFHostSite& site)
        : C(core), FAccounts(accounts), FSite(site) {}

    // --- the engine's hooks
    void ClientConnect(QFTP_TFtpCtrlSocket* Client);
    void ClientCommand(QFTP_TFtpCtrlSocket* Client, std::string& Keyword, std::string& Params, std::string& Answer);
    void AnswerToClient(QFTP_TFtpCtrlSocket* Client, const std::string& Answer);
    // USER: false when the login may not go on (the reply is sent).
    bool CheckAccount(QFTP_TFtpCtrlSocket* Client);
    bool TlsRequired(const std::string& name);
    int Authenticate(QFTP_TFtpCtrlSocket* Client, const std::string& UserName, const std::string& Password);
    void Logged(QFTP_TFtpCtrlSocket* Client);
    void ClientQuit(QFTP_TFtpCtrlSocket* Client);
    void ClientDisconnect(QFTP_TFtpCtrlSocket* Client);

    // --- once a second
    void Tick();        // the idle time-out
    void HammerTick();  // blocks whose time is up

    // --- an administrator's operations, by connection ID ("[000042]"); false: no such session
    TQLFOnlineUser* Find(const std::string& connectionID) const;
    bool Kick(const std::string& connectionID);
    int KickAll();
    // Adds bytes (negative: takes) to the ratio credit of the session's account.
    bool GiveCredit(const std::string& connectionID, int64_t bytes);
    // A "214" line to the client, as SITE CHAT sends.
    bool SendMessage(const std::string& connectionID, const std::string& text);
    // Gives (positive) or takes back (negative) credit in the account's ratio unit and tells the
    // client; *said: the line sent.
    bool ChangeCredit(const std::string& connectionID, int64_t amount, std::string* said);
    // Aborts the session's data transfer; false when there is none.
    bool StopTransfer(const std::string& connectionID);
    // A deny rule for the address in the banned list, logged.
    void BanAddress(const std::string& ip);
    // For logins outside FTP (the console): refused by the banned list or a block, and a failure counted.
    bool AddressRefused(const std::string& ip);
    void CountFailedAttempt(const std::string& ip);
    size_t HammerCount() const { return FQLFHammerList.Count(); }
    void ClearHammerList() { FQLFHammerList.Clear(); }

    // A session ended (the shutdown may be waiting for the last one).
    std::function<void()> OnSessionEnded;

private:
    bool CheckUser(QFTP_TFtpCtrlSocket* Client, const std::string& sUser, int& code, const std::string& sPass);
    void UpgradeStoredPassword(TQLFUserAcct& a, TQLFGroupAcct* member, const std::string& sPass);
    // The banned-address list, then anti-hammering; false when the client is refused (event and log done).
    bool CheckConnectAddress(QFTP_TFtpCtrlSocket* Client);
    void Drop(QFTP_TFtpCtrlSocket* c);

    TQLFHostCore& C;
    TQLFHostAccounts& FAccounts;
    TQLFHostSite& FSite;
    // The records, owned by their own address: a disconnect finds its own without a scan.
    std::unordered_map<const TQLFOnlineUser*, std::unique_ptr<TQLFOnlineUser>> FSessions;
    TQLFHammerList FQLFHammerList;
};
