// The event table, the entries and their sections in the main settings file.
#include "events/QLFTypesEvents.h"

#include "config/QLFTypesFiles.h"
#include "config/QLFTypesSettings.h"
#include "platform/text.h"

namespace text = platform::text;

namespace {

// Pastes the short name onto QLFEventMgrType_ to keep the rows short; it is undefined again after
// kListOrder.
#define QLF_EV(e) QLFEventMgrType_##e
// QLFEventMgrTypeInfo returns kTable[t], so row t must describe type t. Each row gives the section
// name, the short and full captions, the FTP reply code and the default reply text. An empty reply
// code makes the entry constructor set FActionToPerform to 1.
const TQLFEventMgrTypeInfo kTable[kQLFEventMgrTypeCount] = {
    {QLF_EV(OnAccountSameIPConnect), "OnSameIPConnect", "Account: Logged Multiple Times",
     "When user can only log once on the server", "421",
     "The server has been set to refuse multiple connections from a single-IP. Please try again later."},
    {QLF_EV(OnServerClosed), "OnServerClosed", "Server: Paused", "When the server does not accept any new connection",
     "421", "FTP-Server is closed, no more connections are allowed. Please try again later."},
    {QLF_EV(OnServerTooManyUsers), "OnTooManyUsers", "Server: Too Many Users", "Happens when user max limit is reached",
     "421", "The FTP-Server is full and the maximum number of users has bee exceeded. Please try again later."},
    {QLF_EV(OnAccountTooManyUsersForAcct), "OnTooManyUsersForAccount", "Account: Too Many Logins",
     "Happens when account max. users limit is reached", "421",
     "The maximum-number-of-connections for this account has been exceeded. Please try again later."},
    {QLF_EV(OnAccountIsBanned), "OnUserIsBanned", "Account: User is Banned",
     "When a banned user try to log on the server", "421", "You have been BANNED from this ftp-server."},
    {QLF_EV(OnAccountQuit), "OnUserQuit", "Account: User Logged Off", "Say goodbye to the user", "221", "Goodbye."},
    {QLF_EV(OnAccountDisconnected), "OnUserDisconnect", "Account: User Disconnected", "When user leaves the server",
     "", ""},
    {QLF_EV(OnAccountHammeringLogin), "OnUserHammering", "Account: User is Hammering",
     "When a user tries to connect many times unsuccessfully", "421",
     "HAMMERING IS NOT ALLOWED. Please discontinued or your IP will be BANNED."},
    {QLF_EV(OnAccountShowWelcomeMsg), "OnWelcomeUser", "Account: Welcome Message", "When we say welcome to user", "220",
     ""},
    {QLF_EV(OnAccountIssuedUserAndPass), "OnUserAndPass", "Account: User has attempted to login",
     "When user has provided login & password (before OnUserLoggedIn)", "", ""},
    {QLF_EV(OnAccountExceedUserPass), "OnExceedUSERPASS", "Account: Failed Login Attempts (Exceed Limit)",
     "Somone attempted to login using a User/Password several times and exceed the limit defined in Server-Tweaks.",
     "", ""},
    {QLF_EV(OnAccountLoggedIn), "OnUserLoggedIn", "Account: User Successfully Logged In",
     "When user has successfully logged in", "", ""},
    {QLF_EV(OnAccountQuotaExceeded), "OnQuotaExceeded", "Account: Disk-Quota Exceeded",
     "When quota has reached maximum quota allowed", "452",
     "Maximum disk-quota for user-account has been exceeded. Transfer Aborted."},
    {QLF_EV(OnAccountDisabled), "OnAccountDisabled", "Account: Disabled",
     "Someone attempts to login using an account that has been disabled.", "530", "User-Account has been disabled."},
    {QLF_EV(OnServerIPChanged), "OnIPChanged", "Server: New IP Detected", "New IP found or current IP have changed", "",
     ""},
    {QLF_EV(OnServerLogFileRotate), "OnLogFileRotate", "Log File: Rotated", "When the server rotates log file", "", ""},
    {QLF_EV(OnServerStatRefreshed), "OnStatRefreshed", "Statistics: Refreshed",
     "When stat generator has updated top files", "", ""},
    {QLF_EV(OnFileBanned), "OnFileBanned", "File: Not Allowed",
     "An ccount attempted to upload a file which is not allow (banned) on the server.", "550",
     "This File-Type has been banned on ftp-server."},
    {QLF_EV(OnFileUploaded), "OnFileUploaded", "File: Uploaded", "When a file was just uploaded", "", ""},
    {QLF_EV(OnFileUploadFailed), "OnFileUploadFailed", "File: Upload Failed",
     "When an upload has failed (abort, disconnection ...)", "", ""},
    {QLF_EV(OnFileDownloaded), "OnFileDownloaded", "File: Downloaded", "When a file has just been downloaded", "", ""},
    {QLF_EV(OnFileDeleted), "OnFileDeleted", "File: Deleted", "When a file has just been deleted", "", ""},
    {QLF_EV(OnFolderCreated), "OnDirCreated", "Folder: Created", "A new folder (directory) was created by an account.",
     "", ""},
    {QLF_EV(OnFolderDeleted), "OnDirDeleted", "Folder: Deleted", "A folder (directory) was deleted by an account.", "",
     ""},
    {QLF_EV(OnFileRenamed), "OnFileRenamed", "File: Renamed", "When a file has been renamed", "", ""},
    {QLF_EV(OnServerStarted), "OnServerStarted", "Server: Started", "When the server has just started running", "",
     ""},
    {QLF_EV(OnServerStopped), "OnServerStopped", "Server: Stopped", "When the server has stopped running", "", ""},
    {QLF_EV(OnAccountTimedOut), "OnUserTimeOut", "Account: User Timed-Out",
     "When user has been disconnected for idling", "421", "Control-Connection has been terminated due to time-out."},
    {QLF_EV(OnAutoTriggerEveryDay), "OnEveryDay", "Auto Trigger: Every Day",
     "Automatically trigger every day at midnight (12:00 am).", "", ""},
    {QLF_EV(OnAutoTriggerEvery05mins), "OnEvery05mins", "Auto Trigger: Every 5 min",
     "Automatically trigger every 5 minutes (1:05 pm, 1:10 pm, 1:15 pm, etc).", "", ""},
    {QLF_EV(OnAutoTriggerEveryHour), "OnEveryHour", "Auto Trigger: Every Hour",
     "Automatically trigger every hour (1:00 pm, 2:00 pm, 3:00 pm, etc).", "", ""},
};

// The console lists the events in this order.
const TQLFEventMgrType kListOrder[kQLFEventMgrTypeCount] = {
    QLF_EV(OnAccountDisabled),          QLF_EV(OnAccountQuotaExceeded),
    QLF_EV(OnAccountExceedUserPass),    QLF_EV(OnAccountSameIPConnect),
    QLF_EV(OnAccountTooManyUsersForAcct), QLF_EV(OnAccountDisconnected),
    QLF_EV(OnAccountQuit),              QLF_EV(OnAccountLoggedIn),
    QLF_EV(OnAccountTimedOut),          QLF_EV(OnAccountIssuedUserAndPass),
    QLF_EV(OnAccountHammeringLogin),    QLF_EV(OnAccountIsBanned),
    QLF_EV(OnAccountShowWelcomeMsg),    QLF_EV(OnAutoTriggerEvery05mins),
    QLF_EV(OnAutoTriggerEveryHour),     QLF_EV(OnAutoTriggerEveryDay),
    QLF_EV(OnFileDeleted),              QLF_EV(OnFileDownloaded),
    QLF_EV(OnFileBanned),               QLF_EV(OnFileRenamed),
    QLF_EV(OnFileUploaded),             QLF_EV(OnFileUploadFailed),
    QLF_EV(OnFolderCreated),            QLF_EV(OnFolderDeleted),
    QLF_EV(OnServerIPChanged),          QLF_EV(OnServerClosed),
    QLF_EV(OnServerStopped),            QLF_EV(OnServerStarted),
    QLF_EV(OnServerTooManyUsers),       QLF_EV(OnServerStatRefreshed),
    QLF_EV(OnServerLogFileRotate),
};
#undef QLF_EV

// Keys of an entry's section.
constexpr const char* kSMTPEnabled = "SMTP_Enabled";
constexpr const char* kSMTPTo = "SMTP_TO";
constexpr const char* kSMTPCc = "SMTP_CC";
constexpr const char* kSMTPBcc = "SMTP_BCC";
constexpr const char* kSMTPSubject = "SMTP_Subject";
constexpr const char* kSMTPBody = "SMTP_Body";
constexpr const char* kHTTPEnabled = "HTTP_Form_POST_Enabled";
constexpr const char* kHTTPURL = "HTTP_Form_POST_URL";
constexpr const char* kHTTPAuth = "HTTP_Form_POST_Auth_IsRequired";
constexpr const char* kHTTPUser = "HTTP_Form_POST_Auth_UserName";
constexpr const char* kHTTPPass = "HTTP_Form_POST_Auth_Password";
constexpr const char* kHTTPMethod = "HTTP_Form_POST_Auth_MethodType";
constexpr const char* kPlaySound = "PlaySound";
constexpr const char* kSoundPath = "SoundPath";
constexpr const char* kExecPath = "ExecutePath";
constexpr const char* kExecParams = "ExecuteParams";
constexpr const char* kExecAction = "ExecuteAction";
constexpr const char* kExecMode = "ExecuteMode";
constexpr const char* kReplyMessage = "ReplyMessage";
// Reply lines are stored as Line0, Line1 and so on in the entry's section.
constexpr const char* kLine = "Line";
// Load stops reading reply lines at this count.
constexpr int kMaxReplyLines = 2049;

// The cipher's text form: "[0xHH]" per byte, at least salt, vector and the
// terminating zero. Anything else is a password an older file kept in clear.
bool LooksEncrypted(const std::string& s) {
    // 8 + 8 + 1 = 17 bytes at six characters each, so a cipher text has at least 102 characters
    // and its length is a multiple of six.
    constexpr size_t kMinBytes = 8 + 8 + 1;
    if (s.size() < kMinBytes * 6 || s.size() % 6 != 0) return false;
    // Only upper-case hex is accepted, so "[0xab]" counts as clear text.
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    for (size_t i = 0; i < s.size(); i += 6)
        if (s.compare(i, 3, "[0x") != 0 || !hex(s[i + 3]) || !hex(s[i + 4]) || s[i + 5] != ']') return false;
    return true;
}

// Writes into the memory copy only, with the storage's own rule for line
// breaks; the caller saves the file once.
void Put(TQLFINIFile& ini, const std::string& section, const std::string& key, std::string value) {
    // Each CR or LF becomes a space so the value stays on one line of the file: "a\r\nb" is
    // written as "a  b".
    for (char& c : value)
        if (c == '\r' || c == '\n') c = ' ';
    ini.WriteValue(section, key, value);
}

// Returns the plain password. *bInClear tells Load the file held it unencrypted, so Load can write
// it back encrypted.
std::string ReadPassword(TQLFSettings& settings, const std::string& sec, bool* bInClear) {
    std::string stored;
    *bInClear = false;
    // A missing or empty key gives "" and does not count as clear text, so nothing is rewritten.
    if (!settings.INIFile().ReadValue(sec, kHTTPPass, &stored) || stored.empty()) return "";
    *bInClear = !LooksEncrypted(stored);
    if (*bInClear) return stored;
    std::string sKey = settings.InternalEntropyKey();
    // sKey is compared after the call and stored back in the settings when it differs, so later
    // reads and writes use the same key.
    std::string plain = settings.INIReadEncryptedString(sKey, sec, kHTTPPass, "");
    if (sKey != settings.InternalEntropyKey()) settings.SetInternalEntropyKey(sKey);
    return plain;
}

// Saves the file, as every encrypted write does.
void WritePassword(TQLFSettings& settings, const std::string& sec, const std::string& plain) {
    // As in ReadPassword, a key that differs after the write is stored back in the settings.
    std::string sKey = settings.InternalEntropyKey();
    settings.INIWriteEncryptedString(sKey, sec, kHTTPPass, plain);
    if (sKey != settings.InternalEntropyKey()) settings.SetInternalEntropyKey(sKey);
}

}  // namespace

