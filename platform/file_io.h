// File descriptors for transfers: open modes of the engine's file stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

enum class FileOpenMode { ReadWriteCreate, WriteCreate, Read };

int FileOpen(const std::string& path, FileOpenMode mode, int* err);  // -1 on failure, errno in *err
// Opens for appending, creating the file (0640) when missing; an existing
// read-only file is made writable first.
int FileOpenAppend(const std::string& path, int* err);
void FileClose(int fd);
// Doubles read-ahead: worth a call for files read in full that are large.
void FileAdviseSequential(int fd);
long FileRead(int fd, void* buf, long len);
long FileWrite(int fd, const void* buf, long len);  // writes all or fails
// A pipe to move socket data into a file without a copy through this process,
// holding up to bytes where the system allows; false when none can be made.
bool PipeOpen(int fds[2], int bytes);
void PipeClose(int fds[2]);
// Moves exactly len bytes from the pipe's read end to fd at its position; writes
// all or fails (-1, errno set), as FileWrite.
long FileWriteFromPipe(int fd, int pipeRead, long len);
// Reads and drops exactly len bytes from the pipe; false when it holds fewer.
bool PipeDiscard(int pipeRead, long len);
int64_t FileSeek(int fd, int64_t offset);
int64_t FileSize(int fd);
int64_t FileTell(int fd);
bool FileTruncate(int fd, int64_t size);
std::string FileErrorText(int err);
// Last-write time in UTC as days since 30 December 1899; 0 when unknown.
double FileModifiedUtc(const std::string& path);

}  // namespace platform

namespace platform {

// Whole files. WriteFileAtomic writes a temporary file in the same directory,
// flushes it and renames it over the target, so a crash leaves either the old
// or the new content. A new file gets newFileMode; an existing one keeps its mode.
bool ReadWholeFile(const std::string& path, std::string* data, int* err = nullptr);
bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned newFileMode, int* err = nullptr);
// The same with the content handed over piece by piece, so that a large file
// never has to be held whole: produce calls put with each piece in order.
using PieceSink = std::function<void(std::string_view piece)>;
bool WriteFileAtomic(const std::string& path, const std::function<void(const PieceSink& put)>& produce,
                     unsigned newFileMode, int* err = nullptr);
// Removes the temporary files of WriteFileAtomic in dir (not below it) that a process
// killed while writing left: those whose writer's process no longer exists. Returns how
// many went.
int RemoveStaleTempFiles(const std::string& dir);
// A small file of exactly len bytes: 1 read into buf, 0 no such file, -1 any other
// failure (a file of another size, not a regular file, unreadable).
int ReadExactFile(const std::string& path, void* buf, size_t len);
// Creates path holding data, written and synced under a temporary name and then
// renamed without ever replacing a file someone else made meanwhile: 1 made,
// 0 path existed already, -1 failure.
int CreateFileNoReplace(const std::string& path, const void* data, size_t len, unsigned mode);
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
bool ForceDirectories(const std::string& path);  // creates missing parents, mode 0700 for new ones
// Whether ForceDirectories(path) would succeed, judged without creating anything.
bool CanForceDirectories(const std::string& path);
bool DeleteFileAt(const std::string& path, int* err = nullptr);
std::string ExtractFileDir(const std::string& path);   // without the trailing "/"
std::string ExtractFileName(const std::string& path);
std::string IncludeTrailingSlash(const std::string& dir);
// Opens an existing file for reading and writing, or creates it and removes it
// again: whether this process can keep the file up to date.
bool ProbeWritable(const std::string& path, int* err);
std::string ExecutableDir();   // with a trailing "/"
std::string ExecutableBaseName();

}  // namespace platform

namespace platform {

// File-system operations of the FTP commands; each returns false with errno kept.
bool MakeDirectory(const std::string& path);  // with missing parents, mode 0755
bool RemoveDirectory(const std::string& path);
bool RemoveFile(const std::string& path);
bool RenamePath(const std::string& from, const std::string& to);
bool FileSizeOf(const std::string& path, int64_t* size);
// Last-write time as UTC seconds since 1970; false when unreadable.
bool FileModifiedUnix(const std::string& path, int64_t* secs);
// Tells one version of a file from the next (device, inode, size, modification time in
// nanoseconds): a file replaced by a rename gets a new inode even within one second.
// "" when there is no such file.
std::string FileVersion(const std::string& path);
bool SetFileTimesUnix(const std::string& path, int64_t secs);
// An advisory exclusive lock could be taken now: nobody else holds the file.
bool FileNotInUse(const std::string& path);
// Clears a read-only file's mode (owner write bit).
void MakeWritable(const std::string& path);
// Moves a file to the freedesktop.org Trash of its file system (or of the
// home file system), with its .trashinfo record.
bool MoveToTrash(const std::string& path);

}  // namespace platform
