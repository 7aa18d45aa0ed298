// Process-wide state of the program: the run mode, what to do when the
// process ends, and the pending-termination record.
#pragma once

#include <cstdint>
#include <string>

// How users are disconnected when the server stops; Cancel means no stop is pending.
enum TQLFStopServer_ShutDownType : uint8_t {
    QLFStopServer_ShutDownType_Cancel = 0,
    QLFStopServer_ShutDownType_Now = 1,
    QLFStopServer_ShutDownType_WaitForDataThenLogoff = 2,
    QLFStopServer_ShutDownType_WhenIdle = 3,
};

// The pending-termination record.
class TQLFTerminate {
public:
    TQLFTerminate() { Reset(); }
    void Reset() {
        IsUserLogoff = false;
        TerminateProgram = false;
        DisconnectUsers = QLFStopServer_ShutDownType_Cancel;
    }
    // Any type other than Cancel counts as pending, whatever TerminateProgram says.
    bool IsPendingClientDisconnects() const { return DisconnectUsers != QLFStopServer_ShutDownType_Cancel; }
    std::string GetPendingStatusAsString() const {
        // The text is shown only when the program itself is to end; a pending disconnect alone
        // reads as empty.
        if (!TerminateProgram) return "";
        switch (DisconnectUsers) {
            case QLFStopServer_ShutDownType_Now: return "Pending Shutdown NOW";
            case QLFStopServer_ShutDownType_WaitForDataThenLogoff: return "Pending Shutdown until File-Transfers Finish";
            case QLFStopServer_ShutDownType_WhenIdle: return "Pending Shutdown until FTP-Clients Logout";
            // Cancel, or a value outside the three named stops, also gives an empty text.
            default: return "";
        }
    }

    bool IsUserLogoff;
    bool TerminateProgram;
    TQLFStopServer_ShutDownType DisconnectUsers;
};

// Every field starts false or zero and QLFTerminate starts reset, so a fresh process has no
// pending stop and no update error.
struct TQLFGlobals {
    bool bGlobal_RunningAsService = false;
    bool bGlobal_DebugFlag = false;
    bool bGlobal_JustInstalled = false;
    bool bGlobal_StartServiceAtTermination = false;
    bool QLFGlobal_TermAndRestartQLF = false;
    TQLFTerminate QLFTerminate;
    bool bGlobal_UpdateError = false;
    int32_t iGlobal_UpdateErrorCode = 0;
    bool bGlobal_HasStoragePathParam = false;
    // The private control message; a posted message to the main window here.
    uint32_t QLFControlMessageId = 0xC000;
};

extern TQLFGlobals QLFGlobals;

// Private control commands carried by QLFControlMessageId.
enum : uint32_t {
    QLF_APPMSGID_SHOW = 0,
    QLF_APPMSGID_TEST = 3073,
    QLF_APPMSGID_RELOAD = 3074,
    QLF_APPMSGID_OFFLINE = 3075,
    QLF_APPMSGID_ONLINE = 3076,
    QLF_APPMSGID_EXIT = 3077,
    QLF_APPMSGID_EXITFORINSTALLER = 3078,
    QLF_APPMSGID_OPEN = 3079,
    QLF_APPMSGID_CLOSE = 3080,
    QLF_APPMSGID_STAT = 3081,
    QLF_APPMSGID_LOGSTART = 3082,
    QLF_APPMSGID_LOGSTOP = 3083,
    QLF_APPMSGID_KICKALL = 3084,
    QLF_APPMSGID_RESTART = 3085,
    QLF_APPMSGID_RELOADSETTINGS = 3086,
    QLF_APPMSGID_IPCHECK = 3087,
};