const TQLFEventMgrTypeInfo& QLFEventMgrTypeInfo(TQLFEventMgrType t) {
    // A type at or beyond kQLFEventMgrTypeCount falls back to row 0 instead of reading past the
    // table.
    return kTable[t < kQLFEventMgrTypeCount ? t : 0];
}

// --- entry -------------------------------------------------------------------------

TQLFEventMgrEntry::TQLFEventMgrEntry(TQLFEventMgrType t) : FQLFEventMgrType(t) {
    const TQLFEventMgrTypeInfo& info = QLFEventMgrTypeInfo(t);
    FEventIDStr = info.sEventIDStr;
    FEventDescShort = info.sDescShort;
    FEventDescFull = info.sDescFull;
    FFTPReplyCode = info.sReplyCode;
    FFTPReplyStrDefault = info.sReplyDefault;
    // Events with no reply code get action 1 and the others 0. Load and Save handle the custom
    // reply lines only while the action is 0 or 1.
    FActionToPerform = FFTPReplyCode.empty() ? 1 : 0;
}

void TQLFEventMgrEntry::Load(TQLFSettings& settings) {
    *this = TQLFEventMgrEntry(FQLFEventMgrType);
    const std::string sec = FEventIDStr;
    TQLFINIFile& ini = settings.INIFile();
    // Without a section the entry keeps only the defaults the constructor set.
    if (!ini.SectionExists(sec)) return;

    FSMTP_Toggle = settings.INIReadBool(sec, kSMTPEnabled, false);
    FSMTP_TO = settings.INIReadString(sec, kSMTPTo, "");
    FSMTP_CC = settings.INIReadString(sec, kSMTPCc, "");
    FSMTP_BCC = settings.INIReadString(sec, kSMTPBcc, "");
    FSMTP_Subject = settings.INIReadString(sec, kSMTPSubject, "");
    // The body is read as a list, unlike the one-line fields around it.
    FSMTP_Body = ini.ReadTStringList(sec, kSMTPBody);
    FHTTPFormPOST_Toggle = settings.INIReadBool(sec, kHTTPEnabled, false);
    FHTTPFormPOST_URL = settings.INIReadString(sec, kHTTPURL, "");
    FHTTPFormPOST_Auth_IsRequired = settings.INIReadBool(sec, kHTTPAuth, false);
    FHTTPFormPOST_Auth_UserName = settings.INIReadString(sec, kHTTPUser, "");
    bool bPassInClear;
    FHTTPFormPOST_Auth_Password = ReadPassword(settings, sec, &bPassInClear);
    FHTTPFormPOST_Auth_MethodType = settings.INIReadInteger(sec, kHTTPMethod, 0);
    FPlaySound_Toggle = settings.INIReadBool(sec, kPlaySound, false);
    FPlaySound_FilePath = settings.INIReadString(sec, kSoundPath, "");
    FExecute_FilePath = settings.INIReadString(sec, kExecPath, "");
    FExecute_FileParams = settings.INIReadString(sec, kExecParams, "");
    FExecute_Toggle = settings.INIReadBool(sec, kExecAction, false);
    // A missing ExecuteMode reads as -1.
    FExecute_Mode = settings.INIReadInteger(sec, kExecMode, -1);
    if (FActionToPerform <= 1) {
        FFTPReplyCustomToggle = settings.INIReadBool(sec, kReplyMessage, false);
        std::string v;
        // Reads Line0, Line1 and so on until a key is missing or kMaxReplyLines lines are read, so
        // a gap in the numbering ends the list.
        for (int i = 0; i < kMaxReplyLines && ini.ReadValue(sec, kLine + std::to_string(i), &v); ++i)
            FFTPReplyCustomStringList.Add(v);
    }

    // A file from an older version: bring it up to date now.
    if (bPassInClear) WritePassword(settings, sec, FHTTPFormPOST_Auth_Password);
    // Runs after the reads so it sees the stored path and parameters, and writes any converted
    // values back at once.
    ConvertOldExecutePath(settings);

    // An event counts as set up when any one of its five actions is switched on.
    FIsEventSetByCustomer = FSMTP_Toggle || FHTTPFormPOST_Toggle || FFTPReplyCustomToggle || FPlaySound_Toggle ||
                            FExecute_Toggle;
}

