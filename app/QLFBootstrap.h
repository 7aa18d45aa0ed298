// The process entry: run modes, control switches forwarded to the running
// instance, arbitration between desktop and service instances, and what the
// process does after its loop has ended.
#pragma once

#include <string>
#include <vector>

int QLFMainEntry(int argc, char** argv);

// The control switches of a command line, in the order they are sent.
struct TQLFControlSwitch {
    const char* name;
    bool isPerform;  // else a status
    int value;       // TQLFCServerPerform or TQLFCServerStatus
    int answer = 1;  // TQLFCServerStopAnswer, for "offline"
};
// "-offline:wait" (or ":now", ":idle") answers the stop question in advance.
// False with *error set when a switch carries an answer it cannot take.
bool QLFControlSwitchesOf(const std::vector<std::string>& args, std::vector<TQLFControlSwitch>* out, std::string* error);
// "-name" or "/name", without regard to case.
bool QLFHasSwitch(const std::vector<std::string>& args, const std::string& name);
