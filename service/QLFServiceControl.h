// What the service page does: the service's unit, its state, the firewall
// rules and the start at login, each through the elevated helper. Every call
// but StartAtLogin and ApplyInstalled runs the helper and waits for it, so
// they belong off the main loop; any thread may call them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/QLFTypesSettings.h"
#include "service/QLFTypesUAC.h"

struct TQLFServiceResult {
    bool ok = false;     // carried out, and the answer was yes
    std::string answer;  // the helper's answer
    std::string error;   // why it failed; empty for a plain no
};

class TQLFServiceControl {
public:
    static constexpr int64_t kInstalledCacheMs = 60000;

    // Where the helper is; the program's own folder by default.
    explicit TQLFServiceControl(std::string helperDir = "");

    // Asks the helper at most once a minute; callers meanwhile share its answer.
    TQLFServiceResult IsInstalled();
    // As an account (its password travels in the communication file, never on
    // a command line), or as root when user is empty.
    TQLFServiceResult Install(const std::string& user = "", const std::string& password = "",
                              const std::string& domain = "");
    TQLFServiceResult Uninstall();
    TQLFServiceResult Start();
    TQLFServiceResult Stop();
    TQLFServiceResult IsRunning();
    // The five rules in order; error lists each rule that was not made.
    TQLFServiceResult AddFirewallRules(const std::string& programPath, int controlPort, int dataPortFrom,
                                       int dataPortTo);
    TQLFServiceResult SetStartAtLogin(bool on);
    // Whether this account's autostart entry exists; reads a file, runs nothing.
    static bool StartAtLogin();

    // Stores the last installed answer as WindowsSystemServiceEnabled. Only
    // reads what IsInstalled kept, so the loop thread may call it while a
    // helper runs elsewhere. False when there is no answer yet.
    bool ApplyInstalled(TQLFSettings& settings) const;

    // Milliseconds on a monotonic clock; tests replace it.
    std::function<int64_t()> Clock;

private:
    TQLFServiceResult Run(TQLFUACRequestedActions action, const std::vector<std::string>& params);
    void ForgetInstalled();

    std::string FHelperDir;
    mutable std::mutex FMutex;
    std::condition_variable FAnswered;
    bool FAsking = false;           // under FMutex: an IsInstalled run is on
    bool FHaveInstalled = false;    // under FMutex: FInstalled holds an answer
    uint64_t FInstalledEpoch = 0;   // under FMutex: grows when an install or uninstall makes it stale
    int64_t FInstalledAt = 0;
    TQLFServiceResult FInstalled;
};