// Older versions kept the parameters in the path: "prog.exe %FILE -x".
void TQLFEventMgrEntry::ConvertOldExecutePath(TQLFSettings& settings) {
    // Only a path that contains '%' and splits into more than one part is converted. For example,
    // "prog.exe %FILE -x" becomes the path "prog.exe" and the parameters "%FILEFULLNAME -x", added
    // after any parameters already set.
    if (FExecute_FilePath.find('%') == std::string::npos) return;
    TQLFCmdLineParams parts(FExecute_FilePath.c_str());
    if (parts.GetParamCount() <= 1) return;
    const std::string path = text::Unquoted(parts.GetParamStr(0));
    std::string extra;
    for (int i = 1; i < parts.GetParamCount(); ++i) {
        std::string p = parts.GetParamStr(i);
        if (text::SameText(p, "%FILE")) p = "%FILEFULLNAME";
        extra += (i > 1 ? " " : "") + p;
    }
    std::string params = text::Trim(FExecute_FileParams);
    FExecute_FilePath = path;
    FExecute_FileParams = params.empty() ? extra : params + " " + extra;
    // Written straight to the settings, so the conversion is kept even if the entry is never
    // saved.
    settings.INIWriteString(FEventIDStr, kExecPath, FExecute_FilePath);
    settings.INIWriteString(FEventIDStr, kExecParams, FExecute_FileParams);
}

