// Where the Linux equivalents of the per-user and machine-wide folders are.
#pragma once

#include <string>

namespace platform {

// $XDG_DATA_HOME, else ~/.local/share (no trailing "/").
std::string UserDataHome();
// $QFFTPSERVER_COMMON_DATA_DIR, else /var/lib: the machine-wide data folder.
std::string CommonDataDir();
// $XDG_DESKTOP_DIR, else ~/Desktop when it exists; empty when neither.
std::string DesktopDir();
// Where older installations lived: /opt.
std::string ProgramFilesDir();
std::string CurrentUserName();  // "UNKNOWN" when it cannot be read
unsigned EffectiveUserId();
long ProcessId();
std::string CurrentUserDomain();  // the host name stands in for a domain
bool IsAdministrator();  // effective root

}  // namespace platform
