/*
 * Carries out each service-page action by building a helper request, running it and turning its
 * outcome into a TQLFServiceResult. IsInstalled keeps the helper's answer for kInstalledCacheMs
 * under FMutex. Only one thread asks at a time; the others wait on FAnswered and then use what it
 * stored. Install and Uninstall advance FInstalledEpoch, so an answer fetched across them is not
 * kept. ApplyInstalled only reads that stored answer.
 */
#include "service/QLFServiceControl.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/event_loop.h"
#include "platform/file_io.h"
#include "service/QLFUACAdmin.h"

namespace {
// The exit code whose text ExitCodeText supplies when a request carried no argument text.
constexpr int kExitParamMissing = 12;
}  // namespace

TQLFServiceControl::TQLFServiceControl(std::string helperDir)
    : Clock(platform::EventLoop::NowMs), FHelperDir(helperDir.empty() ? platform::ExecutableDir() : helperDir) {}

// Parameters are added in the order given. A YES result sets ok. NO leaves ok false with an empty
// error. ERROR copies the helper's message. An EQLFUACError becomes the error text; any other
// exception propagates to the caller.
TQLFServiceResult TQLFServiceControl::Run(TQLFUACRequestedActions action, const std::vector<std::string>& params) {
    TQLFUACRequestAction req;
    req.SetHelperDir(FHelperDir);
    req.SetRequestedAction(action);
    for (const std::string& p : params) req.Params().Add(p);
    TQLFServiceResult r;
    try {
        const TQLFUACRequestResults result = req.PerformRequestedAction();
        // A request short of a value runs nothing; that is no success here.
        if (req.ArgumentText().empty()) {
            r.error = TQLFUACRequestAction::ExitCodeText(kExitParamMissing);
            return r;
        }
        r.answer = req.ResultAsStr();
        r.ok = result == qlfuacResultYES;
        if (result == qlfuacResultERROR) r.error = req.ErrorMsg();
    } catch (const EQLFUACError& e) {
        r.error = e.what();
    }
    return r;
}

TQLFServiceResult TQLFServiceControl::IsInstalled() {
    std::unique_lock<std::mutex> lock(FMutex);
    // A fresh stored answer is returned without running the helper. While another thread is
    // asking, this one waits and then checks again. After a stored success it returns that answer;
    // after a failure, which stores nothing, it becomes the asker itself.
    for (;;) {
        if (FHaveInstalled && Clock() - FInstalledAt < kInstalledCacheMs) return FInstalled;
        if (!FAsking) break;
        FAnswered.wait(lock);
    }
    FAsking = true;
    // The epoch is read before unlocking so that a change made while the helper runs can be
    // detected afterwards.
    const uint64_t epoch = FInstalledEpoch;
    lock.unlock();
    TQLFServiceResult r;
    try {
        r = Run(qlfuacServiceIsInstalled, {});
    } catch (...) {
        // FAsking must be cleared and the waiters woken before the exception leaves, or they would
        // wait forever.
        lock.lock();
        FAsking = false;
        FAnswered.notify_all();
        throw;
    }
    lock.lock();
    FAsking = false;
    // A failure is not kept (the next read asks again), nor an answer an install made stale.
    if (r.error.empty() && epoch == FInstalledEpoch) {
        FInstalled = r;
        FHaveInstalled = true;
        // The time is taken after the run, so the answer stays fresh for 60 s from when the helper
        // finished, not from when it started.
        FInstalledAt = Clock();
    }
    FAnswered.notify_all();
    return r;
}

// Drops the stored answer, and by advancing the epoch also prevents an answer still being fetched
// from being stored.
void TQLFServiceControl::ForgetInstalled() {
    std::lock_guard<std::mutex> lock(FMutex);
    FHaveInstalled = false;
    ++FInstalledEpoch;
}

// An empty user selects the root login action. Otherwise the account and password go as
// parameters, with the domain only when it is non-empty. The stored answer is forgotten even when
// the install fails.
TQLFServiceResult TQLFServiceControl::Install(const std::string& user, const std::string& password,
                                              const std::string& domain) {
    TQLFServiceResult r;
    if (user.empty()) {
        r = Run(qlfuacServiceInstallLoginAsSYSTEM, {});
    } else {
        std::vector<std::string> params = {"--service-user=" + user, "--service-pass=" + password};
        if (!domain.empty()) params.push_back("--service-domain=" + domain);
        r = Run(qlfuacServiceInstallLoginAsOSUSER, params);
    }
    ForgetInstalled();
    return r;
}