bool TQLFEventMgrEntry::Save(TQLFSettings& settings) {
    try {
        TQLFINIFile& ini = settings.INIFile();
        const std::string& sec = FEventIDStr;
        // Erasing first drops keys the entry no longer uses, such as reply lines beyond the
        // current count.
        ini.EraseSection(sec);
        Put(ini, sec, kSMTPEnabled, QLFIni::BoolToStr(FSMTP_Toggle));
        Put(ini, sec, kSMTPTo, FSMTP_TO);
        Put(ini, sec, kSMTPCc, FSMTP_CC);
        Put(ini, sec, kSMTPBcc, FSMTP_BCC);
        Put(ini, sec, kSMTPSubject, FSMTP_Subject);
        // Cleans a copy, so the entry's own body keeps its line breaks.
        TQLFStringList body = FSMTP_Body;
        for (std::string& l : body.Items)
            for (char& c : l)
                if (c == '\r' || c == '\n') c = ' ';
        ini.WriteTStringList(sec, kSMTPBody, body);
        Put(ini, sec, kHTTPEnabled, QLFIni::BoolToStr(FHTTPFormPOST_Toggle));
        Put(ini, sec, kHTTPURL, FHTTPFormPOST_URL);
        Put(ini, sec, kHTTPAuth, QLFIni::BoolToStr(FHTTPFormPOST_Auth_IsRequired));
        Put(ini, sec, kHTTPUser, FHTTPFormPOST_Auth_UserName);
        // With an empty password this blank value is what stays in the file, and ReadPassword
        // reads it back as no password.
        Put(ini, sec, kHTTPPass, "");  // holds the key's place; the cipher text replaces it below
        Put(ini, sec, kHTTPMethod, QLFIni::IntToStr(FHTTPFormPOST_Auth_MethodType));
        Put(ini, sec, kPlaySound, QLFIni::BoolToStr(FPlaySound_Toggle));
        Put(ini, sec, kSoundPath, FPlaySound_FilePath);
        Put(ini, sec, kExecPath, FExecute_FilePath);
        Put(ini, sec, kExecParams, FExecute_FileParams);
        Put(ini, sec, kExecAction, QLFIni::BoolToStr(FExecute_Toggle));
        Put(ini, sec, kExecMode, QLFIni::IntToStr(FExecute_Mode));
        if (FActionToPerform <= 1) {
            Put(ini, sec, kReplyMessage, QLFIni::BoolToStr(FFTPReplyCustomToggle));
            for (int i = 0; i < FFTPReplyCustomStringList.Count(); ++i)
                Put(ini, sec, kLine + std::to_string(i), FFTPReplyCustomStringList[i]);
        }
        // Only a non-empty password is encrypted. This write saves the file with everything Put
        // wrote above.
        if (!FHTTPFormPOST_Auth_Password.empty()) WritePassword(settings, sec, FHTTPFormPOST_Auth_Password);
        // Saved the storage's way (behind the loop while the program runs, after any save still
        // pending) by writing one value again; a direct rewrite could be undone by an older pending save.
        settings.INIWriteInteger(sec, kExecMode, FExecute_Mode);
        return true;  // the storage reports failures of its own saves to its error event
    } catch (...) {
        // Any exception from the storage fails this entry only. The list keeps it marked as
        // pending, so a later Save tries it again.
        return false;
    }
}

