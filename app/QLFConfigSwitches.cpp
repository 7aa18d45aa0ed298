/*
 * Runs the one-shot maintenance switches against the storage directory and turns each into an exit
 * code; QLFRunConfigSwitch hands the command line to the first action whose switch it finds.
 * Several actions first check for a running instance over the control pipe. Those that write
 * settings refuse while it runs, the user import passes the work to it, and a restore of account
 * files alone asks it to reload afterwards. Results go to standard output; failures go through
 * Fail to standard error with exit code 1.
 */
#include "app/QLFConfigSwitches.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/QLFCommandLine.h"
#include "accounts/QLFImportCSV.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "app/QLFHostEventActions.h"
#include "config/QLFTypesSettings.h"
#include "console/QLFConsoleAuth.h"
#include "migration/QLFBackup.h"
#include "migration/QLFImportPrevious.h"
#include "monitor/QLFHitMeter.h"
#include "monitor/QLFTopStats.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/QLFIPCClient.h"

namespace {

constexpr int64_t kMaxRestoredFileBytes = int64_t(256) << 20;  // 100,000 accounts take a tenth of it

// A running instance is recognised only by a successful logon to its control pipe, which is closed
// again at once.
bool InstanceRuns() {
    TQLFIPCClient probe;
    if (!probe.PipeLogon()) return false;
    probe.PipeLogoff();
    return true;
}

// Prints, for example, "qfftpserver: -backup: why" and always yields QLFExitFailed, so callers can
// return its result directly.
int Fail(const char* sw, const std::string& why) {
    std::fprintf(stderr, "qfftpserver: -%s: %s\n", sw, why.c_str());
    return QLFExitFailed;
}

// Read from standard input (not echoed on a terminal), never from the command line,
// where every user of the machine could read it.
std::string ReadSecretLine(const char* prompt) {
    // Without a terminal (a pipe or a file), no prompt is shown and echo is left alone.
    const bool tty = isatty(STDIN_FILENO);
    termios saved{};
    if (tty) {
        std::fputs(prompt, stderr);
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    // Reads up to the first newline or end of input; an empty input gives an empty password.
    for (int c; (c = std::getchar()) != EOF && c != '\n';) password += char(c);
    // Drops the carriage return of a CRLF line, so "secret\r\n" stores "secret".
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (tty) {
        // Echo is restored before returning, and a newline is printed because the user's Enter was
        // not echoed.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fputc('\n', stderr);
    }
    return password;
}

int SetMailPassword(TQLFSettings& set) {
    // The running-instance check comes before the prompt, so nobody types a password that would
    // then be refused.
    if (InstanceRuns())
        return Fail("set-mail-password", "an instance is running and would write its own settings over it; stop it "
                                         "first");
    const std::string password = ReadSecretLine("Mail server password: ");
    set.SetSystemSMTPLoginPass(password);
    // An empty line clears the stored password instead of storing an empty one.
    std::printf("%s\n", password.empty() ? "mail password cleared"
                                         : ("mail password stored, encrypted, in " + set.FileName()).c_str());
    return QLFExitOK;
}

// The console's administrators live in a file of their own, which a running
// instance reads again when it changes: no need to stop it.
int ConsolePassword(TFQLFDM_SettingsAndFiles& dm, const std::string& name) {
    if (!TQLFConsoleAuth::ValidName(name)) return Fail("console-password", "not a valid administrator name");
    const std::string password = ReadSecretLine(("Console password for " + name + ": ").c_str());
    // The length is checked only after the password has been read, since it cannot be known
    // before.
    if (password.size() < 8) return Fail("console-password", "the password needs at least 8 characters");
    TQLFConsoleAuth auth(dm.QLFFiles().StorageDir() + "qfftpserver-console.ini");
    std::string err;
    if (!auth.Refresh(&err) || !auth.SetStoredHash(name, TQLFConsoleAuth::HashPassword(password), &err))
        return Fail("console-password", err);
    // The first password's note is no longer true.
    const std::string note = dm.QLFFiles().StorageDir() + "qfftpserver-console-password.txt";
    std::string text;
    // The note is removed only when its first line is exactly this administrator's name; a note
    // about another name stays.
    if (platform::ReadWholeFile(note, &text) && text.starts_with(name + "\n")) platform::DeleteFileAt(note);
    std::printf("console password of %s stored in %s\n", name.c_str(), auth.FileName().c_str());
    return QLFExitOK;
}

int ConsoleToken(TFQLFDM_SettingsAndFiles& dm, const std::string& label) {
    TQLFConsoleAuth auth(dm.QLFFiles().StorageDir() + "qfftpserver-console.ini");
    std::string err;
    if (!auth.Refresh(&err)) return Fail("console-token", err);
    const std::string token = auth.NewToken(label, &err);
    if (token.empty()) return Fail("console-token", err);
    // Shown once: only its hash is kept.
    std::printf("%s\n", token.c_str());
    return QLFExitOK;
}

int TestMail(TQLFSettings& set) {
    // The flag is handed to the mail test as false, and nothing here ever sets it.
    std::atomic<bool> never{false};
    const bool sent = TQLFHostEventActions::RunMailTest(
        TQLFHostEventActions::MailSettings(set), [](const std::string& l) { std::printf("%s\n", l.c_str()); }, never);
    return sent ? QLFExitOK : QLFExitFailed;
}

int Backup(TFQLFDM_SettingsAndFiles& dm, const std::string& dir) {
    std::string path, error;
    // Names the archive from the "qfftpserver-BACKUP-" prefix and the current time; the path is
    // shown in the error too.
    if (!QLFBackupFiles(dm.QLFFiles().StorageDir(), dir, "qfftpserver-BACKUP-", time(nullptr), &path, &error))
        return Fail("backup", "ERROR: Unable to create ZIP-File:[" + path + "]: " + error);
    std::printf("%s\n", path.c_str());
    return QLFExitOK;
}

int Restore(TFQLFDM_SettingsAndFiles& dm, const std::string& archive) {
    std::map<std::string, std::string> files;
    std::string error;
    // The whole archive is read into memory as name-to-contents pairs, each capped at
    // kMaxRestoredFileBytes, before anything on disk is touched.
    if (!QLFReadBackupArchive(archive, kMaxRestoredFileBytes, &files, &error))
        return Fail("restore", "the archive is refused, nothing was changed: " + error);
    // Checked only after the archive has proved readable, so a bad archive is refused the same way
    // whether or not an instance runs.
    const bool running = InstanceRuns();
    // A running instance keeps its settings in memory and writes them back: only accounts can change under it.
    if (running && (files.count("qfftpserver.ini") || files.count("qfftpserver-ui.ini")))
        return Fail("restore", "an instance is running and would write its own settings over the restored ones; "
                               "stop it first (an archive of the users and groups files alone is restored while "
                               "it runs)");
    const std::string storage = dm.QLFFiles().StorageDir();
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[64];
    // At 14:05:09 this gives "qfftpserver-BEFORE-RESTORE-140509-", the prefix of the safety
    // archive of the current files.
    std::strftime(stamp, sizeof stamp, "qfftpserver-BEFORE-RESTORE-%H%M%S-", &local);
    bool any = false;
    // The short circuit stops probing once one backed-up file is found.
    for (const std::string& name : QLFBackupFileNames()) any = any || platform::FileExists(storage + name);
    std::string kept = "(none: there were none)";
    // When no current file existed, nothing is archived and kept keeps its "(none...)" text for
    // the message.
    if (any && !QLFBackupFiles(storage, storage + "backups", stamp, now, &kept, &error))
        return Fail("restore", "unable to keep the current files first, nothing was changed: " + error);
    if (!QLFRestoreFiles(storage, files, &error)) return Fail("restore", error);
    std::printf("restored %zu file(s) into %s; the files before are in %s\n", files.size(), storage.c_str(),
                kept.c_str());
    if (running) {
        TQLFIPCClient client;
        std::string answer;
        // Only account files can have changed under a running instance, so a reload is enough for
        // it to take them up.
        if (client.Ask(TQLFIPCClient::PerformRequest(QLFCServerPerformReload), &answer) != TQLFIPCOutcome::Done)
            return Fail("restore", "restored, but the running instance did not reload: " + answer);
        std::printf("%s\n", answer.c_str());
    }
    return QLFExitOK;
}

// The running instance imports (it holds the accounts); the slow hashing of the
// passwords is done here first, so its loop is never held up by it.
int ImportUsersIntoInstance(const std::string& csv) {
    std::string data;
    if (!platform::ReadWholeFile(csv, &data)) return Fail("import-users", "ERROR: File Does Not Exist. sFile:[" + csv + "]");
    std::string temp;
    int err = 0;
    // A private temporary file is needed because the instance is told a path, not the data.
    const int fd = platform::CreateTempFile(platform::TempDirectory(), "qfftpserver-import-", ".csv", &temp, &err);
    if (fd < 0) return Fail("import-users", std::string("unable to create a temporary file: ") + std::strerror(err));
    // The descriptor is closed at once because WriteFileAtomic writes by path.
    close(fd);
    // The file holds the password hashes, hence mode 0600; a failed write removes it before
    // returning.
    if (!platform::WriteFileAtomic(temp, QLFHashCSVPasswords(data), 0600, &err)) {
        platform::DeleteFileAt(temp);
        return Fail("import-users", std::string("unable to write a temporary file: ") + std::strerror(err));
    }
    TQLFIPCClient client;
    std::string answer;
    const TQLFIPCOutcome outcome =
        client.Ask(std::string(TQLFIPCClient::kImportUsersRequest) + " \"" + temp + "\"", &answer);
    // The temporary file is deleted once the answer is back, whatever the outcome.
    platform::DeleteFileAt(temp);
    std::printf("%s\n", answer.c_str());
    return outcome == TQLFIPCOutcome::Done ? QLFExitOK : QLFExitFailed;
}

int ImportUsers(TFQLFDM_SettingsAndFiles& dm, const std::string& csv) {
    if (InstanceRuns()) return ImportUsersIntoInstance(csv);
    TQLFUserAcctList users(false, dm.QLFFiles().GetFilePath(QLFFileSettingsUsers, QLFFileLocationAPPDATA));
    std::vector<std::string> loadErrors;
    // A missing users file starts from an empty list; an existing one that loads with errors stops
    // the import before anything is changed.
    if (platform::FileExists(users.FileName) && !users.Load(&loadErrors))
        return Fail("import-users", "the users file " + users.FileName + " has errors; nothing was imported");
    TQLFImportCSVUsers importer(users);
    importer.DDF_CreateList();
    bool ok = importer.ValidateHeader(csv);
    if (ok) {
        importer.PrepCounts(csv);
        importer.Import(csv);
        importer.HashPasswords();
    }
    for (const std::string& l : importer.InfoList()) std::printf("%s\n", l.c_str());
    for (const std::string& l : importer.ErrorList()) std::fprintf(stderr, "%s\n", l.c_str());
    // Returns only after printing both lists, so a bad header still shows why.
    if (!ok) return QLFExitFailed;
    std::string error;
    // One write of the whole file, after the whole import; the previous file stays as ".BAK".
    if ((importer.CountAdded() || importer.CountModified()) && !users.Save(&error))
        return Fail("import-users", "unable to write " + users.FileName + ": " + error + "; nothing was imported");
    // Rows in error give exit code 1 even though the good rows were saved.
    return importer.CountError() ? QLFExitFailed : QLFExitOK;
}

int Summary(TFQLFDM_SettingsAndFiles& dm, const std::string& value) {
    // "downloads:name" gives list "downloads" and order "name"; "Uploads" with no colon gives
    // "uploads" and an empty order.
    const std::string list = platform::text::ToLower(value.substr(0, value.find(':')));
    const std::string order = value.find(':') == std::string::npos ? "" : platform::text::ToLower(value.substr(value.find(':') + 1));
    const bool downloads = list == "downloads";
    if (!downloads && list != "uploads") return Fail("summary", "\"" + list + "\" is not downloads or uploads");
    TQLFSettings& s = dm.QLFSettings();
    TQLFHitMeter_SortAndStore store(
        dm.QLFFiles().GetFilePath(downloads ? QLFFileHitsDownloads : QLFFileHitsUploads, QLFFileLocationAPPDATA),
        downloads ? "Download Summary" : "Upload Summary", s.SummaryStats_HitMeter_MaxFileSize(),
        size_t(std::max(1, s.SummaryStats_HitMeter_MaxRecords())), downloads);
    store.LoadFromFile();
    // Without an order, downloads sort by hits and uploads by date.
    const std::string wanted = order.empty() ? (downloads ? "hits" : "date") : order;
    if (!store.SortByName(wanted))
        return Fail("summary", "\"" + order + "\" is not an order (hits, hits-up, name, name-down, user, "
                                                "user-down, date, date-up)");
    // For uploads the first column is headed BYTES, and iHits is printed under it.
    std::printf("%s: %zu record(s)\n%s\t%s\t%s\t%s\n", store.PrettyName().c_str(), store.Records().size(),
                downloads ? "DOWNLOADS" : "BYTES", "DATE", "USER", "FILE");
    for (const TQLFHitMeter_FileMeter& r : store.Records()) {
        tm t{};
        localtime_r(&r.dtDate, &t);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &t);
        std::printf("%lld\t%s\t%s\t%s\n", (long long)r.iHits, when, r.sUser.c_str(), r.sFile.c_str());
    }
    return QLFExitOK;
}

int ImportPrevious(TFQLFDM_SettingsAndFiles& dm, const std::string& dir) {
    if (InstanceRuns())
        return Fail("import-previous", "an instance is running and would write its own settings over the imported "
                                       "ones; stop it first");
    // With no directory given, the default import sources are searched; otherwise only those in
    // dir.
    const std::vector<TQLFImportSource> sources = dir.empty() ? QLFImportSources(dm.QLFFiles()) : QLFImportSourcesIn(dir);
    for (const TQLFImportSource& src : sources) {
        // Only the first source that exists is described and copied; any later ones are ignored.
        if (!QLFImportSourceExists(src)) continue;
        for (const std::string& line : QLFDescribeImportSource(src)) std::printf("%s\n", line.c_str());
        std::string error;
        if (!QLFCopyImportSource(src, dm.QLFFiles().StorageDir(), &error)) return Fail("import-previous", error);
        std::printf("imported into %s\n", dm.QLFFiles().StorageDir().c_str());
        return QLFExitOK;
    }
    return Fail("import-previous", "No settings, users or groups were for a previous version on this computer.");
}

int TopStats(TFQLFDM_SettingsAndFiles& dm) {
    TQLFTopStatsRun run;
    run.sUsageLog = dm.QLFFiles().GetFilePath(QLFFileLogXferFiles, QLFFileLocationAPPDATA);
    run.sTopStat = dm.QLFFiles().GetFilePath(QLFFileTopStat, QLFFileLocationAPPDATA);
    run.sStorage = dm.QLFFiles().StorageDir();
    run.sExcluded = dm.QLFSettings().StatGen_AccountsNotToInclude();
    run.now = time(nullptr);
    QLFTopStatsBuild(run);
    QLFTopStatsFinish(run.sStorage);
    for (const auto& l : run.logLines) std::fprintf(stderr, "%s\n", l.second.c_str());
    // Any log line the build produced counts as failure, and the result path is then not printed.
    if (!run.logLines.empty()) return QLFExitFailed;
    std::printf("%s\n", run.sTopStat.c_str());
    return QLFExitOK;
}

}  // namespace

