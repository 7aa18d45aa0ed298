// qfftpserver-uacadmin: the elevated helper the server runs for service,
// firewall and autostart changes (see service/QLFUACAdminActions.h).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "service/QLFUACAdmin.h"
#include "service/QLFUACAdminActions.h"

int main(int argc, char** argv) {
    // A descriptor 0-2 left closed by whoever started us must not become the
    // answer file or a tool's pipe.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) < 0) return qlfuacExitGeneralError;
    try {
        return QLFUACAdminMain(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qfftpserver-uacadmin: %s\n", e.what());
        return qlfuacExitException;
    } catch (...) {
        return qlfuacExitGeneralError;
    }
}
