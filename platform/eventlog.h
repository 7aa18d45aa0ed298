// The system's log for warnings an administrator must see (journald keeps it).
#pragma once

#include <string>

namespace platform {

// Writes an error entry under the ident "qfftpserver", facility daemon.
void SysLogError(const std::string& msg);

}  // namespace platform