// The first switch found wins, in this order. The ":VALUE" form of console-password and
// import-previous is tested before the bare form, so "-console-password:ops" names "ops" while
// "-console-password" falls back to "admin".
int QLFRunConfigSwitch(const std::vector<std::string>& args, TFQLFDM_SettingsAndFiles& dm) {
    std::string value;
    if (QLFHasSwitch(args, "test-mail")) return TestMail(dm.QLFSettings());
    if (QLFHasSwitch(args, "set-mail-password")) return SetMailPassword(dm.QLFSettings());
    if (QLFPathSwitch(args, "console-password", &value)) return ConsolePassword(dm, value);
    if (QLFHasSwitch(args, "console-password")) return ConsolePassword(dm, "admin");
    if (QLFPathSwitch(args, "console-token", &value)) return ConsoleToken(dm, value);
    if (QLFPathSwitch(args, "backup", &value)) return Backup(dm, value);
    if (QLFPathSwitch(args, "restore", &value)) return Restore(dm, value);
    if (QLFPathSwitch(args, "import-users", &value)) return ImportUsers(dm, value);
    if (QLFPathSwitch(args, "summary", &value)) return Summary(dm, value);
    if (QLFHasSwitch(args, "topstats")) return TopStats(dm);
    if (QLFPathSwitch(args, "import-previous", &value)) return ImportPrevious(dm, value);
    if (QLFHasSwitch(args, "import-previous")) return ImportPrevious(dm, "");
    return -1;
}
