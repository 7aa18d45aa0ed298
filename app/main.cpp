// Process entry of the FTP server.
#include <signal.h>

#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "accounts/QLFTypesEncrypt.h"
#include "app/QLFMain.h"
#include "config/QLFTypesSettings.h"
#include "monitor/QLFLoggingDebug.h"
#include "platform/event_loop.h"
#include "platform/paths.h"
#include "platform/system.h"

namespace {

// "-p:PORT": any parameter longer than three characters that holds "-p:";
// the characters from the fourth on are the port.
bool PortParam(const std::vector<std::string>& args, std::string* port) {
    bool found = false;
    for (const std::string& a : args)
        if (a.size() > 3 && a.find("-p:") != std::string::npos) {
            *port = a.substr(3);
            found = true;
        }
    return found;
}

// "-name" or "/name", without regard to case.
bool HasSwitch(const std::vector<std::string>& args, const std::string& name) {
    for (const std::string& a : args)
        if (a.size() == name.size() + 1 && (a[0] == '-' || a[0] == '/') &&
            strcasecmp(a.c_str() + 1, name.c_str()) == 0)
            return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    platform::IgnoreBrokenPipe();
    platform::RaiseOpenFilesLimit();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool service = HasSwitch(args, "service");

    TFQLFDM_SettingsAndFiles dm(args, service);
    dm.QLFSettings().ErrorEvent = [](TQLFSettings*, const std::string& m) {
        std::fprintf(stderr, "qfftpserver: %s\n", m.c_str());
    };
    std::string failures;
    if (!dm.QLFFiles().TestWriteAccess("", failures)) {
        std::fprintf(stderr,
                     "Insufficent OS-RIGHTS\r\n\r\nPlease grant READ/WRITE/EXECUTE/LIST to OS-USER:[%s] for the "
                     "folling file(s)/folder(s):\r\n\r\n%s\n",
                     platform::CurrentUserName().c_str(), failures.c_str());
        return 1;
    }
    TQLFEncrypt::SetMachineKeyPath(dm.QLFFiles().StorageDir() + ".qfftpserver-machine.key");
    QLFSetGlobalTracer(std::make_unique<TQLFLoggingDebug>(service, false, &dm.QLFFiles(), args));
    if (!QLFGlobalTracer()->StartupNotice().empty())
        std::fprintf(stderr, "qfftpserver: %s\n", QLFGlobalTracer()->StartupNotice().c_str());

    platform::EventLoop loop;
    TFQLFMain host(loop, dm, service);
    std::string port;
    if (PortParam(args, &port)) host.ApplyPortParam(port);
    if (!host.GoOnline()) {
        std::fprintf(stderr, "qfftpserver: cannot listen on port %d (in use, or not permitted)\n",
                     dm.QLFSettings().SystemControlPort());
        return 1;
    }
    std::fprintf(stderr, "qfftpserver: listening on port %d, storage %s\n", dm.QLFSettings().SystemControlPort(),
                 dm.QLFFiles().StorageDir().c_str());

    auto stop = [&] {
        host.Shutdown();
        loop.Quit();
    };
    loop.OnSignal(SIGTERM, stop);
    loop.OnSignal(SIGINT, stop);
    loop.Run();
    // Let the closes that were just requested run their course.
    for (int i = 0; i < 8; ++i) loop.RunOnce(0);
    QLFTrace("APP:TERMINATED");
    return 0;
}
