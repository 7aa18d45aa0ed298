/*
 * Keeps one /dev/null descriptor open: Release closes it, and Restore reopens it once the limit
 * allows.
 */
#include "platform/spare_fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

void SpareDescriptor::Release() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
}

bool SpareDescriptor::Restore() {
    if (fd_ < 0) fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

}  // namespace platform
