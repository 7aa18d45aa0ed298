// The event manager: 31 fixed server events, each with an operator-set entry
// kept in the main settings file, and the reply an event sends to the client.
// Sound, e-mail, web post and program actions are performed by whoever fills
// TQLFEventMgrActions; this layer only stores their fields and calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/QLFTypesINIStorage.h"

class TQLFSettings;

// Stored as one byte; the value is the index of the event's row below.
enum TQLFEventMgrType : uint8_t {
    QLFEventMgrType_OnAccountSameIPConnect,
    QLFEventMgrType_OnServerClosed,
    QLFEventMgrType_OnServerTooManyUsers,
    QLFEventMgrType_OnAccountTooManyUsersForAcct,
    QLFEventMgrType_OnAccountIsBanned,
    QLFEventMgrType_OnAccountQuit,
    QLFEventMgrType_OnAccountDisconnected,
    QLFEventMgrType_OnAccountHammeringLogin,
    QLFEventMgrType_OnAccountShowWelcomeMsg,
    QLFEventMgrType_OnAccountIssuedUserAndPass,
    QLFEventMgrType_OnAccountExceedUserPass,
    QLFEventMgrType_OnAccountLoggedIn,
    QLFEventMgrType_OnAccountQuotaExceeded,
    QLFEventMgrType_OnAccountDisabled,
    QLFEventMgrType_OnServerIPChanged,
    QLFEventMgrType_OnServerLogFileRotate,
    QLFEventMgrType_OnServerStatRefreshed,
    QLFEventMgrType_OnFileBanned,
    QLFEventMgrType_OnFileUploaded,
    QLFEventMgrType_OnFileUploadFailed,
    QLFEventMgrType_OnFileDownloaded,
    QLFEventMgrType_OnFileDeleted,
    QLFEventMgrType_OnFolderCreated,
    QLFEventMgrType_OnFolderDeleted,
    QLFEventMgrType_OnFileRenamed,
    QLFEventMgrType_OnServerStarted,
    QLFEventMgrType_OnServerStopped,
    QLFEventMgrType_OnAccountTimedOut,
    QLFEventMgrType_OnAutoTriggerEveryDay,
    QLFEventMgrType_OnAutoTriggerEvery05mins,
    QLFEventMgrType_OnAutoTriggerEveryHour,
};
constexpr int kQLFEventMgrTypeCount = 31;

// One row of the event table. A reply event has a reply code; the welcome
// event has a code but no default text (it answers with the server name).
struct TQLFEventMgrTypeInfo {
    TQLFEventMgrType type;
    const char* sEventIDStr;  // also the section name in the settings file
    const char* sDescShort;
    const char* sDescFull;
    const char* sReplyCode;  // "" for notification-only events
    const char* sReplyDefault;
};
const TQLFEventMgrTypeInfo& QLFEventMgrTypeInfo(TQLFEventMgrType t);

// Plain record of one event's configuration.
class TQLFEventMgrEntry {
public:
    explicit TQLFEventMgrEntry(TQLFEventMgrType t);

    TQLFEventMgrType FQLFEventMgrType;
    uint8_t FActionToPerform;  // 0: reply event; 1: notification only
    std::string FEventIDStr, FEventDescShort, FEventDescFull;
    bool FSMTP_Toggle = false;
    std::string FSMTP_TO, FSMTP_CC, FSMTP_BCC, FSMTP_Subject;
    TQLFStringList FSMTP_Body;
    bool FHTTPFormPOST_Toggle = false;
    std::string FHTTPFormPOST_URL;
    bool FHTTPFormPOST_Auth_IsRequired = false;
    std::string FHTTPFormPOST_Auth_UserName, FHTTPFormPOST_Auth_Password;
    int32_t FHTTPFormPOST_Auth_MethodType = 0;  // 0 basic, 1 digest, 2 NTLM
    std::string FFTPReplyCode, FFTPReplyStrDefault;
    bool FFTPReplyCustomToggle = false;
    TQLFStringList FFTPReplyCustomStringList;
    bool FPlaySound_Toggle = false;
    std::string FPlaySound_FilePath;
    bool FExecute_Toggle = false;
    std::string FExecute_FilePath, FExecute_FileParams;
    int32_t FExecute_Mode = 0;  // -1 or 0 normal, 1 minimized unfocused, 2 maximized, 3 hidden
    bool FIsEventSetByCustomer = false;
    bool FPendingSave = false;  // only entries the console changed are saved

