#include "ftp/qftp_filestream.h"

#include "platform/file_io.h"

QFTP_TFtpFileStream::QFTP_TFtpFileStream(const std::string& FileName, AccessMode Mode) {
    static const platform::FileOpenMode kModes[] = {platform::FileOpenMode::ReadWriteCreate,
                                                    platform::FileOpenMode::WriteCreate,
                                                    platform::FileOpenMode::Read};
    int err = 0;
    fd_ = platform::FileOpen(FileName, kModes[Mode], &err);
    if (fd_ < 0) throw QFTP_EFileOpenError("Cannot open file \"" + FileName + "\". " + platform::FileErrorText(err));
}

QFTP_TFtpFileStream::~QFTP_TFtpFileStream() { platform::FileClose(fd_); }

long QFTP_TFtpFileStream::Read(void* buf, long len) { return platform::FileRead(fd_, buf, len); }
long QFTP_TFtpFileStream::Write(const void* buf, long len) { return platform::FileWrite(fd_, buf, len); }
int64_t QFTP_TFtpFileStream::Seek(int64_t offset) { return platform::FileSeek(fd_, offset); }
int64_t QFTP_TFtpFileStream::Size() { return platform::FileSize(fd_); }
