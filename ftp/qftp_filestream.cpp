/*
 * A file stream wraps a platform handle. Opened for reading, it takes the file's size once and
 * counts its own position, so reads stop at that size. Opened for writing, every call goes
 * straight to the file. The memory stream appends to a string and reads from its own cursor.
 */
#include "ftp/qftp_filestream.h"

#include <algorithm>
#include <cstring>

#include "platform/file_io.h"

namespace {
// Below this a file is read in one or two batches: read-ahead advice gains nothing.
constexpr int64_t kAdviseMinBytes = 1 << 20;
}  // namespace

QFTP_TFtpFileStream::QFTP_TFtpFileStream(const std::string& FileName, AccessMode Mode) {
    // This table is indexed by AccessMode, so its order must match fCreate, fWrite, fRead.
    static const platform::FileOpenMode kModes[] = {platform::FileOpenMode::ReadWriteCreate,
                                                    platform::FileOpenMode::WriteCreate,
                                                    platform::FileOpenMode::Read};
    int err = 0;
    fd_ = platform::FileOpen(FileName, kModes[Mode], &err);
    if (fd_ < 0) throw QFTP_EFileOpenError("Cannot open file \"" + FileName + "\". " + platform::FileErrorText(err));
    if (Mode != fRead) return;
    reading_ = true;
    // A failed size query counts as 0, so every read then returns 0.
    size_ = std::max<int64_t>(0, platform::FileSize(fd_));
    // Sequential read-ahead is asked for only at 1 MiB (1 << 20 bytes) and above.
    if (size_ >= kAdviseMinBytes) platform::FileAdviseSequential(fd_);
}

QFTP_TFtpFileStream::~QFTP_TFtpFileStream() { platform::FileClose(fd_); }

long QFTP_TFtpFileStream::Read(void* buf, long len) {
    // For example, with a size of 100, a position of 90 and a len of 64, only 10 bytes are read.
    // At the end len becomes 0 and FileRead is not called.
    if (reading_) len = long(std::clamp<int64_t>(size_ - pos_, 0, len));
    if (len == 0) return 0;
    const long n = platform::FileRead(fd_, buf, len);
    // Only a positive count moves the position, so an error leaves it where it was.
    if (n > 0) pos_ += n;
    return n;
}

long QFTP_TFtpFileStream::Write(const void* buf, long len) { return platform::FileWrite(fd_, buf, len); }

int64_t QFTP_TFtpFileStream::Seek(int64_t offset) {
    if (!reading_) return platform::FileSeek(fd_, offset);
    // Seeking to the current position skips the system call.
    if (offset == pos_) return pos_;
    const int64_t at = platform::FileSeek(fd_, offset);
    // A failed seek keeps the old position.
    if (at >= 0) pos_ = at;
    return at;
}

int64_t QFTP_TFtpFileStream::Size() { return reading_ ? size_ : platform::FileSize(fd_); }
int64_t QFTP_TFtpFileStream::Position() { return reading_ ? pos_ : platform::FileTell(fd_); }

void QFTP_TFtpFileStream::Advance(int64_t n) {
    // While reading, sendfile has already moved the file's offset, so only the counter moves.
    // Writing falls back to the base class's seek.
    if (reading_)
        pos_ += n;
    else
        QFTP_TStream::Advance(n);
}
bool QFTP_TFtpFileStream::SetSize(int64_t size) { return platform::FileTruncate(fd_, size); }

long QFTP_TMemoryStream::Read(void* buf, long len) {
    // A read at or past the end of Data gives 0.
    const int64_t n = std::min<int64_t>(len, int64_t(Data.size()) - pos_);
    if (n <= 0) return 0;
    std::memcpy(buf, Data.data() + pos_, size_t(n));
    pos_ += n;
    return long(n);
}

long QFTP_TMemoryStream::Write(const void* buf, long len) {
    Data.append(static_cast<const char*>(buf), size_t(len));
    // Every write appends at the end whatever the position, then moves the position to the end.
    pos_ = int64_t(Data.size());
    return len;
}

int64_t QFTP_TMemoryStream::Seek(int64_t offset) {
    // Offsets are clamped to the range 0 to Data's size, so seeking to -5 gives 0.
    pos_ = std::clamp<int64_t>(offset, 0, int64_t(Data.size()));
    return pos_;
}