    // Missing section or keys keep the defaults. Needs the settings object,
    // not just its file, because the web post password is encrypted.
    void Load(TQLFSettings& settings);
    // Rewrites the entry's section; false when writing failed.
    bool Save(TQLFSettings& settings);

private:
    void ConvertOldExecutePath(TQLFSettings& settings);
};

// The settings' event entries, in the console's order.
class TQLFEventMgrEntryList {
public:
    explicit TQLFEventMgrEntryList(TQLFSettings* settings);  // creates all 31 and loads them

    TQLFEventMgrEntry* GetEntry(TQLFEventMgrType t) const;
    TQLFEventMgrEntry* GetEntryByIdx(int idx) const;
    bool GetEntryByEventIDStr(const std::string& id, TQLFEventMgrEntry*& entry) const;  // without regard to case
    int GetCount() const { return int(FEntries.size()); }
    void Load();
    bool Save();  // the pending entries; each one saved is no longer pending
    void Clear();

private:
    TQLFSettings* FSettings;  // not owned
    std::vector<std::unique_ptr<TQLFEventMgrEntry>> FEntries;
};

// --- processing -------------------------------------------------------------------

// Server-variable expansion of one text for the event's session (or none).
using TQLFEventExpandFunc = std::function<std::string(const std::string&)>;
using TQLFEventSendFunc = std::function<void(const std::string& reply)>;
// The event's server variables, in the forms its actions need.
struct TQLFEventVars {
    TQLFEventExpandFunc Expand;  // replies, mail, web address
    // One argument of a program: values stay one piece, file names physical.
    TQLFEventExpandFunc ExpandArgument;
    // Every variable as name and value, for the web post.
    std::function<std::vector<std::pair<std::string, std::string>>()> Pairs;
};
using TQLFEventActionFunc = std::function<void(const TQLFEventMgrEntry&, const TQLFEventVars&)>;

// The actions outside the reply, called only when their toggle is on; an
// unassigned one is skipped.
struct TQLFEventMgrActions {
    TQLFEventActionFunc OnPlaySound;
    TQLFEventActionFunc OnSendMail;
    TQLFEventActionFunc OnHTTPFormPOST;
    TQLFEventActionFunc OnExecute;
};

// Settings the reply depends on, taken once per event.
struct TQLFEventReplyParams {
    std::string sServerName;
    bool bHammerDoNotReply = true;
};
TQLFEventReplyParams QLFEventMgr_ReplyParams(const TQLFSettings& settings);

// CR and LF become blanks, so no text can add a reply line of its own.
std::string QLFEventMgr_OneLine(std::string s);

// Custom lines as reply lines "code-..."; with bFinal the last is "code ...".
// Lines are joined by CR LF, without a trailing one.
std::string QLFEventMgr_BuildCustomReply(const TQLFStringList& lines, const std::string& sCode, bool bFinal,
                                         const TQLFEventExpandFunc& expand);

// The reply the event sends, or none.
std::optional<std::string> QLFEventMgr_ReplyText(const TQLFEventMgrEntry& entry, const TQLFEventReplyParams& params,
                                                 const TQLFEventExpandFunc& expand);
// Sends that reply through send; true when there was one.
bool QLFEventMgr_SendReply(const TQLFEventMgrEntry& entry, const TQLFEventReplyParams& params,
                           const TQLFEventExpandFunc& expand, const TQLFEventSendFunc& send);

// All of an event's actions in their order: sound, reply, e-mail, web post,
// program. The caller does whatever follows the event.
void QLFEventMgr_Process(const TQLFEventMgrEntry& entry, const TQLFEventReplyParams& params,
                         const TQLFEventVars& vars, const TQLFEventSendFunc& send, const TQLFEventMgrActions& actions);
