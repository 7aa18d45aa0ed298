// TQLFUACRequestAction: one request to the elevated helper program
// "qfftpserver-uacadmin" (service unit, firewall, autostart entry). Builds
// the helper's arguments from Params, runs it with administrator rights,
// waits on the calling thread, and reads the answer from the communication
// file, whose first line the helper writes as "[code]text".
//
// No secret travels on the command line: a "--service-pass" value is written
// to the communication file (created 0600 by this object) as its one line
// "--service-pass=<value>", and the argument "--input-from-output-file" takes
// the option's place. The helper reads that line and then replaces the whole
// file with its answer. Without a secret the file does not exist before the
// run, so only the helper creates it. The file is removed after every run.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "config/QLFTypesINIStorage.h"

enum TQLFUACRequestedActions {
    qlfuacServiceInstallLoginAsOSUSER,
    qlfuacServiceInstallLoginAsSYSTEM,
    qlfuacServiceUninstall,
    qlfuacServiceIsInstalled,
    qlfuacServiceIsRunning,
    qlfuacServiceIsStopped,
    qlfuacServiceChangeCredsAsOSUSER,
    qlfuacServiceChangeCredsAsSYSTEM,
    qlfuacServiceStart,
    qlfuacServiceStop,
    qlfuacServiceCanUserLogonAsService,
    qlfuacServiceToggleUserLogonAsServiceON,
    qlfuacServiceToggleUserLogonAsServiceOFF,
    qlfuacFirewallAddRuleProgram,
    qlfuacFirewallAddRuleService,
    qlfuacFirewallAddRuleControlPort,
    qlfuacFirewallAddRuleDataPorts,
    qlfuacFirewallAddRuleRemoteDebug,
    qlfuacGUIAutoStartAtLoginON,
    qlfuacGUIAutoStartAtLoginOFF,
    qlfuacGDINewValue,
};
constexpr int kQLFUACRequestedActionCount = int(qlfuacGDINewValue) + 1;

enum TQLFUACRequestResults { qlfuacResultYES = 0, qlfuacResultNO = 1, qlfuacResultERROR = 2 };

// Raised on a launch failure, an error exit code and a missing answer.
class EQLFUACError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TQLFUACRequestAction {
public:
    static constexpr const char* kHelperName = "qfftpserver-uacadmin";
    static constexpr const char* kHelperNameAlt = "qfftpserver_uacadmin";

    explicit TQLFUACRequestAction(void* AOwner = nullptr);

    // Runs the request; a request lacking a required value runs nothing and
    // is YES. Throws EQLFUACError as said above.
    TQLFUACRequestResults PerformRequestedAction();

    TQLFUACRequestedActions RequestedAction() const { return FRequestedAction; }
    void SetRequestedAction(TQLFUACRequestedActions v) { FRequestedAction = v; }
    // "name=value" lines; the caller clears it and adds e.g. "--service-user=bob".
    TQLFStringList& Params() { return FParams; }
    TQLFUACRequestResults ResultAsCode() const { return FResultAsCode; }
    const std::string& ResultAsStr() const { return FResultAsStr; }
    const std::string& ErrorMsg() const { return FErrorMsg; }

    // Where the helper is looked for: the program's own folder by default.
    const std::string& HelperDir() const { return FHelperDir; }
    void SetHelperDir(const std::string& v) { FHelperDir = v; }
    // The argument text of the last request, before "--output-file=...".
    const std::string& ArgumentText() const { return FArgumentText; }

    static const char* Caption(TQLFUACRequestedActions action);
    // FErrorMsg's text for a helper exit code other than 0 and 1.
    static std::string ExitCodeText(int code);

private:
    std::string ParamValue(const std::string& name) const;
    // False when a required value is missing.
    bool BuildArguments(std::vector<std::string>* argv, std::string* secret);
    TQLFUACRequestResults RunHelper(const std::vector<std::string>& argv, const std::string& secret);
    void ReadAnswer(const std::string& commFile, const std::string& secret);

    void* FOwner;
    TQLFUACRequestedActions FRequestedAction = qlfuacServiceIsInstalled;
    TQLFStringList FParams;
    TQLFUACRequestResults FResultAsCode = qlfuacResultYES;
    std::string FResultAsStr;
    std::string FErrorMsg;
    bool FLauncherErrorFound = false;
    int FLauncherErrorCode = 0;
    std::string FHelperDir;
    std::string FArgumentText;
};
