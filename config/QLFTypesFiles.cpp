/*
 * Works out where the server's settings, logs and marker files live, and splits a command line
 * into parts. TQLFFiles keeps the argument list and a service flag. GetFilePath picks a directory
 * through LocationDir or LogDir and appends the name from FileName. The storage directory is taken
 * from a "storagepath" switch, else from an override file in the machine-wide directory, else from
 * a per-user or service default, and falls back to the executable's directory. The override and
 * remote-debug files carry their setting by a "storage=" line or by merely existing.
 */
#include "config/QLFTypesFiles.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {

// Ends in "/" so file names and year folders can be appended straight after it.
constexpr const char* kSubFolder = "Quillfort Software/Quillfort FTP Server/";
constexpr const char* kOverrideFile = "qfftpserver-storagepath.txt";
constexpr const char* kRemoteDebugFile = "qfftpserver-remotedebug.txt";
constexpr const char* kServiceStorageDir = "/var/lib/qfftpserver/";

// Removes only one prefix, so "--storagepath" and "-storagepath" both become "storagepath", while
// "---x" becomes "-x".
std::string StripDashes(const std::string& s) {
    if (s.starts_with("--")) return s.substr(2);
    if (s.starts_with("-")) return s.substr(1);
    return s;
}

// A directory that exists, or is made now (create) or could be made.
bool HaveDir(const std::string& dir, bool create) {
    return create ? platform::ForceDirectories(dir) : platform::CanForceDirectories(dir);
}

// The directory a storage-path override file names, when it exists.
bool OverrideFileDir(const std::string& file, std::string* dir) {
    std::string text;
    if (!platform::ReadWholeFile(file, &text)) return false;
    size_t pos = 0;
    // Lines may end in CR, LF or both; the empty piece between CR and LF has no '=' and is
    // skipped.
    while (pos < text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = platform::text::Trim(text.substr(pos, end - pos));
        pos = end + 1;
        size_t eq = line.find('=');
        // The key is matched case-insensitively with spaces trimmed, so "Storage = /srv/qf" names
        // "/srv/qf/".
        if (eq == std::string::npos || !platform::text::SameText(platform::text::Trim(line.substr(0, eq)), "STORAGE"))
            continue;
        std::string named = platform::IncludeTrailingSlash(platform::text::Trim(line.substr(eq + 1)));
        // Only the first storage line counts: if its directory is missing, later lines are not
        // tried.
        if (!platform::DirectoryExists(named)) return false;
        *dir = named;
        return true;
    }
    return false;
}

}  // namespace

// Dashes are stripped from both the wanted name and each argument, and the match ignores case, so
// "--StoragePath=/data" matches "storagepath" with value "/data". Arguments without '=' are
// ignored, the first match wins, and the value may be empty.
bool QLFFindSwitchValue(const std::vector<std::string>& args, const std::string& name, std::string* value) {
    const std::string wanted = StripDashes(name);
    for (const std::string& a : args) {
        size_t eq = a.find('=');
        if (eq == std::string::npos) continue;
        if (platform::text::SameText(StripDashes(a.substr(0, eq)), wanted)) {
            *value = a.substr(eq + 1);
            return true;
        }
    }
    return false;
}

// Unlike QLFFindSwitchValue, the whole argument is compared, with no dash stripping, though still
// ignoring case.
bool QLFHasParam(const std::vector<std::string>& args, const std::string& name) {
    for (const std::string& a : args)
        if (platform::text::SameText(a, name)) return true;
    return false;
}

// --- TQLFCmdLineParams -----------------------------------------------------------

TQLFCmdLineParams::TQLFCmdLineParams(const char* sAFullCmdLine) {
    if (!sAFullCmdLine) throw std::invalid_argument("ERROR: TQLFCmdLineParams.create()::sAFullCmdLine==NIL");
    FFullCmdLine = sAFullCmdLine;
    std::string part;
    bool inQuotes = false, have = false;
    // Quotes toggle quoting and are dropped, so `a "b c" d` gives "a", "b c" and "d"; a quote
    // marks a part as present, so `""` adds an empty part.
    for (char c : FFullCmdLine) {
        if (c == '"') {
            inQuotes = !inQuotes;
            have = true;
        } else if (!inQuotes && platform::text::IsSpace(c)) {
            if (have) FCmdLineParts.Add(part);
            part.clear();
            have = false;
        } else {
            part += c;
            have = true;
        }
    }
    if (have) FCmdLineParts.Add(part);
}

std::string TQLFCmdLineParams::GetParamStr(int Index) const {
    if (Index < 0 || Index >= FCmdLineParts.Count()) return "";
    const std::string& p = FCmdLineParts[Index];
    // Parts containing a space are quoted again; an index out of range gives an empty string.
    return p.find(' ') == std::string::npos ? p : "\"" + p + "\"";
}

// --- TQLFFiles -------------------------------------------------------------------

