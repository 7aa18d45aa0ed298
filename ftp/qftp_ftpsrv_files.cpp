// Navigation and file commands: the engine never interprets a client path
// itself; the host maps it (OnBuildFilePath) and shows it (OnAskForDirToShow).
#include <ctime>

#include "ftp/qftp_ftpsrv.h"
#include "platform/file_io.h"
#include "platform/path_resolve.h"
#include "platform/text.h"

namespace {

// Shared 501 reply used by every command that needs a parameter and gets none.
constexpr const char* kBadParams = "501 Bad or missing parameters.";

// All trailing slashes are removed except a lone root slash: "/pub//" becomes "/pub", while "/"
// stays "/".
std::string NoTrailingSlash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Trailing slashes are dropped first so that "/a/b/" and "/a/b" get the same parent; the result
// always ends with a slash.
std::string ParentOf(const std::string& path) { return platform::IncludeTrailingSlash(platform::ExtractFileDir(NoTrailingSlash(path))); }

// Unusable names never exist: a colon, < > " |, a control byte, or a device name.
bool Usable(const std::string& path) {
    // Only these five characters and bytes below 32 are rejected; a name failing here counts as
    // absent for IsFile and IsDir and as not permitted in MKD and RNTO.
    if (path.find_first_of(":<>\"|") != std::string::npos) return false;
    for (unsigned char c : path)
        if (c < 32) return false;
    return true;
}

bool IsKind(const QFTP_TFtpCtrlSocket* c, const std::string& p, platform::PathKind kind) {
    // FactsOf is consulted only for usable names, so an unusable name never reaches it.
    return Usable(p) && c->FactsOf(p).kind == kind;
}
bool IsFile(const QFTP_TFtpCtrlSocket* c, const std::string& p) { return IsKind(c, p, platform::PathKind::File); }
bool IsDir(const QFTP_TFtpCtrlSocket* c, const std::string& p) { return IsKind(c, p, platform::PathKind::Directory); }

}  // namespace

// A relative name is appended to the session directory; a name starting with '/' is used as given;
// for example directory "/pub" and name "a.txt" give "/pub/a.txt" before the host's mapping.
std::string QFTP_TFtpServer::ResolvePath(QFTP_TFtpCtrlSocket* Client, const std::string& name, bool* linkError) {
    std::string result = name.empty() || name[0] != '/' ? platform::IncludeTrailingSlash(Client->Directory()) + name : name;
    bool link = false;
    // The host receives the current directory and the raw name, and may replace result and set
    // link; link is reported only through linkError.
    if (FOnBuildFilePath) FOnBuildFilePath(this, Client, Client->Directory(), name, result, link);
    if (linkError) *linkError = link;
    // The host's mapping looked at the path already when it says so; else the one look is here.
    Client->SetTarget(result, Client->FactsOf(result));
    return result;
}

// With no FOnAskForDirToShow handler the path is shown unchanged.
std::string QFTP_TFtpServer::ShownPath(QFTP_TFtpCtrlSocket* Client, const std::string& path) {
    std::string shown = path;
    if (FOnAskForDirToShow) FOnAskForDirToShow(this, Client, shown);
    return shown;
}

// allowed is the answer when no hook is set; callers choose it, true for write and delete rights,
// false for listing rights.
bool QFTP_TFtpServer::Validate(const QFTP_TValidateEvent& hook, QFTP_TFtpCtrlSocket* Client, std::string& path,
                               bool allowed) {
    if (hook) hook(this, Client, path, allowed);
    return allowed;
}

// The host hook performs the change; this method saves the old directory and restores it on
// refusal or on an exception.
void QFTP_TFtpServer::CommandCWD(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    const std::string old = Client->Directory();
    try {
        // Blanks are trimmed, and an empty argument means the current directory.
        std::string dir = platform::text::TrimBlanks(Params);
        if (dir.empty()) dir.assign(1, '.');  // (the literal trips a false gcc 12 warning)
        bool allowed = true;
        // A refusal that gives no reason is answered as "no such file or directory".
        QFTP_cwdError err = QFTP_cwdNotFound;
        if (FOnChangeDirectory) FOnChangeDirectory(this, Client, dir, allowed, err);
        if (allowed) {
            // The reply reads the directory after the hook ran, so it shows where the hook moved
            // the session.
            Answer = "250 CWD command successful. \"" + ShownPath(Client, NoTrailingSlash(Client->Directory())) +
                     "\" is current directory.";
            return;
        }
        Client->SetDirectory(old);
        // The not-found reply quotes the untrimmed Params, not the trimmed dir.
        Answer = err == QFTP_cwdNoPermission ? "550 CWD failed. No permission"
                                             : "550 CWD failed. '" + Params + "' : no such file or directory.";
    } catch (...) {
        // After an exception the Answer is emptied, so ClientCommand sends no reply for this CWD.
        Client->SetDirectory(old);
        Answer.clear();
    }
}

