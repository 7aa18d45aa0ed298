// One client's control connection fed arbitrary bytes: Telnet sequences, NULs, long and
// broken lines, pipelined bursts, every command in any state, over the whole program
// (engine, accounts, paths, listings, FTPS) as it runs, on loopback in a network of the
// process's own. Besides not failing: the session ends once its client has gone.
// Input: one byte (bit 0: log in as ftpuser first, bit 1: as anonymous), then the bytes sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/QLFFirstRun.h"
#include "app/QLFMain.h"
#include "fuzz_support.h"
#include "platform/event_loop.h"

namespace {

struct Program {
    std::string storage = qffuzz::ScratchDir() + "storage/";
    std::string password, root, fingerprint;
    std::unique_ptr<TFQLFDM_SettingsAndFiles> dm;
    platform::EventLoop loop;
    std::unique_ptr<TFQLFMain> host;
    int port = 0;

    Program() {
        const bool isolated = qffuzz::PrivateNetwork();
        if (!isolated)
            std::fprintf(stderr, "control_session: no network namespace of its own here; active connections "
                                 "a fuzzed input asks for may reach other loopback ports\n");
        // The control pipe of its own: never the one of a server running on this machine.
        setenv("QFFTPSERVER_RUNTIME_DIR", (qffuzz::ScratchDir() + "run").c_str(), 1);
        std::filesystem::create_directories(qffuzz::ScratchDir() + "run");
        std::filesystem::create_directories(storage);
        dm = std::make_unique<TFQLFDM_SettingsAndFiles>(std::vector<std::string>{"--storagepath=" + storage}, false);
        QLFApplyNewInstallDefaults(*dm);
        if (!QLFSeedExampleConfiguration(*dm, &password, &root, &fingerprint)) std::abort();
        TQLFSettings& s = dm->QLFSettings();
        s.SetSystemControlPort(0);  // a free one, read back below: never a port someone else serves
        s.SetLogOptions_LogScrn_IsLoggingOn(false);
        s.SetLogOptions_LogFile_IsLoggingOn(false);
        s.SetAdvancedFXPBlock(!isolated);
        s.INIWriteBool("Console", "Enabled", false);
        host = std::make_unique<TFQLFMain>(loop, *dm);
        host->QFEngine_LoadAccounts();
        host->QFEngine_StartYourEngines();
        for (int i = 0; i < 20; ++i) loop.RunOnce(1);
        QFTP_TFtpServer& srv = *host->Core().Server;
        if (srv.ServSocketCount() > 0) port = std::atoi(srv.ServSocket(0)->GetXPort().c_str());
        if (port <= 0) {
            std::fprintf(stderr, "control_session: the program is not listening\n");
            std::abort();
        }
    }

    // What a client left behind in its folder goes, so that every input meets the same tree.
    void ResetTree() {
        const std::string own = root + "ftpuser/";
        std::error_code ec;
        std::filesystem::remove_all(own, ec);
        std::filesystem::create_directories(own + "sub", ec);
        qffuzz::WriteFile(own + "a.txt", "0123456789\n");
        std::filesystem::create_symlink("../pub", own + "pub", ec);
    }

    bool SessionOf(const std::string& peerPort) {
        TQLFOnlineUserList& online = host->Core().Online;
        for (int i = 0; i < online.Count(); ++i)
            if (online[i]->PFTPCtrlSocket && online[i]->PFTPCtrlSocket->GetPeerPort() == peerPort) return true;
        return false;
    }
};

// Reads what has come; false once the server has closed the connection.
bool Drain(int fd, bool* got) {
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            *got = true;
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Program* p = new Program;  // one program for the whole run, as a server runs
    if (size < 1) return 0;
    p->ResetTree();
    std::string out;
    if (data[0] & 1) out = "USER ftpuser\r\nPASS " + p->password + "\r\n";
    else if (data[0] & 2) out = "USER anonymous\r\nPASS fuzz@\r\n";
    out.append(reinterpret_cast<const char*>(data) + 1, size - 1);

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(p->port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    const std::string myPort = std::to_string(ntohs(me.sin_port));

    // Sent as the server takes it, then on until nothing more comes back.
    size_t sent = 0;
    int quiet = 0;
    bool open = true;
    for (int pass = 0; pass < 2000 && open && (sent < out.size() || quiet < 2); ++pass) {
        if (sent < out.size()) {
            const ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
            else if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        }
        p->loop.RunOnce(sent < out.size() ? 0 : 1);
        bool got = false;
        open = Drain(fd, &got);
        quiet = got ? 0 : quiet + 1;
    }
    close(fd);
    for (int pass = 0; pass < 10000 && p->SessionOf(myPort); ++pass) p->loop.RunOnce(1);
    if (p->SessionOf(myPort)) {
        std::fprintf(stderr, "control_session: the session outlived its client\n");
        std::abort();
    }
    return 0;
}