TQLFFiles::TQLFFiles(std::vector<std::string> args, bool runningAsService)
    : FArgs(std::move(args)), FRunningAsService(runningAsService) {}

const char* TQLFFiles::FileName(TQLFFileType kind) {
    // Indexed directly by the enum value with no bounds check, so the order must follow
    // TQLFFileType and kind must be a valid enumerator.
    static const char* const kNames[] = {
        "", "", "qfftpserver-hitmeter.ini", "qfftpserver-common-downloads.ini", "qfftpserver-common-uploads.ini",
        "qfftpserver-topstat.ini", "qfftpserver.ini", "qfftpserver-settings-log.ini", "qfftpserver-ui.ini",
        "qfftpserver-users.ini", "qfftpserver-groups.ini", "ftpsrv.ini", "users.ini", "groups.ini",
        "qfftpserver.log", "qfftpserver-transfer.log", "qfftpserver-xferfile.log", "", "qfftpserver-memcheck.log",
    };
    return kNames[kind];
}

std::string TQLFFiles::ExeDir() const { return platform::ExecutableDir(); }

std::string TQLFFiles::DefaultStorageDir() const { return DefaultStorageDir(true); }

std::string TQLFFiles::DefaultStorageDir(bool create) const {
    // A service uses a fixed system directory; otherwise the per-user data home plus the product
    // subfolder is used.
    std::string dir = FRunningAsService ? std::string(kServiceStorageDir)
                                        : platform::IncludeTrailingSlash(platform::UserDataHome()) + kSubFolder;
    return HaveDir(dir, create) ? dir : ExeDir();
}

std::string TQLFFiles::MachineWideDir(bool create) const {
    std::string dir = platform::IncludeTrailingSlash(platform::CommonDataDir()) + kSubFolder;
    return HaveDir(dir, create) ? dir : ExeDir();
}

// The switch wins over the override file; either is passed over when it names no usable directory.
std::string TQLFFiles::ResolveStorageDir(bool create) const {
    std::string dir;
    // When the switch is present but unusable, the override file is not read; the default is used
    // instead.
    if (QLFFindSwitchValue(FArgs, "storagepath", &dir)) {
        dir = platform::IncludeTrailingSlash(dir);
        if (!dir.empty() && HaveDir(dir, create)) return dir;
    } else if (OverrideFileDir(MachineWideDir(create) + kOverrideFile, &dir)) {
        return dir;
    }
    return DefaultStorageDir(create);
}

std::string TQLFFiles::GetStoragePathOverrideFileName() const { return MachineWideDir() + kOverrideFile; }
std::string TQLFFiles::GetRemoteDebugFileName() const { return MachineWideDir() + kRemoteDebugFile; }

bool TQLFFiles::IsStoragePathOverridden() const {
    std::string v;
    // True when the override file merely exists, even if it names no usable directory, unlike
    // GetStoragePathOverride.
    return QLFFindSwitchValue(FArgs, "storagepath", &v) || platform::FileExists(GetStoragePathOverrideFileName());
}

bool TQLFFiles::GetStoragePathOverride(std::string& sPath) const {
    std::string v;
    if (QLFFindSwitchValue(FArgs, "storagepath", &v)) {
        v = platform::IncludeTrailingSlash(v);
        // The switch's directory is created here, not just checked.
        if (v.empty() || !platform::ForceDirectories(v)) return false;
        sPath = v;
        return true;
    }
    return OverrideFileDir(GetStoragePathOverrideFileName(), &sPath);
}

bool TQLFFiles::SetStoragePathOverride(const std::string& sPath) const {
    if (sPath.empty()) return false;
    std::string dir = platform::IncludeTrailingSlash(sPath);
    if (!platform::ForceDirectories(dir)) return false;
    // Writes the one-line form OverrideFileDir reads back, with the trailing slash already added.
    return platform::WriteFileAtomic(GetStoragePathOverrideFileName(), "storage=" + dir + "\r\n", 0644);
}

bool TQLFFiles::DelStoragePathOverride() const {
    std::string f = GetStoragePathOverrideFileName();
    // A missing file counts as success.
    return !platform::FileExists(f) || platform::DeleteFileAt(f);
}

bool TQLFFiles::IsRemoteDebugON() const { return platform::FileExists(GetRemoteDebugFileName()); }

bool TQLFFiles::SetRemoteDebug(bool bVal, std::string* sErrMsg) const {
    const std::string f = GetRemoteDebugFileName();
    // Enabling leaves an existing file untouched.
    if (bVal) return platform::FileExists(f) || platform::WriteFileAtomic(f, "", 0644);
    if (!platform::FileExists(f) || platform::DeleteFileAt(f)) return true;
    if (sErrMsg)
        *sErrMsg = "INSUFFICENT-RIGHTS: Windows has denied access to delete the following file. Please correct the "
                   "permissions on this file and/or manually delete it.\r\n\r\n" + f;
    return false;
}

