// The command line as a person or a script meets it: the switches and what
// they mean, the check that turns away what the program does not know, and
// the control switches sent to the running instance with its answers.
#pragma once

#include <string>
#include <vector>

class TQLFIPCClient;

// Exit codes; 3 is what "systemctl status" uses for a unit that does not run.
enum : int { QLFExitOK = 0, QLFExitFailed = 1, QLFExitBadSwitch = 2, QLFExitNotRunning = 3 };

// A control switch of a command line, in the order they are sent.
struct TQLFControlSwitch {
    enum Kind { Perform, SetStatus, Info };
    const char* name;
    Kind kind;
    int value;            // TQLFCServerPerform or TQLFCServerStatus
    const char* usage;    // as the help shows it
    const char* meaning;  // one line of help
    int answer = 1;       // TQLFCServerStopAnswer, for "offline"
};

// "-name" or "/name", without regard to case.
bool QLFHasSwitch(const std::vector<std::string>& args, const std::string& name);
// "-offline:wait" (or ":now", ":idle") answers the stop question in advance.
// False with *error set when a switch carries an answer it cannot take.
bool QLFControlSwitchesOf(const std::vector<std::string>& args, std::vector<TQLFControlSwitch>* out,
                          std::string* error);
// The value of the last "-name:VALUE" ("-backup:DIR"); false when there is none.
bool QLFPathSwitch(const std::vector<std::string>& args, const std::string& name, std::string* value);
// The value of the last "-p:PORT"; false when there is none.
bool QLFPortSwitch(const std::vector<std::string>& args, std::string* port);
// Why the command line cannot be taken; empty when every parameter is known and well formed.
std::string QLFCommandLineError(const std::vector<std::string>& args);

bool QLFWantsHelp(const std::vector<std::string>& args);
bool QLFWantsVersion(const std::vector<std::string>& args);
std::string QLFUsageText(const std::string& storageDir, const std::string& runtimeDir);
std::string QLFVersionText();

// Sends the switches in order and stops at the first that fails. The instance's
// answers go to *out, failures to *err; returns the exit code.
int QLFSendControlSwitches(const std::vector<TQLFControlSwitch>& switches, TQLFIPCClient& client, std::string* out,
                           std::string* err);
