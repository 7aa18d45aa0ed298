// The state of the instance in words, for those who ask over the control pipe.
#include <chrono>
#include <cstdio>
#include <utility>

#include "app/QLFMain.h"
#include "platform/paths.h"

// Builds one line from three parts: whether the server is active, whether it is paused, and any
// pending shutdown. For example, an active, unpaused server that is terminating with
// DisconnectUsers 2 reads "online, open; shutting down once the running transfers end".
// DisconnectUsers indexes the four-entry table, so it must lie in 0..3.
std::string TFQLFMain::StateLine() const {
    static const char* const kPending[] = {"", "; shutting down", "; shutting down once the running transfers end",
                                           "; shutting down once every client has logged out"};
    const TQLFTerminate& t = QLFGlobals.QLFTerminate;
    return std::string(QLFServerIsActive() ? "online" : "offline") + (QLFServerIsPaused() ? ", closed" : ", open") +
           (t.TerminateProgram ? kPending[t.DisconnectUsers] : "");
}

std::string TFQLFMain::StatusReport() const {
    std::string listening;
    for (int i = 0; i < FtpServer->ServSocketCount(); ++i) {
        const QFTP_TWSocket* s = FtpServer->ServSocket(i);
        // Only sockets in the listening state are shown, and a null slot is skipped. An address
        // with a colon is IPv6 and gets brackets, so ::1 on port 21 prints as [::1]:21.
        if (!s || s->State() != QFTP_wsListening) continue;
        const std::string addr = s->Addr();
        listening += (listening.empty() ? "" : " ") +
                     (addr.find(':') == std::string::npos ? addr : "[" + addr + "]") + ":" + FtpServer->FPort;
    }
    using std::chrono::steady_clock;
    // The uptime is split into days and a clock face: 90061 seconds gives "1d 01:01:01".
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - FStarted).count();
    char uptime[48];
    std::snprintf(uptime, sizeof uptime, "%lldd %02lld:%02lld:%02lld", (long long)(secs / 86400),
                  (long long)(secs / 3600 % 24), (long long)(secs / 60 % 60), (long long)(secs % 60));
    char up[32], down[32];
    std::snprintf(up, sizeof up, "%.0f", FStats->UptimeData.KBUp);
    std::snprintf(down, sizeof down, "%.0f", FStats->UptimeData.KBDown);
    const std::pair<const char*, std::string> kRows[] = {
        {"state", StateLine()},
        {"listening", listening.empty() ? "none" : listening},
        {"sessions", std::to_string(SessionsOnline()) + " online"},
        {"uptime", uptime},
        {"bytes up", up},  // file data moved since this instance started
        {"bytes down", down},
        {"storage", DM.QLFFiles().StorageDir()},
    };
    std::string out =
        std::string(kProductName) + " " + QF_VERSION + ", pid " + std::to_string(platform::ProcessId());
    for (const auto& [name, value] : kRows) {
        char label[16];
        // Each label and its colon are left-aligned in 11 columns, the width of "bytes down:", so
        // the values line up; "state:" is followed by five spaces.
        std::snprintf(label, sizeof label, "%-11s", (std::string(name) + ":").c_str());
        out += "\n" + std::string(label) + " " + value;
    }
    return out;
}
