// Streams of a transfer: the open file, or a listing built in memory.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

class QFTP_TStream {
public:
    virtual ~QFTP_TStream() = default;
    virtual long Read(void* buf, long len) = 0;
    virtual long Write(const void* buf, long len) = 0;
    virtual int64_t Seek(int64_t offset) = 0;  // from the start; returns the new position
    virtual int64_t Size() = 0;
    virtual int64_t Position() = 0;
    // n bytes were sent straight from the stream (sendfile moves a file's offset itself).
    virtual void Advance(int64_t n) { Seek(Position() + n); }
    // The open file behind the stream, or -1 for one held in memory.
    virtual int FileHandle() const { return -1; }
    // The unread bytes of a stream held in memory; empty for a file.
    virtual std::string_view Unread() const { return {}; }
};

// A listing built in memory, sent like a file.
class QFTP_TMemoryStream : public QFTP_TStream {
public:
    std::string Data;
    long Read(void* buf, long len) override;
    long Write(const void* buf, long len) override;
    int64_t Seek(int64_t offset) override;
    int64_t Size() override { return int64_t(Data.size()); }
    int64_t Position() override { return pos_; }
    std::string_view Unread() const override {
        return pos_ < int64_t(Data.size()) ? std::string_view(Data).substr(size_t(pos_)) : std::string_view();
    }

private:
    int64_t pos_ = 0;
};

class QFTP_EFileOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class QFTP_TFtpFileStream : public QFTP_TStream {
public:
    enum AccessMode { fCreate, fWrite, fRead };
    // Throws QFTP_EFileOpenError naming the file when it cannot be opened.
    QFTP_TFtpFileStream(const std::string& FileName, AccessMode Mode);
    ~QFTP_TFtpFileStream() override;
    QFTP_TFtpFileStream(const QFTP_TFtpFileStream&) = delete;
    QFTP_TFtpFileStream& operator=(const QFTP_TFtpFileStream&) = delete;

    long Read(void* buf, long len) override;
    long Write(const void* buf, long len) override;
    int64_t Seek(int64_t offset) override;
    // A file opened for reading keeps its size as opened and counts its own
    // position: a download asks for both on every batch, and sends the file as
    // it was when the transfer began, however it grows meanwhile.
    int64_t Size() override;
    int64_t Position() override;
    void Advance(int64_t n) override;
    bool SetSize(int64_t size);
    int Handle() const { return fd_; }
    int FileHandle() const override { return fd_; }

private:
    int fd_ = -1;
    bool reading_ = false;
    int64_t size_ = 0, pos_ = 0;  // while reading_
};
