/*
 * Each call opens the system log, writes one error entry and closes it again.
 */
#include "platform/eventlog.h"

#include <syslog.h>

namespace platform {

void SysLogError(const std::string& msg) {
    openlog("qfftpserver", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_ERR, "%s", msg.c_str());
    closelog();
}

}  // namespace platform