// --- list --------------------------------------------------------------------------

TQLFEventMgrEntryList::TQLFEventMgrEntryList(TQLFSettings* settings) : FSettings(settings) {
    // Entries are created in kListOrder, so GetEntryByIdx follows the console's order rather than
    // the enum's.
    for (TQLFEventMgrType t : kListOrder) FEntries.push_back(std::make_unique<TQLFEventMgrEntry>(t));
    // Reads every entry straight away; without settings, each keeps its defaults.
    Load();
}

TQLFEventMgrEntry* TQLFEventMgrEntryList::GetEntry(TQLFEventMgrType t) const {
    // Linear search; returns null when no entry has the type, as after Clear.
    for (const auto& e : FEntries)
        if (e->FQLFEventMgrType == t) return e.get();
    return nullptr;
}

TQLFEventMgrEntry* TQLFEventMgrEntryList::GetEntryByIdx(int idx) const {
    // Any index outside the list, including a negative one, gives null.
    return idx >= 0 && idx < GetCount() ? FEntries[size_t(idx)].get() : nullptr;
}

bool TQLFEventMgrEntryList::GetEntryByEventIDStr(const std::string& id, TQLFEventMgrEntry*& entry) const {
    entry = nullptr;
    for (const auto& e : FEntries)
        if (text::SameText(e->FEventIDStr, id)) {
            entry = e.get();
            return true;
        }
    return false;
}

void TQLFEventMgrEntryList::Load() {
    // A list built without settings cannot load, and Save returns false for it.
    if (!FSettings) return;
    for (auto& e : FEntries) e->Load(*FSettings);
}

bool TQLFEventMgrEntryList::Save() {
    if (!FSettings) return false;
    bool ok = true;
    for (auto& e : FEntries) {
        // Only entries marked FPendingSave are written. A failed one stays marked and makes the
        // result false, while the rest are still tried.
        if (!e->FPendingSave) continue;
        if (e->Save(*FSettings))
            e->FPendingSave = false;
        else
            ok = false;
    }
    return ok;
}

// Destroys the entries, so lookups find nothing and Load and Save loop over nothing.
void TQLFEventMgrEntryList::Clear() { FEntries.clear(); }