std::string TQLFFiles::LocationDir(TQLFFileLocation location) const {
    static const char* const kYears[] = {"2013", "2012", "2011", "2010"};
    static const char* const kProgramFolders[] = {"Quillfort FTP Server 2010", "QFFTP Server", "Quillfort FTP Server v2.3",
                                                  "Quillfort FTP Server v2.3.1.26"};
    switch (location) {
        case QLFFileLocationEXE: return ExeDir();
        case QLFFileLocationAPPDATA: return ResolveStorageDir(true);
        // The four year locations must be consecutive enum values from V2013 on: V2011LocalAPPData
        // gives index 2, so "2011".
        case QLFFileLocationV2013LocalAPPData:
        case QLFFileLocationV2012LocalAPPData:
        case QLFFileLocationV2011LocalAPPData:
        case QLFFileLocationV2010LocalAPPData:
            return platform::IncludeTrailingSlash(platform::UserDataHome()) + kSubFolder +
                   kYears[location - QLFFileLocationV2013LocalAPPData] + "/";
        default:
            // Any other location indexes kProgramFolders from V2010ProgramFiles, so only the four
            // program-files locations are valid here.
            return platform::IncludeTrailingSlash(platform::ProgramFilesDir()) +
                   kProgramFolders[location - QLFFileLocationV2010ProgramFiles] + "/";
    }
}

// Logs live where the log path setting says, else beside the settings file.
std::string TQLFFiles::LogDir() const {
    // Reading the main settings resolves the storage directory with create set, so it may be made
    // on disk here.
    std::string settings = LocationDir(QLFFileLocationAPPDATA) + FileName(QLFFileSettingsMain);
    TQLFINIFile ini(settings);
    std::string logPath;
    if (ini.ReadValue("LogFile", "LogPath", &logPath) && !logPath.empty()) {
        // LogPath names a file, and its directory is used: "/var/log/qf/main.log" gives
        // "/var/log/qf/".
        std::string dir = platform::ExtractFileDir(logPath);
        if (!dir.empty()) return platform::IncludeTrailingSlash(dir);
    }
    return platform::IncludeTrailingSlash(platform::ExtractFileDir(settings));
}

std::string TQLFFiles::GetFilePath(TQLFFileType kind, TQLFFileLocation location) const {
    switch (kind) {
        case QLFFileEXE: return ExeDir();
        case QLFFileLogMain:
        case QLFFileLogTransfers:
        case QLFFileLogXferFiles:
        case QLFFileLogMemCheck: return LogDir() + FileName(kind);
        case QLFFileLogDebug: {
            // The debug log goes on the desktop when one is known, else into the storage
            // directory.
            std::string desk = platform::DesktopDir();
            std::string dir = desk.empty() ? LocationDir(QLFFileLocationAPPDATA) : platform::IncludeTrailingSlash(desk);
            time_t now = time(nullptr);
            tm local{};
            localtime_r(&now, &local);
            char stamp[32];
            // The stamp has minute resolution, so two calls in the same minute give the same name.
            strftime(stamp, sizeof stamp, "%Y%m%d-%H%M", &local);
            return dir + platform::ExecutableBaseName() + "-debug-" + stamp + ".csl";
        }
        // Location matters only for these kinds; the executable and the log files ignore it.
        default: return LocationDir(location) + FileName(kind);
    }
}

bool TQLFFiles::TestWriteAccess(const std::string& dirArg, std::string& sErrMsg) const {
    // An empty dirArg means the directory of the main settings file in the storage directory.
    const std::string dir = dirArg.empty()
                                ? platform::IncludeTrailingSlash(platform::ExtractFileDir(
                                      GetFilePath(QLFFileSettingsMain, QLFFileLocationAPPDATA)))
                                : platform::IncludeTrailingSlash(dirArg);
    if (!platform::DirectoryExists(dir)) {
        sErrMsg += dir + " (" + platform::FileErrorText(ENOENT) + ")\r\n";
        return false;
    }
    static const TQLFFileType kChecked[] = {QLFFileSettingsMain, QLFFileSettingsUI, QLFFileSettingsUsers,
                                           QLFFileSettingsGroups, QLFFileHitsMaster, QLFFileHitsDownloads,
                                           QLFFileHitsUploads, QLFFileTopStat, QLFFileLogMain, QLFFileLogTransfers,
                                           QLFFileLogXferFiles, QLFFileLogMemCheck};
    // A probe name plus every real file name are tried; each failure is appended to sErrMsg and
    // checking goes on, so the message lists every file that cannot be written.
    std::vector<std::string> names = {"TEST.TXT"};
    for (TQLFFileType k : kChecked) names.push_back(FileName(k));
    bool ok = true;
    for (const std::string& n : names) {
        int err = 0;
        if (platform::ProbeWritable(dir + n, &err)) continue;
        ok = false;
        sErrMsg += dir + n + " (" + platform::FileErrorText(err) + ")\r\n";
    }
    return ok;
}