// CDUP is CWD with "..", sharing its hook, restore rule and replies.
void QFTP_TFtpServer::CommandCDUP(QFTP_TFtpCtrlSocket* Client, std::string& Keyword, std::string&, std::string& Answer) {
    std::string up = "..";
    CommandCWD(Client, Keyword, up, Answer);
}

void QFTP_TFtpServer::CommandPWD(QFTP_TFtpCtrlSocket* Client, std::string&, std::string&, std::string& Answer) {
    Answer = "257 \"" + ShownPath(Client, NoTrailingSlash(Client->Directory())) + "\" is current directory.";
}

// Steps run in this order: permission on the parent folder, the host's FOnMakeDirectory hook, name
// and existence checks, creation, then the FOnDirMade notification.
void QFTP_TFtpServer::CommandMKD(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    const std::string path = ResolvePath(Client, Params, nullptr);
    std::string parent = ParentOf(path);
    // The parent is passed as a local copy, so a hook that edits it leaves path untouched.
    if (!Validate(FOnValidatePermission, Client, parent, true)) {
        Answer = "550 '" + Params + "': can't create directory. No permission.";
        return;
    }
    bool allowed = true;
    if (FOnMakeDirectory) FOnMakeDirectory(this, Client, path, allowed);
    const std::string shown = ShownPath(Client, path);
    // An unusable name is answered as a permission refusal, not as a bad name.
    if (!allowed || !Usable(path)) {
        Answer = "550 '" + shown + "': can't create directory. No permission.";
        return;
    }
    // Any existing kind blocks creation: file, directory or other.
    if (Client->FactsOf(path).kind != platform::PathKind::None) {
        Answer = "550 '" + shown + "': file or directory already exists.";
        return;
    }
    if (!platform::MakeDirectory(path)) {
        Answer = "550 '" + shown + "': can't create directory.";
        return;
    }
    std::string made = path;
    // The hook gets a copy, so it cannot alter path.
    if (FOnDirMade) FOnDirMade(this, Client, made, true);
    Answer = "257 '" + shown + "': directory created.";
}

void QFTP_TFtpServer::CommandRMD(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    bool linkError = false;
    std::string path = ResolvePath(Client, Params, &linkError);
    // FilePath is set before any check, so it holds the resolved path even when removal is refused
    // or fails.
    Client->FilePath = path;
    const bool allowed = Validate(FOnValidateDeleDir, Client, path, true);
    const std::string shown = ShownPath(Client, path);
    // Refusals quote the raw Params, not the mapped path.
    if (linkError || !allowed) {
        Answer = "550 '" + Params + "': can't remove directory. No permission.";
        return;
    }
    if (!IsDir(Client, path)) {
        Answer = "550 '" + shown + "': no such directory.";
        return;
    }
    // Removed without trailing slash; the FOnDirRemoved hook below still gets the path as
    // resolved.
    if (!platform::RemoveDirectory(NoTrailingSlash(path))) {
        Answer = "550 '" + shown + "': can't remove directory.";
        return;
    }
    Answer = "250 '" + shown + "': directory removed.";
    // The notification runs only after a successful removal.
    if (FOnDirRemoved) FOnDirRemoved(this, Client, path);
}

void QFTP_TFtpServer::CommandDELE(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    std::string path = ResolvePath(Client, Params, nullptr);
    std::string parent = ParentOf(path);
    // The parent folder is checked before existence, so a refused folder answers the same for
    // present and absent files.
    if (!Validate(FOnValidatePermission, Client, parent, true)) {
        Answer = "550 request FAILED to delete. No permission.";
        return;
    }
    const std::string shown = ShownPath(Client, path);
    if (!IsFile(Client, path)) {
        Answer = "550 '" + shown + "': no such file or directory.";
        return;
    }
    const bool allowed = Validate(FOnValidateDele, Client, path, true);
    // Preset to 450: it stands when the file is in use and when the removal below fails.
    Answer = "450 request FAILED to delete file:'" + shown + "'.";
    // The in-use test runs before the delete-rights test, so a busy file answers 450 even where
    // deletion would be refused.
    if (!platform::FileNotInUse(path)) return;
    if (!allowed) {
        Answer = "550 request FAILED to delete. No permission.";
        return;
    }
    // Made writable first so that a read-only file can be removed.
    platform::MakeWritable(path);
    if (FDeleteToRecycleBin ? platform::MoveToTrash(path) : platform::RemoveFile(path))
        Answer = "250 request SUCCEED to delete file:'" + shown + "'.";
}

