// The kinds of main-log line, and the snapshot of a client taken for one line.
#pragma once

#include <cstdint>
#include <string>

// Each value is also the index of its row in kRows, so renumbering or inserting a value shifts
// every format, color and destination after it. New kinds belong at the end with kQLFLogTypeCount
// raised to match. Value 0 doubles as the row used for any out-of-range kind.
enum TQLFLogType : int {
    QLFLogAction_UNKNOWN = 0,
    QLFLogAction_MKDIR_Allow = 1,
    QLFLogAction_MKDIR_Deny = 2,
    QLFLogAction_DL_Allow = 3,
    QLFLogAction_DL_Deny = 4,
    QLFLogAction_DL_Deny_NotEnoughCredit = 5,
    QLFLogAction_DL_Deny_NoAccess = 6,
    QLFLogAction_DL_Deny_NoFile = 7,
    QLFLogAction_DL_FreeFile_Allow = 8,
    QLFLogAction_MDTM_Allow = 9,
    QLFLogAction_MDTM_Deny = 10,
    QLFLogAction_Upload_Allow = 11,
    QLFLogAction_Upload_Deny = 12,
    QLFLogAction_Delete_Allow = 13,
    QLFLogAction_Delete_Deny = 14,
    QLFLogAction_RenameSrc_Allow = 15,
    QLFLogAction_RenameSrc_Deny = 16,
    QLFLogAction_RenameDst_Allow = 17,
    QLFLogAction_RenameDst_Deny = 18,
    QLFLogAction_CHDIR_Allow = 19,
    QLFLogAction_CHDIR_Deny = 20,
    QLFLogAction_CHDIR_Deny_NoDir = 21,
    QLFLogAction_UL_Start = 22,
    QLFLogAction_UL_Abort = 23,
    QLFLogAction_UL_Done = 24,
    QLFLogAction_UL_Partial_Deleted = 25,
    QLFLogAction_UL_Partial_NotDeleted = 26,
    QLFLogAction_DL_Start = 27,
    QLFLogAction_DL_FreeFile = 28,
    QLFLogAction_DL_Abort = 29,
    QLFLogAction_DL_Partial = 30,
    QLFLogAction_DL_Done = 31,
    QLFLogAction_Delete_Notify = 32,
    QLFLogAction_Server_TooManyUsers = 33,
    QLFLogAction_Reserved34 = 34,
    QLFLogAction_FTPClient_IPAlreadyConnected = 35,
    QLFLogAction_Server_IsClosed = 36,
    QLFLogAction_Server_BannedIP = 37,
    QLFLogAction_FTPClient_IPConnected = 38,
    QLFLogAction_FTPClient_IPBlocked = 39,
    QLFLogAction_FTPClient_WelcomeMOTD = 40,
    QLFLogAction_FTPClient_BannedIP = 41,
    QLFLogAction_FTPClient_LoggedIn = 42,
    QLFLogAction_FTPClient_Disconnected = 43,
    QLFLogAction_FTPClient_CreatedFolder = 44,
    QLFLogAction_Server_GoingClosed = 45,
    QLFLogAction_Server_GoingOpen = 46,
    QLFLogAction_Server_GoingInactive = 47,
    QLFLogAction_Server_IsInactive = 48,
    QLFLogAction_Server_ExtCmdRcvd = 49,
    QLFLogAction_FTPClient_Protocol_FromServer = 50,
    QLFLogAction_FTPClient_Protocol_FromClient = 51,
    QLFLogAction_FTPClient_Protocol_FromClient_PASSWD = 52,
    QLFLogAction_Server_IsStartedAndReady = 53,
    QLFLogAction_BANIP_AddedToList = 54,
    QLFLogAction_BANIP_RemovedFromToList = 55,
    QLFLogAction_Server_StatRefresh = 56,
    QLFLogAction_INFO = 57,
    QLFLogAction_INFO_SERVER = 58,
    QLFLogAction_Reserved59 = 59,
    QLFLogAction_TQLFLoggingDebug_EchoBack = 60,
    QLFLogAction_Cron = 61,
    QLFLogAction_Firewall = 62,
    QLFLogAction_VersionCheck = 63,
    QLFLogAction_IPACL_Denied = 64,
    QLFLogAction_TickCount = 65,
    QLFLogAction_IPCServer = 66,
    QLFLogAction_LOG_INFO = 67,
    QLFLogAction_LOG_ERROR = 68,
    QLFLogAction_LOG_ROTATE = 69,
    QLFLogAction_LOG_ROTATE_ERROR = 70,
    QLFLogAction_ERROR = 71,
    QLFLogAction_ERROR_USER = 72,
    QLFLogAction_EXCEPTION = 73,
    QLFLogAction_DEBUG = 74,
    QLFLogAction_ERROR_LastOSError = 75,
    QLFLogAction_DEBUG_ECHOTOUIONLY = 76,
    QLFLogAction_EVENTSMGR_EXE_Returned_OK = 77,
    QLFLogAction_EVENTSMGR_EXE_Returned_ERROR = 78,
    QLFLogAction_EVENTSMGR_EXE_Spawned = 79,
    QLFLogAction_EVENTSMGR_SMTP_INFO = 80,
    QLFLogAction_EVENTSMGR_SMTP_ERROR = 81,
    QLFLogAction_EVENTSMGR_HTTP_INFO = 82,
    QLFLogAction_EVENTSMGR_HTTP_ERROR = 83,
    QLFLogAction_AutoUpdate_INFO = 84,
    QLFLogAction_AutoUpdate_ERROR = 85,
    QLFLogAction_BULKIMPORT_INFO = 86,
    QLFLogAction_BULKIMPORT_ERROR = 87,
    QLFLogAction_NATPMP_Exception = 88,
    QLFLogAction_NATPMP_Info = 89,
    QLFLogAction_NATPMP_Error = 90,
};
// One more than the highest value (90), giving the size of kRows and the upper bound that
// QLFLogKindRow checks; it must move with the enum.
constexpr int kQLFLogTypeCount = 91;

// Only pointed to here, so the full class is not needed in this header.
class TQLFOnlineUser;

// Built once for each line so that formatting reads fixed copies of the client's fields. The
// strings start empty, and the flags start false, until the caller fills them.
struct TQLFLoggingFtpInfo {
    const TQLFOnlineUser* Session = nullptr;  // when the connection has one
    std::string PeerAddr, HostName, IpConnectedTo;
    double ConnectedDate = 29221.0;  // 1 January 1980
    // Starts false; a snapshot is treated as not logged in unless the caller sets it.
    bool Logged = false;
    // FromFileName and ToFileName are the two names used by rename lines, FilePath and FileName
    // the ones used by transfer lines, and Directory the client directory used by the folder and
    // upload lines.
    std::string Login, UserName, Password, Directory, FilePath, FileName, FromFileName, ToFileName;
    std::string ConnectionID;  // "[000042]"
    bool IsAnonymous = false;
    std::string AccountName;
    // An untyped pointer kept here without being read; the code that fills it decides what it
    // points to.
    void* PQLFGroupAccount = nullptr;
    std::string GroupName;
    // Two separate flags, one for the file and one for the screen, both false by default.
    bool IsIPLoggedToFile = false, IsIPLoggedToScreen = false;
};
