// File descriptors for transfers: open modes of the engine's file stream.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

enum class FileOpenMode { ReadWriteCreate, WriteCreate, Read };

int FileOpen(const std::string& path, FileOpenMode mode, int* err);  // -1 on failure, errno in *err
void FileClose(int fd);
long FileRead(int fd, void* buf, long len);
long FileWrite(int fd, const void* buf, long len);  // writes all or fails
int64_t FileSeek(int fd, int64_t offset);
int64_t FileSize(int fd);
std::string FileErrorText(int err);
// Last-write time in UTC as days since 30 December 1899; 0 when unknown.
double FileModifiedUtc(const std::string& path);

}  // namespace platform
