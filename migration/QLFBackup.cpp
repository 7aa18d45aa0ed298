/*
 * Packs the storage directory's settings, users, groups and interface files into a dated ZIP
 * archive with libzip, reads such an archive back under strict checks, and restores its files.
 * QLFBackupFiles and QLFReadBackupArchive both work from the same name list, so an archive written
 * here holds only names a restore accepts. A restore runs QLFReadBackupArchive first and hands its
 * map to QLFRestoreFiles, which writes every file before replacing any. Both writers go through
 * temporary names and renames.
 */
#include "migration/QLFBackup.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file_io.h"

namespace {

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

std::string ZipError(zip_t* z) {
    zip_error_t* e = zip_get_error(z);
    // Falls back to a fixed text, so messages are never built from a null pointer.
    return e && zip_error_strerror(e) ? zip_error_strerror(e) : "unknown error";
}

}  // namespace

const std::vector<std::string>& QLFBackupFileNames() {
    static const std::vector<std::string> kNames = {"qfftpserver.ini", "qfftpserver-users.ini",
                                                    "qfftpserver-groups.ini", "qfftpserver-ui.ini"};
    return kNames;
}

bool QLFBackupFiles(const std::string& storageDir, const std::string& targetDir, const std::string& prefix,
                    time_t when, std::string* archivePath, std::string* error) {
    std::vector<std::pair<std::string, std::string>> contents;
    for (const std::string& name : QLFBackupFileNames()) {
        std::string data;
        // A file that is missing or cannot be read is left out of the archive without an error.
        if (platform::FileExists(WithSlash(storageDir) + name) &&
            platform::ReadWholeFile(WithSlash(storageDir) + name, &data))
            contents.emplace_back(name, std::move(data));
    }
    tm local{};
    localtime_r(&when, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    const std::string dir = WithSlash(targetDir);
    *archivePath = dir + (prefix.empty() ? "QLF-BACKUP-" : prefix) + date + ".zip";
    if (contents.empty()) {
        *error = "no settings, users, groups or interface file in " + storageDir;
        return false;
    }
    if (!platform::ForceDirectories(dir)) {
        *error = "unable to create the folder " + dir;
        return false;
    }
    // Written beside the archive and renamed over it: an earlier backup of the day stays whole until then.
    const std::string temp = *archivePath + ".part";
    // A leftover .part from an earlier failed run is removed first.
    std::remove(temp.c_str());
    int zerr = 0;
    zip_t* z = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
    if (!z) {
        *error = "unable to create " + temp;
        return false;
    }
    for (const auto& [name, data] : contents) {
        // With freep 0, libzip neither copies nor frees these buffers and reads them at zip_close.
        // That means contents, a local here, must outlive the close, which it does.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
            // When zip_file_add fails, the source is still the caller's to free.
            if (src) zip_source_free(src);
            *error = ZipError(z);
            zip_discard(z);
            std::remove(temp.c_str());
            return false;
        }
    }
    if (zip_close(z) != 0) {
        *error = ZipError(z);
        // A failed zip_close leaves the archive open, so it still has to be discarded.
        zip_discard(z);
        std::remove(temp.c_str());
        return false;
    }
    // Rights are narrowed before the rename, so the archive never appears under its final name
    // with wider rights.
    chmod(temp.c_str(), 0600);  // it holds password hashes and encrypted secrets
    if (std::rename(temp.c_str(), archivePath->c_str()) != 0) {
        *error = "unable to replace " + *archivePath;
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

bool QLFReadBackupArchive(const std::string& archivePath, int64_t maxBytes,
                          std::map<std::string, std::string>* files, std::string* error) {
    int zerr = 0;
    // zip_discard closes a read-only archive without writing anything; the deleter runs on every
    // return below.
    std::unique_ptr<zip_t, void (*)(zip_t*)> z(zip_open(archivePath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr),
                                               [](zip_t* p) {
                                                   if (p) zip_discard(p);
                                               });
    if (!z) {
        zip_error_t e;
        zip_error_init_with_code(&e, zerr);
        *error = archivePath + " is not a readable ZIP archive (" + zip_error_strerror(&e) + ")";
        zip_error_fini(&e);
        return false;
    }
    const zip_int64_t n = zip_get_num_entries(z.get(), 0);
    const auto& known = QLFBackupFileNames();
    // More entries than the four names cannot be a backup, since each name may appear only once.
    if (n <= 0 || n > zip_int64_t(known.size())) {
        *error = "the archive holds " + std::to_string(n) + " entries; a backup holds 1 to 4";
        return false;
    }
    // On failure, files may be left holding the entries read so far.
    files->clear();
    for (zip_int64_t i = 0; i < n; ++i) {
        // A null name becomes empty, which no known name matches, so it is rejected just like a
        // folder entry such as "x/".
        const char* raw = zip_get_name(z.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW);
        const std::string name = raw ? raw : "";
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            *error = "the archive holds \"" + name + "\", which is not one of the backup's files";
            return false;
        }
        if (files->count(name)) {
            *error = "the archive holds \"" + name + "\" twice";
            return false;
        }
        zip_file_t* f = zip_fopen_index(z.get(), zip_uint64_t(i), 0);
        if (!f) {
            *error = "unable to read \"" + name + "\": " + ZipError(z.get());
            return false;
        }
        std::string data;
        char buf[65536];
        zip_int64_t got;
        bool tooBig = false;
        // Size is checked as data arrives rather than taken from the header. With maxBytes
        // 1,048,576, sixteen full 64 KiB reads reach exactly the limit and pass, and any further
        // byte fails it.
        while ((got = zip_fread(f, buf, sizeof buf)) > 0) {
            if (int64_t(data.size()) + got > maxBytes) {
                tooBig = true;
                break;
            }
            data.append(buf, size_t(got));
        }
        // A negative zip_fread result is a read or checksum failure; it is noted before the file
        // is closed.
        const bool failed = got < 0;
        zip_fclose(f);
        if (tooBig) {
            *error = "\"" + name + "\" inflates to more than " + std::to_string(maxBytes) + " bytes";
            return false;
        }
        if (failed) {
            *error = "\"" + name + "\" is damaged: " + ZipError(z.get());
            return false;
        }
        (*files)[name] = std::move(data);
    }
    return true;
}

bool QLFRestoreFiles(const std::string& storageDir, const std::map<std::string, std::string>& files,
                     std::string* error) {
    const std::string dir = WithSlash(storageDir);
    std::vector<std::pair<std::string, std::string>> staged;  // temporary, target
    // Removes every temporary name written so far. Once renames have begun, the names already
    // renamed no longer exist and their removal finds nothing.
    auto dropStaged = [&] {
        for (const auto& s : staged) std::remove(s.first.c_str());
    };
    for (const auto& [name, data] : files) {
        const std::string target = dir + name, temp = target + ".restore";
        int err = 0;
        // Written whole (and flushed) before any target is touched.
        if (!platform::WriteFileAtomic(temp, data, 0600, &err)) {
            dropStaged();
            *error = "unable to write " + temp + ": " + std::strerror(err);
            return false;
        }
        staged.emplace_back(temp, target);
    }
    // Renames run in map order, by name. A failed rename stops the loop, and targets already
    // replaced keep their new contents.
    for (const auto& [temp, target] : staged)
        if (std::rename(temp.c_str(), target.c_str()) != 0) {
            *error = "unable to replace " + target + ": " + std::strerror(errno);
            dropStaged();
            return false;
        }
    return true;
}