// Stores the source in FromFileName for RNTO; every failure clears it, so a following RNTO answers
// 503.
void QFTP_TFtpServer::CommandRNFR(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    bool linkError = false;
    const std::string path = ResolvePath(Client, Params, &linkError);
    Client->FromFileName = path;
    // A folder outside the session's rights answers alike for names that
    // exist there and names that do not: nothing is learned about it.
    std::string parent = ParentOf(path);
    if (linkError || !Validate(FOnValidatePermission, Client, parent, true)) {
        Answer = "550 Cannot RNFR. No permission.";
        Client->FromFileName.clear();
        return;
    }
    // The file test uses the path without trailing slash and the folder test uses it as resolved,
    // so "docs/" naming a folder passes.
    if (!IsFile(Client, NoTrailingSlash(path)) && !IsDir(Client, path)) {
        Answer = "550 '" + Params + "': no such file or directory.";
        Client->FromFileName.clear();
        return;
    }
    Client->FromFileName = NoTrailingSlash(path);
    // Defaults to refused: with no FOnValidateRenameFile handler every RNFR answers 550.
    bool allowed = false;
    if (FOnValidateRenameFile) FOnValidateRenameFile(this, Client, allowed);
    if (!allowed) {
        Answer = "550 Cannot RNFR. No permission.";
        Client->FromFileName.clear();
        return;
    }
    Answer = "350 File exists, ready for destination name.";
}

void QFTP_TFtpServer::CommandRNTO(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    if (Client->FromFileName.empty()) {
        Answer = "503 Bad sequence of commands.";
        return;
    }
    const std::string from = Client->FromFileName;
    Client->FromFileName.clear();  // one RNTO per RNFR, whatever happens
    bool linkError = false;
    // The destination loses any trailing slash before its checks.
    const std::string to = NoTrailingSlash(ResolvePath(Client, Params, &linkError));
    const std::string shownFrom = ShownPath(Client, from);
    // The source is checked again because it may have changed since RNFR; the reply quotes the
    // destination parameter.
    if (!IsFile(Client, from) && !IsDir(Client, from)) {
        Answer = "550 '" + Params + "': no such file or directory.";
        return;
    }
    Client->FromFileName = from;  // the validation reads both names
    Client->ToFileName = to;
    bool allowed = false;
    if (FOnValidateRenameFile) FOnValidateRenameFile(this, Client, allowed);
    // Cleared again after the hook, keeping the one-RNTO-per-RNFR rule.
    Client->FromFileName.clear();
    if (!allowed || linkError || !Usable(to)) {
        Answer = "550 File '" + shownFrom + "' can't be renamed.";
        return;
    }
    // Names differing only in case are different files here: a real rename.
    if (from != to) {
        // When the destination is an existing file, its size is reported to the quota hook as a
        // negative amount, since the rename replaces it; this happens before RenamePath is tried.
        if (IsFile(Client, to) && FOnUpdateQuota) FOnUpdateQuota(this, Client, -Client->FactsOf(to).size);
        if (!platform::RenamePath(from, to)) {
            Answer = "550 File '" + shownFrom + "' can't be renamed.";
            return;
        }
    }
    // Identical names reach here without touching the disk and still answer 250.
    Answer = "250 File '" + shownFrom + "' renamed to '" + ShownPath(Client, to) + "'.";
    Client->FilePath = to;
    if (FOnFileRenamed) FOnFileRenamed(this, Client);
}

void QFTP_TFtpServer::CommandSIZE(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    const std::string path = ResolvePath(Client, Params, nullptr);
    // The folder the file really lies in: a link to a file elsewhere must not tell its size.
    std::string parent = ParentOf(platform::ResolvePath(path));
    // Listing rights default to refused, so without a FOnValidateListing handler SIZE always
    // answers 550; refused and missing files get the same reply.
    if (!Validate(FOnValidateListing, Client, parent, false) || !IsFile(Client, path)) {
        Answer = "550 No such file or directory.";
        return;
    }
    Answer = "213 " + std::to_string(Client->FactsOf(path).size);
}

