// The configuration backup: the settings, users, groups and interface files
// of the storage directory in one ZIP archive, and the way back from one.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

// The four files, by their bare names, in archive order.
const std::vector<std::string>& QLFBackupFileNames();

// Writes "<prefix><yyyymmdd>.zip" into targetDir (made with its parents) from
// the files of storageDir that exist; an archive of that name is replaced.
// False with *error when none exists or the archive cannot be written.
bool QLFBackupFiles(const std::string& storageDir, const std::string& targetDir, const std::string& prefix,
                    time_t when, std::string* archivePath, std::string* error);

// Reads an archive to restore: only the four names, each once, no folders,
// each at most maxBytes once inflated. Nothing is trusted from its headers.
bool QLFReadBackupArchive(const std::string& archivePath, int64_t maxBytes,
                          std::map<std::string, std::string>* files, std::string* error);

// Puts files (from QLFReadBackupArchive) into storageDir: every file is
// written beside its target first, then each replaces its target by rename.
bool QLFRestoreFiles(const std::string& storageDir, const std::map<std::string, std::string>& files,
                     std::string* error);
