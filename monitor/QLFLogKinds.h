// What each log kind writes, in which color, and where it may go.
#pragma once

#include <string>

enum class TQLFLogArgs {
    None,               // nothing is written
    Text,               // format(text)
    TextDir,            // format(text, client directory)
    ClientFileDir,      // format(client file name, client directory)
    ClientFileDirText,  // format(client file name, client directory, text)
    ClientPath,         // format(client file path)
    ClientPathText,     // format(client file path, text)
    ClientFile,         // format(client file name)
    Rename,             // format(rename source, rename target)
    TextToDir,          // format(text + " -> " + client directory)
    DirToText,          // format(client directory + " -> " + text)
    Connected,          // the connection line, with the host name when known
    Banned,             // format(block time in seconds)
    ClientIP,           // format(client address)
    LoggedIn,
    Disconnected,
    FolderCreated,      // format(last component of text, its parent)
    Password,           // the PASS command line
    Online,             // format(text, control port)
};

enum class TQLFLogColor { Default, Red, Gray, Server, Client };

enum class TQLFLogDest {
    Switch,      // the kind's screen and file switches, and the client's IP rules
    SwitchNoIP,  // the switches alone
    ShowMDTM,    // the MDTM logging setting, and the client's IP rules
    Always,
    None,
    ScreenOnly,
    FileOnly,
    WhenTracing,  // both while the debug trace is on, else none
};

// The per-kind logging switches, in the order of their keys.
enum TQLFLogSwitch {
    swTriedConnection, swConnection, swDisconnection, swChgDir, swMakeDir, swUpload, swUploadClose,
    swDownload, swDownloadClose, swCmdDele, swShowServerAnswer, swShowClientCommand,
};
constexpr int kQLFSwitchCount = 12;
extern const char* const kQLFSwitchKeys[kQLFSwitchCount];

struct TQLFLogKindRow {
    const char* format;  // "%s" placeholders filled in order
    TQLFLogArgs args;
    TQLFLogColor color;
    TQLFLogDest dest;
    TQLFLogSwitch sw;
};

const TQLFLogKindRow& QLFLogKindRow(int kind);
// Fills up to three "%s" in order; other text is kept as it is.
std::string QLFFormat3(const char* format, const std::string& a, const std::string& b, const std::string& c);
