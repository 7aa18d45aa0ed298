// Process entry of the FTP server.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/QLFMain.h"
#include "platform/event_loop.h"
#include "platform/system.h"

namespace {

// "-p:PORT": any parameter longer than three characters that holds "-p:";
// the characters from the fourth on are the port.
bool PortFromArgs(int argc, char** argv, std::string* port) {
    bool found = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() > 3 && a.find("-p:") != std::string::npos) {
            *port = a.substr(3);
            found = true;
        }
    }
    return found;
}

bool IsPortNumber(const std::string& s) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    long v = std::strtol(s.c_str(), nullptr, 10);
    return v > 0 && v <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
    platform::IgnoreBrokenPipe();
    platform::RaiseOpenFilesLimit();

    std::string port = "21";
    std::string given;
    if (PortFromArgs(argc, argv, &given)) {
        if (!IsPortNumber(given)) {
            std::fprintf(stderr, "qfftpserver: '%s' is not a port number (1-65535)\n", given.c_str());
            return 2;
        }
        port = given;
    }

    platform::EventLoop loop;
    TFQLFMain host(loop, port);
    if (!host.GoOnline()) {
        std::fprintf(stderr, "qfftpserver: cannot listen on port %s (in use, or not permitted)\n", port.c_str());
        return 1;
    }
    std::fprintf(stderr, "qfftpserver: listening on port %s\n", port.c_str());

    auto stop = [&] {
        host.Shutdown();
        loop.Quit();
    };
    loop.OnSignal(SIGTERM, stop);
    loop.OnSignal(SIGINT, stop);
    loop.Run();
    // Let the closes that were just requested run their course.
    for (int i = 0; i < 8; ++i) loop.RunOnce(0);
    return 0;
}