TQLFServiceResult TQLFServiceControl::Uninstall() {
    TQLFServiceResult r = Run(qlfuacServiceUninstall, {});
    ForgetInstalled();
    return r;
}

TQLFServiceResult TQLFServiceControl::Start() { return Run(qlfuacServiceStart, {}); }
TQLFServiceResult TQLFServiceControl::Stop() { return Run(qlfuacServiceStop, {}); }
TQLFServiceResult TQLFServiceControl::IsRunning() { return Run(qlfuacServiceIsRunning, {}); }

TQLFServiceResult TQLFServiceControl::AddFirewallRules(const std::string& programPath, int controlPort,
                                                       int dataPortFrom, int dataPortTo) {
    struct Rule {
        TQLFUACRequestedActions action;
        const char* label;
        std::vector<std::string> params;
    };
    const Rule rules[] = {
        {qlfuacFirewallAddRuleProgram, "Quillfort FTP Server (Executable)", {"--executable-path=" + programPath}},
        {qlfuacFirewallAddRuleService, "Quillfort FTP Server (Service)", {}},
        {qlfuacFirewallAddRuleControlPort, "Quillfort FTP Server (Control Port)",
         {"--port=" + std::to_string(controlPort)}},
        {qlfuacFirewallAddRuleDataPorts, "Quillfort FTP Server (Data Ports)",
         {"--port-start=" + std::to_string(dataPortFrom), "--port-end=" + std::to_string(dataPortTo)}},
        {qlfuacFirewallAddRuleRemoteDebug, "Quillfort FTP Server (Remote-Debug)", {}},
    };
    std::string failed, answers;
    // Every rule is tried even after one fails. Successful answers are joined with CRLF. Each
    // failure adds a line with the rule's label and its error, or, for a plain no, the helper's
    // answer.
    for (const Rule& rule : rules) {
        const TQLFServiceResult r = Run(rule.action, rule.params);
        if (r.ok)
            answers += (answers.empty() ? "" : "\r\n") + r.answer;
        else
            failed += std::string("Rule:") + rule.label + " (" + (r.error.empty() ? r.answer : r.error) + ")\r\n";
    }
    TQLFServiceResult out;
    // ok only when every rule was made; answer still carries the answers of the rules that were.
    out.ok = failed.empty();
    out.answer = answers;
    if (!out.ok)
        out.error =
            "Windows Firewall: Unable to make new rule.\r\n\r\nPlease see below for additional information:\r\n\r\n" +
            failed;
    return out;
}

TQLFServiceResult TQLFServiceControl::SetStartAtLogin(bool on) {
    return Run(on ? qlfuacGUIAutoStartAtLoginON : qlfuacGUIAutoStartAtLoginOFF, {});
}

// HOME is used only when it is an absolute path; otherwise the home directory comes from the
// passwd entry of the effective user. An unset XDG_CONFIG_HOME is passed as "", and if both
// lookups fail the home is passed as "".
bool TQLFServiceControl::StartAtLogin() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::string h = home && *home == '/' ? home : "";
    if (h.empty()) {
        // If 16384 bytes is too small, getpwuid_r fails and h stays empty.
        std::vector<char> buf(16384);
        passwd pw{};
        passwd* out = nullptr;
        if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out) h = out->pw_dir;
    }
    return platform::FileExists(QLFUACAdminAutostartFile(xdg ? xdg : "", h));
}

// Copies the answer under the lock and writes the settings after releasing it. The answer's age is
// not checked, so an answer older than kInstalledCacheMs is still applied.
bool TQLFServiceControl::ApplyInstalled(TQLFSettings& settings) const {
    bool installed = false;
    {
        std::lock_guard<std::mutex> lock(FMutex);
        if (!FHaveInstalled) return false;
        installed = FInstalled.ok;
    }
    settings.SetUACAutoStartWindowsSystemServiceEnabledKey(installed);
    return true;
}