void QFTP_TFtpServer::CommandMDTM(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    if (Params.empty()) {
        Answer = kBadParams;
        return;
    }
    const std::string p = platform::text::TrimBlanks(Params);
    const std::string first = p.substr(0, p.find(' '));
    // A first word of 14 or 18 characters from digits and '+' counts as a stamp; only with a name
    // after it does MDTM set the time, otherwise the whole parameter is queried.
    const bool stamped = (first.size() == 14 || first.size() == 18) &&
                         first.find_first_not_of("0123456789+") == std::string::npos;
    const std::string file = stamped ? platform::text::TrimBlanks(p.substr(first.size())) : p;
    if (!stamped || file.empty()) {
        // A stamp-like word with nothing after it is queried as a file name.
        std::string path = ResolvePath(Client, stamped ? first : p, nullptr);
        const std::string name = stamped ? first : p;
        if (!Validate(FOnValidateListing, Client, path, false) || (!IsFile(Client, path) && !IsDir(Client, path))) {
            Answer = "550 '" + name + "' : no such file or directory.";
            return;
        }
        // The modification time is formatted in UTC as fourteen digits, year first.
        time_t t = time_t(Client->FactsOf(path).modified);
        tm utc{};
        gmtime_r(&t, &utc);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &utc);
        Answer = std::string("213 ") + stamp;
        return;
    }
    // SetModifyTime writes its own failure reply; only success is replaced by 253.
    if (SetModifyTime(Client, first, file, Answer)) Answer = "253 Date/time changed";
}

// Only the first 14 characters are used; anything after them, such as an MFMT fraction, is
// ignored.
bool QFTP_TFtpServer::SetModifyTime(QFTP_TFtpCtrlSocket* Client, const std::string& stamp, const std::string& file,
                                    std::string& Answer) {
    if (stamp.size() < 14 || stamp.substr(0, 14).find_first_not_of("0123456789") != std::string::npos) {
        Answer = kBadParams;
        return false;
    }
    std::string path = ResolvePath(Client, file, nullptr);
    // Changing a file's time needs the same rights as deleting it.
    if (!Validate(FOnValidateDele, Client, path, true)) {
        Answer = "550 '" + file + "' : can't change date/time. No permission.";
        return false;
    }
    if (!IsFile(Client, path)) {
        Answer = "550 '" + file + "' : no such file or directory.";
        return false;
    }
    tm utc{};
    // Beyond the digit check, strptime rejects fields out of range, such as month 13, which
    // answers 501.
    if (!strptime(stamp.substr(0, 14).c_str(), "%Y%m%d%H%M%S", &utc)) {
        Answer = kBadParams;
        return false;
    }
    const time_t when = timegm(&utc);  // the stamp is UTC; the file system keeps UTC too
    if (platform::SetFileTimesUnix(path, int64_t(when))) return true;
    Answer = "550 '" + file + "' : can't change date/time.";
    return false;
}

// MFMT stamp path (draft-somers-ftp-mfxx): MDTM's setting form with its rights.
void QFTP_TFtpServer::CommandMFMT(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    // Parameters are a stamp, a blank and a file name; the name keeps any inner blanks.
    const std::string p = platform::text::TrimBlanks(Params);
    const size_t space = p.find(' ');
    const std::string stamp = p.substr(0, space);
    const std::string file = space == std::string::npos ? "" : platform::text::TrimBlanks(p.substr(space));
    // A bare 14-character stamp is accepted here unchecked, since SetModifyTime checks its digits;
    // the fraction form needs at least one digit after the dot.
    const bool wellFormed = stamp.size() == 14 || (stamp.size() > 15 && stamp[14] == '.' &&
                                                    stamp.find_first_not_of("0123456789", 15) == std::string::npos);
    if (!wellFormed || file.empty()) {
        Answer = kBadParams;
        return;
    }
    // The reply echoes the first 14 characters of the stamp and the name as given.
    if (SetModifyTime(Client, stamp, file, Answer)) Answer = "213 Modify=" + stamp.substr(0, 14) + "; " + file;
}

// RFC 3659: the facts of one path on the control connection. The host answers as
// for a listing, so LIST's rights, hidden names and virtual folders decide.
void QFTP_TFtpServer::CommandMLST(QFTP_TFtpCtrlSocket* Client, std::string&, std::string& Params, std::string& Answer) {
    // The host writes one listing entry into the stream; a message it returns replaces any other
    // reply.
    QFTP_TMemoryStream line;
    std::string msg;
    bool canList = true;
    if (FOnBuildDirectory) FOnBuildDirectory(this, Client, Params, &line, QFTP_listEntry, msg, canList);
    std::string facts = line.Data;
    while (!facts.empty() && (facts.back() == '\n' || facts.back() == '\r')) facts.pop_back();
    if (!msg.empty()) {
        Answer = msg;
    } else if (!canList || facts.empty() || facts.find_first_of("\r\n") != std::string::npos) {
        // No permission, no entry and more than one line all get the same 550 reply.
        Answer = "550 '" + Params + "': no such file or directory, or no permission.";
    } else {
        // With no parameter, the current directory is named in the reply.
        const std::string shown = Params.empty() ? ShownPath(Client, NoTrailingSlash(Client->Directory())) : Params;
        // The reply spans several lines: "250-Listing name", the facts on a line starting with a
        // blank, then "250 End".
        Answer = "250-Listing " + shown + "\r\n " + facts + "\r\n250 End";
    }
}
