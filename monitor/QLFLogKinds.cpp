/*
 * Maps each main-log kind number to a row saying what it writes, which arguments fill it, its
 * color, its destination and the switch that gates it. A kind number indexes kRows directly, so
 * the rows must stay in the same order as the TQLFLogType values, with one row for each.
 * QLFLogKindRow is the only way in and falls back to row 0 for a bad number. QLFFormat3 then fills
 * the row's format with up to three strings. kQLFSwitchKeys gives each TQLFLogSwitch its text key.
 */
#include "monitor/QLFLogKinds.h"

#include <cstring>

#include "monitor/QLFLogTypes.h"

// Indexed by TQLFLogSwitch, so the keys must stay in the enum's order; swMakeDir (4) reads
// "MakeDir".
const char* const kQLFSwitchKeys[kQLFSwitchCount] = {
    "TriedConnection", "Connection", "Disconnection", "ChgDir",   "MakeDir",          "Upload",
    "UploadClose",     "Download",   "DownloadClose", "CmdDele",  "ShowServerAnswer", "ShowClientCommand",
};

namespace {

using A = TQLFLogArgs;
using C = TQLFLogColor;
using D = TQLFLogDest;

// Rows that name no switch get swShowServerAnswer, so every row carries a valid TQLFLogSwitch
// value.
constexpr TQLFLogKindRow Row(const char* f, A a, C c, D d, TQLFLogSwitch s = swShowServerAnswer) {
    return {f, a, c, d, s};
}

const TQLFLogKindRow kRows[kQLFLogTypeCount] = {
    /* 0 */ Row("INFO: %s", A::Text, C::Default, D::SwitchNoIP, swShowServerAnswer),
    /* 1 */ Row("INFO: request ALLOWED to create folder '%s'.", A::Text, C::Default, D::Switch, swMakeDir),
    /* 2 */ Row("INFO: request DENIED to create folder '%s'.", A::Text, C::Default, D::Switch, swMakeDir),
    /* 3 */ Row("INFO: request ALLOWED to download '%s'.", A::Text, C::Default, D::Switch, swDownload),
    /* 4 */ Row("INFO: request DENIED to download '%s'.", A::Text, C::Default, D::Switch, swDownload),
    /* 5 */ Row("INFO: request DENIED to download '%s'. (Private-P2P: Not Enough Credits)", A::Text, C::Default,
                D::Switch, swDownload),
    /* 6 */ Row("INFO: request DENIED to download '%s'. (Insufficent Access-Rights to File/Folder)", A::Text,
                C::Default, D::Switch, swDownload),
    /* 7 */ Row("INFO: request DENIED to download '%s'. (Files does NOT Exist)", A::Text, C::Default, D::Switch,
                swDownload),
    /* 8 */ Row("INFO: request ALLOWED to download '%s'. (Private-P2P: Free-File)", A::Text, C::Default, D::Switch,
                swDownload),
    /* 9 */ Row("INFO: request ALLOWED to change the date/time of '%s'.", A::ClientFile, C::Default, D::ShowMDTM),
    /* 10 */ Row("INFO: request DENIED to change the date/time of '%s'.", A::ClientFile, C::Default, D::ShowMDTM),
    /* 11 */ Row("INFO: request ALLOWED to upload '%s' into '%s'.", A::TextDir, C::Default, D::Switch, swUpload),
    /* 12 */ Row("INFO: request DENIED to upload '%s' into '%s'.", A::TextDir, C::Default, D::Switch, swUpload),
    /* 13 */ Row("INFO: request ALLOWED to delete the file '%s'.", A::Text, C::Default, D::Switch, swCmdDele),
    /* 14 */ Row("INFO: request DENIED to delete the file '%s'.", A::Text, C::Default, D::Switch, swCmdDele),
    /* 15 */ Row("INFO: request ALLOWED to rename '%s'. (Initial Protocol Request)", A::Text, C::Default, D::Switch,
                 swCmdDele),
    /* 16 */ Row("INFO: request DENIED to rename '%s'. (Initial Protocol Request)", A::Text, C::Default, D::Switch,
                 swCmdDele),
    /* 17 */ Row("INFO: request ALLOWED to rename file from '%s' to '%s'.", A::Rename, C::Default, D::Switch,
                 swCmdDele),
    /* 18 */ Row("INFO: request DENIED to rename file from '%s' to '%s'.", A::Rename, C::Default, D::Switch,
                 swCmdDele),
    /* 19 */ Row("INFO: request ALLOWED to access the folder '%s'.", A::TextToDir, C::Default, D::Switch, swChgDir),
    /* 20 */ Row("INFO: request DENIED to access the folder '%s'. (Insufficent Access-Rights to Folder)",
                 A::DirToText, C::Default, D::Switch, swChgDir),
    /* 21 */ Row("INFO: request DENIED to access the folder '%s'. (Folder does NOT Exist)", A::DirToText,
                 C::Default, D::Switch, swChgDir),
    /* 22 */ Row("INFO: upload started of '%s' into '%s'.", A::ClientFileDir, C::Default, D::Switch, swUpload),
    /* 23 */ Row("INFO: upload aborted of '%s' into '%s'. Stats:%s.", A::ClientFileDirText, C::Default, D::Switch,
                 swUploadClose),
    /* 24 */ Row("INFO: upload finished of '%s' into '%s'. Stats:%s.", A::ClientFileDirText, C::Default, D::Switch,
                 swUploadClose),
    /* 25 */ Row("INFO: upload aborted. Partial file of '%s' was deleted.", A::ClientPath, C::Default, D::Switch,
                 swUploadClose),
    /* 26 */ Row("INFO: upload aborted. Partial file of '%s' was not deleted.", A::ClientPath, C::Default,
                 D::Switch, swUploadClose),
    /* 27 */ Row("INFO: download started of '%s'.", A::ClientPath, C::Default, D::Switch, swDownload),
    /* 28 */ Row("INFO: started downloading Private-P2P free-file '%s'.", A::ClientPath, C::Default, D::Switch,
                 swDownload),
    /* 29 */ Row("INFO: download aborted of '%s'. Stats:%s", A::ClientPathText, C::Default, D::Switch,
                 swDownloadClose),
    /* 30 */ Row("", A::None, C::Default, D::None),
    /* 31 */ Row("INFO: download finished of '%s'. Stats:%s", A::ClientPathText, C::Default, D::Switch,
                 swDownloadClose),
    /* 32 */ Row("INFO: file '%s' was deleted.", A::Text, C::Default, D::Switch, swMakeDir),
    /* 33 */ Row("INFO: ftp-client connection failed. Server is FULL.", A::Text, C::Default, D::Switch,
                 swTriedConnection),
    /* 34 */ Row("", A::None, C::Default, D::None),
    /* 35 */ Row("INFO: ftp-client connection failed. Another ftp-client with the same IP is currently connected.",
                 A::Text, C::Default, D::Switch, swTriedConnection),
    /* 36 */ Row("INFO: ftp-client connection failed. No more connections allowed, Quillfort FTP Server is PAUSED.",
                 A::Text, C::Default, D::Switch, swTriedConnection),
    /* 37 */ Row("", A::None, C::Default, D::None),
    /* 38 */ Row("", A::Connected, C::Default, D::Switch, swTriedConnection),
    /* 39 */ Row("INFO: ftp-client connection failed. IP is BANNED for %s second(s).", A::Banned, C::Default,
                 D::Switch, swTriedConnection),
    /* 40 */ Row("INFO: sending welcome message to client (MOTD).", A::Text, C::Default, D::Switch,
                 swTriedConnection),
    /* 41 */ Row("INFO: ftp-client connection failed. IP:[%s] is BANNED from the Quillfort FTP Server.", A::ClientIP,
                 C::Red, D::Switch, swTriedConnection),
    /* 42 */ Row("", A::LoggedIn, C::Default, D::Switch, swConnection),
    /* 43 */ Row("", A::Disconnected, C::Default, D::Switch, swDisconnection),
    /* 44 */ Row("INFO: created the folder '%s' inside '%s'.", A::FolderCreated, C::Default, D::Switch, swMakeDir),
    /* 45 */ Row("INFO: Quillfort FTP Server is PAUSED. No *NEW* connections will be accepted.", A::Text, C::Default,
                 D::Always),
    /* 46 */ Row("INFO: Quillfort FTP Server is RUNNING and ready for new connections.", A::Text, C::Default,
                 D::Always),
    /* 47 */ Row("INFO: Quillfort FTP Server is going OFFLINE.", A::Text, C::Default, D::Always),
    /* 48 */ Row("INFO: Quillfort FTP Server is OFFLINE.", A::Text, C::Default, D::Always),
    /* 49 */ Row("SERVER-EXTERNALCMD: %s", A::Text, C::Red, D::Always),
    /* 50 */ Row("%s", A::Text, C::Server, D::Switch, swShowServerAnswer),
    /* 51 */ Row("%s", A::Text, C::Client, D::Switch, swShowClientCommand),
    /* 52 */ Row("", A::Password, C::Client, D::Switch, swShowClientCommand),
    /* 53 */ Row("INFO: Quillfort FTP Server is ONLINE and listening to IP:%s on tcp/ip port:%s", A::Online,
                 C::Default, D::Always),
    /* 54 */ Row("BAN-IP: %s", A::Text, C::Default, D::Switch, swShowServerAnswer),
    /* 55 */ Row("BAN-IP: %s", A::Text, C::Default, D::Switch, swShowServerAnswer),
    /* 56 */ Row("INFO: %s", A::Text, C::Default, D::ScreenOnly),
    /* 57 */ Row("SERVER-INFO: %s", A::Text, C::Default, D::Always),
    /* 58 */ Row("SERVER-INFO: %s", A::Text, C::Default, D::Always),
    /* 59 */ Row("", A::None, C::Default, D::None),
    /* 60 */ Row("DEBUG: %s", A::Text, C::Default, D::Always),
    /* 61 */ Row("SCHEDULER: Executing action defined in scheduler: %s.", A::Text, C::Default, D::Always),
    /* 62 */ Row("FIREWALL: %s", A::Text, C::Default, D::Always),
    /* 63 */ Row("VERSION-CHECK: %s", A::Text, C::Default, D::Always),
    /* 64 */ Row("IP ACCESS-CONTROL: %s", A::Text, C::Red, D::Always),
    /* 65 */ Row("PERFORMANCE COUNTER: %s", A::Text, C::Default, D::Always),
    /* 66 */ Row("IPC-SERVER: %s", A::Text, C::Gray, D::FileOnly),
    /* 67 */ Row("INFO: %s", A::Text, C::Gray, D::Always),
    /* 68 */ Row("ERROR: %s", A::Text, C::Red, D::Always),
    /* 69 */ Row("LOG-ROTATE: %s", A::Text, C::Gray, D::Always),
    /* 70 */ Row("ERROR in LOG-ROTATE: %s", A::Text, C::Red, D::Always),
    /* 71 */ Row("ERROR: %s", A::Text, C::Red, D::Always),
    /* 72 */ Row("LOGIN-ERROR: %s", A::Text, C::Red, D::Always),
    /* 73 */ Row("EXCEPTION: %s", A::Text, C::Red, D::Always),
    /* 74 */ Row("DEBUG: %s", A::Text, C::Red, D::WhenTracing),
    /* 75 */ Row("WINDOWS-ERROR: %s", A::Text, C::Red, D::Always),
    /* 76 */ Row("DEBUG: %s", A::Text, C::Red, D::ScreenOnly),
    /* 77 */ Row("EVENT-MGR::EXE-Success. %s", A::Text, C::Default, D::Switch, swShowServerAnswer),
    /* 78 */ Row("EVENT-MGR::EXE-ERROR: %s", A::Text, C::Red, D::Switch, swShowServerAnswer),
    /* 79 */ Row("EVENT-MGR::EXE-Executing: %s", A::Text, C::Default, D::Switch, swShowServerAnswer),
    /* 80 */ Row("EVENT-MGR::SMTP-INFO: %s", A::Text, C::Gray, D::Always),
    /* 81 */ Row("EVENT-MGR::SMTP-ERROR: %s", A::Text, C::Red, D::Always),
    /* 82 */ Row("EVENT-MGR::HTTP-CLIENT-INFO: %s", A::Text, C::Gray, D::Always),
    /* 83 */ Row("EVENT-MGR::HTTP-CLIENT-ERROR: %s", A::Text, C::Red, D::Always),
    /* 84 */ Row("AUTO-UPDATE: %s", A::Text, C::Default, D::WhenTracing),
    /* 85 */ Row("AUTO-UPDATE-ERROR: %s", A::Text, C::Red, D::WhenTracing),
    /* 86 */ Row("BULK-IMPORT: %s", A::Text, C::Default, D::Always),
    /* 87 */ Row("BULK-IMPORT-ERROR: %s", A::Text, C::Red, D::Always),
    /* 88 */ Row("FIREWALL-NAT-PMP-EXCEPTION: %s", A::Text, C::Red, D::Always),
    /* 89 */ Row("FIREWALL-NAT-PMP-INFO: %s", A::Text, C::Default, D::Always),
    /* 90 */ Row("FIREWALL-NAT-PMP-ERROR: %s", A::Text, C::Default, D::Always),
};

}  // namespace

// A negative kind or one at or above kQLFLogTypeCount reads row 0 ("INFO: %s", plain text), so -1
// and 91 both log as a plain INFO line.
const TQLFLogKindRow& QLFLogKindRow(int kind) { return kRows[kind < 0 || kind >= kQLFLogTypeCount ? 0 : kind]; }

// Copies the format one character at a time and puts the next unused argument in place of each
// "%s". For example, "from '%s' to '%s'." with a = "x" and b = "y" gives "from 'x' to 'y'." and c
// goes unused.
std::string QLFFormat3(const char* format, const std::string& a, const std::string& b, const std::string& c) {
    // Argument pointers in fill order, so the first "%s" takes a, the second b and the third c.
    const std::string* args[] = {&a, &b, &c};
    std::string out;
    int next = 0;
    for (const char* p = format; *p; ++p) {
        // Reading p[1] is in bounds because p[0] is '%', not the terminator; a lone '%' at the end
        // sees '\0' and is copied. Once all three arguments are used, a fourth "%s" stays
        // literally in the output.
        if (p[0] == '%' && p[1] == 's' && next < 3) {
            out += *args[next++];
            // Skips the 's' as well; the loop's own ++p then moves past the placeholder.
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}
