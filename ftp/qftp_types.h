// Enumerations shared by the engine's server, connections and handlers.
#pragma once

enum QFTP_TFtpCtrlState {
    QFTP_ftpcInvalid,
    QFTP_ftpcWaitingUserCode,
    QFTP_ftpcWaitingPassword,
    QFTP_ftpcReady,
    QFTP_ftpcWaitingAnswer,
};

enum QFTP_TFtpOption { QFTP_ftpcUNC };

enum QFTP_TFtpCmdType {
    QFTP_ftpcPORT, QFTP_ftpcSTOR, QFTP_ftpcRETR, QFTP_ftpcCWD, QFTP_ftpcXPWD, QFTP_ftpcPWD,
    QFTP_ftpcUSER, QFTP_ftpcPASS, QFTP_ftpcLIST, QFTP_ftpcRMD, QFTP_ftpcTYPE, QFTP_ftpcSYST,
    QFTP_ftpcQUIT, QFTP_ftpcDELE, QFTP_ftpcRNFR, QFTP_ftpcMKD, QFTP_ftpcRNTO, QFTP_ftpcNOOP,
    QFTP_ftpcNLST, QFTP_ftpcABOR, QFTP_ftpcCDUP, QFTP_ftpcSIZE, QFTP_ftpcREST, QFTP_ftpcHELP,
    QFTP_ftpcSITE, QFTP_ftpcSTAT, QFTP_ftpcMDTM, QFTP_ftpcSTOU, QFTP_ftpcSTRU, QFTP_ftpcSMNT,
    QFTP_ftpcALLO, QFTP_ftpcREIN, QFTP_ftpcACCT, QFTP_ftpcAPPE, QFTP_ftpcMODE, QFTP_ftpcPASV,
    QFTP_ftpcFEAT, QFTP_ftpcCLNT,
    // beyond the designed table
    QFTP_ftpcEPSV, QFTP_ftpcEPRT, QFTP_ftpcOPTS, QFTP_ftpcLANG, QFTP_ftpcMFMT,
    QFTP_ftpcAUTH, QFTP_ftpcPBSZ, QFTP_ftpcPROT, QFTP_ftpcCCC,
    QFTP_ftpcMLSD, QFTP_ftpcMLST, QFTP_ftpcHASH, QFTP_ftpcRANG,
};

// What a listing holds: NLST's names, LIST's long lines, MLSD's facts and names,
// or MLST's one line about the path itself.
enum QFTP_TListFormat { QFTP_listNames, QFTP_listLong, QFTP_listMachine, QFTP_listEntry };

// What the host keeps about a session. The engine only carries it, so the
// host finds its record from any hook without a lookup.
class QFTP_THostSession {
protected:
    QFTP_THostSession() = default;
    ~QFTP_THostSession() = default;
};

enum QFTP_cwdError { QFTP_cwdNotFound, QFTP_cwdNoPermission };

// Result codes of OnAuthenticate.
enum : int {
    QLF_AuthAccepted = 0,
    QLF_AuthNoAccountMatch = 1,
    QLF_AuthInvalidHomeDir = 2,
    QLF_AuthUnauthorizedIP = 3,
    QLF_AuthTooManyLogins = 4,
    QLF_AuthTooManyAttempts = 5,
    QLF_AuthTooManyForIP = 6,
    QLF_AuthDisabled = 7,
};
