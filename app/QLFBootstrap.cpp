#include "app/QLFBootstrap.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "config/QLFTypesEncrypt.h"
#include "app/QLFCommandLine.h"
#include "app/QLFConfigSwitches.h"
#include "app/QLFFirstRun.h"
#include "app/QLFGlobals.h"
#include "app/QLFMain.h"
#include "migration/QLFImportPrevious.h"
#include "config/QLFTypesSettings.h"
#include "monitor/QLFLoggingDebug.h"
#include "platform/eventlog.h"
#include "platform/file_io.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/unix_ipc.h"
#include "service/QLFIPCClient.h"
#include "service/QLFTypesLauncher.h"
#include "service/QLFTypesUAC.h"

TQLFGlobals QLFGlobals;

namespace {

constexpr const char* kMutexService = "QFFTPSERVER-MUTEX-SERVICE";
constexpr const char* kMutexGUI = "QFFTPSERVER-MUTEX-GUI";
constexpr const char* kProduct = "Quillfort FTP Server";

// A message the design shows in a dialog: syslog for the service, stderr otherwise.
void Say(const std::string& text) {
    if (QLFGlobals.bGlobal_RunningAsService)
        platform::SysLogError(text);
    else
        std::fprintf(stderr, "qfftpserver: %s\n", text.c_str());
    QLFTrace("MAIN()::MESSAGE ", text);
}

// Whether a named lock could be taken right now (released again at once).
bool QLFFuncMutex_Probe(const std::string& name) {
    platform::NamedLock lock;
    return lock.Acquire(platform::RuntimeDir(), name);
}

// The exit code when control switches were given and sent; -1 when there are none.
int QLFBootstrap_ParseCommandLine(const std::vector<std::string>& args) {
    QLFTrace("QLFBootstrap_ParseCommandLine()::ParamCount ", std::to_string(args.size()));
    for (const std::string& a : args) QLFTrace("QLFBootstrap_ParseCommandLine()::Param ", a);
    std::vector<TQLFControlSwitch> switches;
    std::string error;
    QLFControlSwitchesOf(args, &switches, &error);  // already checked with the rest of the line
    if (switches.empty()) return -1;
    TQLFIPCClient client;
    std::string out, err;
    const int code = QLFSendControlSwitches(switches, client, &out, &err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    return code;
}

enum class InitResult { Run, OtherInstance, Refused };

// Instance arbitration; on Run the caller holds the engine lock.
InitResult QLFInit(TFQLFDM_SettingsAndFiles& dm, const std::vector<std::string>& args, platform::NamedLock& guiLock) {
    QLFTrace("QLFInit()::BEGIN");
    const bool service = QLFGlobals.bGlobal_RunningAsService;
    if (!service && !QLFFuncMutex_Probe(kMutexService)) {
        // The service runs the engine: ask it to end, then take over and hand back later.
        TQLFIPCClient client;
        for (int round = 0; !QLFFuncMutex_Probe(kMutexService); ++round) {
            if (client.Perform(QLFCServerPerformTerminate))
                QLFTrace("QLFInit()::Handshaking with Service...[", std::to_string(round), "]");
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        QLFGlobals.bGlobal_StartServiceAtTermination = true;
    }
    TQLFSettings& set = dm.QLFSettings();
    bool refused = false, multiRefusal = false;
    std::string storage;
    QLFGlobals.bGlobal_HasStoragePathParam = QLFFindSwitchValue(args, "storagepath", &storage);
    if (set.SystemAllowMultipleInstances() && !QLFGlobals.bGlobal_HasStoragePathParam) {
        refused = multiRefusal = true;
        if (service) {
            Say(std::string(kProduct) + " can not be started in Windows-System-Service mode when \"Allow Multiple "
                "Instances\" is turned ON. Please turn it off via Management -> Settings -> Options -> Allow "
                "Multiple Instances");
        } else {
            // The dialog's preselected answers: no help page is opened (no address was configured), and
            // the setting is turned off so the start goes on.
            Say("Allow Multiple Instances is ENABLED. In order to continue running the program, Allow Multiple "
                "Instances must be turned-off. Answer (preselected): Yes");
            set.SetSystemAllowMultipleInstances(false);
            refused = false;
        }
    }
    const bool locked = guiLock.Acquire(platform::RuntimeDir(), kMutexGUI);
    if (locked && !refused) {
        std::string failures;
        if (dm.QLFFiles().TestWriteAccess("", failures)) return InitResult::Run;
        const std::string user = service ? set.UACAutoStartWindowsSystemServiceOSDomain() + "\\" +
                                               set.UACAutoStartWindowsSystemServiceOSUser() + " (RUNNING AS SERVICE)"
                                         : platform::CurrentUserName();
        std::string text = "Insufficent OS-RIGHTS\r\n\r\nPlease grant READ/WRITE/EXECUTE/LIST to OS-USER:[" + user +
                           "] for the folling file(s)/folder(s):\r\n\r\n" + failures;
        if (service) text += "\r\n\r\nHINT: Make sure NETWORK-SERVICE account has permissions to the directory and files.";
        Say(text);
        return InitResult::Refused;  // reported as a failure, so systemd and scripts see it
    }
    TQLFIPCClient client;
    const bool answered = client.BringToFront();  // the running one notes it in its own log
    if (!multiRefusal)
        Say(std::string(kProduct) + " is already running (runtime directory " + platform::RuntimeDirPath() + ")" +
            (answered ? "; -status shows it, -exit ends it" : ", but does not answer on " + client.SocketPath()));
    QLFTrace("QLFInit()::END");
    return InitResult::OtherInstance;
}

void QLFDeInit_RestartService() {
    const auto started = std::chrono::steady_clock::now();
    TQLFUACRequestAction request;
    request.SetRequestedAction(qlfuacServiceStart);
    try {
        if (request.PerformRequestedAction() != qlfuacResultYES) {
            QLFTrace("QLFDeInit_RestartService()::", request.ErrorMsg());
            return;
        }
    } catch (const std::exception& e) {
        QLFTrace("QLFDeInit_RestartService()::", e.what());
        return;
    }
    while (QLFFuncMutex_Probe(kMutexService)) {
        if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(10000)) {
            Say("ERROR! The SERVICE was unable to start or did not respond within the allotted time. There appears to "
                "be a problem in the way the SERVICE was configured. Please look at the Windows Event Viewer for "
                "more information.");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void Relaunch(const std::vector<std::string>& args) {
    std::vector<std::string> params;
    for (const std::string& a : args)
        if (!platform::text::SameText(a, "/import-via-gui")) params.push_back(a);
    TQLFLauncher launcher;
    launcher.SetFileName(platform::ExecutableDir() + platform::ExecutableBaseName());
    launcher.SetArguments(params);  // passed as they came, never through a shell
    launcher.Launch();
}

// The service's account: it must exist; root drops to it once the listeners are bound.
bool CheckServiceAccount(TQLFSettings& set) {
    const std::string user = set.UACAutoStartWindowsSystemServiceOSUser();
    if (user.empty()) {
        Say(std::string(kProduct) + " Windows System-Service has not been configured to run with an OS-USER and "
            "OS-PASSWORD. Please configure the software under \r\nManagement -> Settings -> Windows System-Service");
        return false;
    }
    if (!platform::AccountExists(user)) {
        Say(std::string(kProduct) + " was unable to perform LogonAsUser() with the given login-credentials. Please "
            "configure the software under \r\nManagement -> Settings -> Windows System-Service");
        return false;
    }
    return true;
}

}  // namespace

int QLFMainEntry(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Answered before anything touches the storage, a lock or the pipe.
    if (QLFWantsHelp(args)) {
        const TQLFFiles files(args, QLFHasSwitch(args, "service"));
        std::fputs(QLFUsageText(files.PlannedStorageDir(), platform::RuntimeDirPath()).c_str(), stdout);
        return QLFExitOK;
    }
    if (QLFWantsVersion(args)) {
        std::fputs(QLFVersionText().c_str(), stdout);
        return QLFExitOK;
    }
    if (const std::string error = QLFCommandLineError(args); !error.empty()) {
        std::fprintf(stderr, "qfftpserver: %s (qfftpserver --help lists the switches)\n", error.c_str());
        return QLFExitBadSwitch;
    }
    platform::IgnoreBrokenPipe();
    platform::RaiseOpenFilesLimit();

    // Steps 1-3: modules, flags, the trace.
    std::string value;
    QLFGlobals.bGlobal_RunningAsService = QLFHasSwitch(args, "service");
    QLFGlobals.bGlobal_DebugFlag = QLFHasSwitch(args, "debug");
    QLFGlobals.bGlobal_JustInstalled = QLFHasParam(args, "/justinstalled");
    if (QLFFindSwitchValue(args, "upderror", &value)) {
        QLFGlobals.bGlobal_UpdateError = true;
        QLFGlobals.iGlobal_UpdateErrorCode = std::atoi(value.c_str());
    }
    const bool service = QLFGlobals.bGlobal_RunningAsService;
    TFQLFDM_SettingsAndFiles dm(args, service);
    TQLFSettings& set = dm.QLFSettings();
    TQLFEncrypt::SetMachineKeyPath(dm.QLFFiles().StorageDir() + ".qfftpserver-machine.key");
    QLFSetGlobalTracer(std::make_unique<TQLFLoggingDebug>(service, false, &dm.QLFFiles(), args));
    if (!QLFGlobalTracer()->StartupNotice().empty()) Say(QLFGlobalTracer()->StartupNotice());

    // Configuration switches do their work on the storage directory and end.
    if (const int code = QLFRunConfigSwitch(args, dm); code >= 0) return code;
    // Step 4: the service's account.
    if (service && !CheckServiceAccount(set)) return QLFExitFailed;
    // Step 5: control switches go to the running instance; this process starts nothing.
    if (const int code = QLFBootstrap_ParseCommandLine(args); code >= 0) return code;
    // Step 6: a service needs configuration files to run from.
    if (service) {
        for (TQLFFileType kind : {QLFFileSettingsUI, QLFFileSettingsMain, QLFFileSettingsUsers})
            if (!platform::FileExists(dm.QLFFiles().GetFilePath(kind, QLFFileLocationAPPDATA))) {
                QLFTrace("MAIN()::ERROR: Config files NOT-FOUND.");
                Say("Unable to start the service as there were no configuration files found in the storage-path for "
                    "the program. Most likely, the SERVICE has not been configured to run under the same \"Local "
                    "Account\" as the GUI.\r\n\r\n" +
                    dm.QLFFiles().StorageDir());
                return QLFExitFailed;
            }
    }
    // Step 7: arbitration. The service holds its own lock for as long as it runs.
    platform::NamedLock serviceLock, guiLock;
    if (service) serviceLock.Acquire(platform::RuntimeDir(), kMutexService);
    switch (QLFInit(dm, args, guiLock)) {
        // A service that finds the engine taken ends quietly: a failure would have systemd start it again and again.
        case InitResult::OtherInstance: return service ? QLFExitOK : QLFExitFailed;
        case InitResult::Refused: return QLFExitFailed;
        case InitResult::Run: break;
    }
    // What a run killed in the middle of a save left beside its files (their writers are gone).
    if (const int n = platform::RemoveStaleTempFiles(dm.QLFFiles().StorageDir()))
        QLFTrace("MAIN()::Stale temporary files removed: ", std::to_string(n));
    if (QLFGlobals.bGlobal_JustInstalled && set.UACAutoStartWindowsSystemServiceEnabledKey())
        QLFGlobals.bGlobal_StartServiceAtTermination = true;

    // A first start with an earlier installation about: told, not copied, since nobody is here to confirm it.
    if (set.IsNewInstall())
        for (const TQLFImportSource& src : QLFImportSources(dm.QLFFiles()))
            if (QLFImportSourceExists(src)) {
                std::string text = "An earlier installation was found and not imported (no one to confirm it):";
                for (const std::string& line : QLFDescribeImportSource(src)) text += "\n  " + line;
                Say(text + "\nWith the server stopped, qfftpserver -import-previous copies it into " +
                    dm.QLFFiles().StorageDir());
                break;
            }
    // A newcomer's first run ("make run") starts from an example configuration.
    QLFApplyNewInstallDefaults(dm);
    std::string seededPassword, seededRoot, seededFingerprint;
    const bool seeded = QLFHasSwitch(args, "seed-example") &&
                        QLFSeedExampleConfiguration(dm, &seededPassword, &seededRoot, &seededFingerprint);

    // Steps 9-10: the engine and the loop.
    {
        platform::EventLoop loop;
        TFQLFMain host(loop, dm);
        // In place before the listeners open: a signal that comes once clients can connect is never fatal.
        loop.OnSignal(SIGTERM, [&] { host.QFEngine_SessionEnd("SIGTERM"); });
        loop.OnSignal(SIGINT, [&] { host.QFEngine_SessionEnd("SIGINT"); });
        // As systemctl reload expects: the settings file and the accounts read again.
        loop.OnSignal(SIGHUP, [&] {
            host.PostControl(QLF_APPMSGID_RELOADSETTINGS);
            host.PostControl(QLF_APPMSGID_RELOAD);
        });
        std::string port;
        if (QLFPortSwitch(args, &port)) host.ApplyPortParam(port);  // before going online, so it takes effect now
        // Accounts first: a client that connects is served by the whole account list.
        host.QFEngine_LoadAccounts();
        std::string consolePassword;
        host.StartConsole(&consolePassword);
        host.QFEngine_StartYourEngines();
        if (!consolePassword.empty() && !service)
            std::printf("\nWeb console: %s\n  administrator \"admin\", password \"%s\" (shown only now; also in %s)\n\n",
                        host.Console().Console().Running()
                            ? ("http://" + TQLFConsole::ConfigFrom(set).address + ":" +
                               std::to_string(host.Console().Console().Port()) + "/")
                                  .c_str()
                            : "(not running)",
                        consolePassword.c_str(), (dm.QLFFiles().StorageDir() + "qfftpserver-console-password.txt").c_str());
        if (seeded)
            std::printf("\nExample configuration created in %s\n"
                        "  anonymous (read-only):   ftp://127.0.0.1:%d/  (user \"anonymous\", any password)\n"
                        "  full rights:             user \"ftpuser\", password \"%s\" (shown only now)\n"
                        "  for example: curl -u ftpuser:%s ftp://127.0.0.1:%d/\n\n",
                        seededRoot.c_str(), set.SystemControlPort(), seededPassword.c_str(), seededPassword.c_str(),
                        set.SystemControlPort());
        if (seeded && !seededFingerprint.empty())
            std::printf("  FTPS (AUTH TLS) with a self-signed certificate, SHA-256 fingerprint\n    %s\n"
                        "  for example: curl --ssl-reqd -k -u ftpuser:%s ftp://127.0.0.1:%d/\n"
                        "  (lftp tries TLS by itself: \"set ssl:verify-certificate no\" accepts this certificate)\n\n",
                        seededFingerprint.c_str(), seededPassword.c_str(), set.SystemControlPort());
        if (service && platform::EffectiveUserId() == 0 &&
            set.UACAutoStartWindowsSystemServiceOSUser() != platform::CurrentUserName()) {
            std::string err;
            if (!platform::DropPrivileges(set.UACAutoStartWindowsSystemServiceOSUser(), &err)) {
                Say("Unable to switch to the service account: " + err);
                return QLFExitFailed;
            }
        }
        QLFTrace("QLFApp.Run()::BEGIN");
        loop.Run();
        QLFTrace("QLFApp.Run()::END");
        for (int i = 0; i < 8; ++i) loop.RunOnce(0);  // the closes just requested run their course
    }
    guiLock.Release();
    serviceLock.Release();
    QLFTrace("MAIN()::bGlobal_StartServiceAtTermination ", QLFGlobals.bGlobal_StartServiceAtTermination ? "True" : "False");
    QLFTrace("MAIN()::QLFGlobal_TermAndRestartQLF ", QLFGlobals.QLFGlobal_TermAndRestartQLF ? "True" : "False");

    // Steps 11-13: hand the engine back to the service, or start again.
    if (QLFGlobals.bGlobal_StartServiceAtTermination && !QLFGlobals.QLFGlobal_TermAndRestartQLF) QLFDeInit_RestartService();
    if (QLFGlobals.QLFGlobal_TermAndRestartQLF) Relaunch(args);
    QLFTrace("APP:TERMINATED");
    QLFSetGlobalTracer(nullptr);
    return 0;
}
