/*
 * Unit tests for the FTP server's logging. They cover how each event kind becomes a prefixed log
 * line, how custom templates expand, and how per-kind switches and per-IP rules choose the screen,
 * the file or both. They also check that rotated file names follow the method and the clock, and
 * that a log path that cannot be opened is handled. Each logging test builds a Fixture that owns a
 * temp directory, the settings, two console buffers and the logger, and replaces the logger's
 * clock so timestamps and file names are fixed. Results are checked by reading the log file back
 * and splitting it into CRLF-terminated lines.
 */
#include "monitor/QLFTypesLogging.h"

#include <gtest/gtest.h>

#include "monitor/QLFLoggingDebug.h"
#include "monitor/QLFTypesOnlineUser.h"
#include "platform/file_io.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// 2015-02-03 (a Tuesday) 14:05:09 as days since 30 December 1899.
constexpr double kTuesday = 42038.0 + (14 * 3600 + 5 * 60 + 9) / 86400.0;

// Fields are built in declaration order, and each one uses the fields above it: files needs
// dir.path, settings takes &files, and log takes settings and both console buffers. Reordering
// them would hand uninitialised objects to the constructors.
struct Fixture {
    TempDir dir;
    TQLFFiles files{{"--storagepath=" + dir.path}, false};
    TQLFSettings settings{nullptr, dir / "qfftpserver.ini", &files};
    // Both console buffers keep at most 1000 lines; screen gets the normal output and errors also
    // receives ERROR kinds, as checked in the switches test.
    TQLFConsoleLog screen{1000};
    TQLFConsoleLog errors{1000};
    TQLFLogging log{settings, &screen, &errors, false};
    // Day-count value returned by the logger's clock; tests move it to change the timestamp and
    // the rotated file name.
    double now = kTuesday;

    Fixture() {
        // The clock lambda captures this, so a copied Fixture would still read the original's now.
        log.Now = [this] { return now; };
        // Keeps every written log file inside the temp directory.
        settings.SetLogOptions_PathToLogFile(dir / "logs/main.log");
    }
    std::vector<std::string> FileLines() {
        // Once Start or Rotate has set MainLogFileName it can differ from main.log (for example
        // main-20150203.log), so that name is preferred.
        std::string text = testfiles::Read(log.MainLogFileName.empty() ? dir / "logs/main.log" : log.MainLogFileName);
        std::vector<std::string> out;
        // Text after the last CRLF is dropped, so "a\r\nb\r\nc" yields only {"a","b"}.
        for (size_t p = 0, e; (e = text.find("\r\n", p)) != std::string::npos; p = e + 2) out.push_back(text.substr(p, e - p));
        return out;
    }
};

// Fills every field a message or template can print; logged controls whether templates show the
// name or "(not logged in)".
TQLFLoggingFtpInfo Client(bool logged) {
    TQLFLoggingFtpInfo c;
    c.PeerAddr = "10.0.0.7";
    c.ConnectionID = "[000042]";
    c.Logged = logged;
    c.AccountName = "anna";
    c.UserName = "anna";
    c.Login = "anna";
    c.Password = "s3cret";
    c.Directory = "/srv/ftp/pub";
    c.FileName = "a.zip";
    c.FilePath = "/srv/ftp/pub/a.zip";
    c.FromFileName = "old.txt";
    c.ToFileName = "new.txt";
    return c;
}

TEST(TQLFLogging, LineFormatsByKind) {
    Fixture f;
    ASSERT_TRUE(f.log.Start());
    const TQLFLoggingFtpInfo c = Client(true);
    struct Case {
        int kind;
        std::string text;
        std::string line;  // after the standard prefix
    } cases[] = {
        {QLFLogAction_MKDIR_Allow, "x", "INFO: request ALLOWED to create folder 'x'."},
        {QLFLogAction_DL_Deny_NoFile, "a.zip", "INFO: request DENIED to download 'a.zip'. (Files does NOT Exist)"},
        {QLFLogAction_Upload_Allow, "a.zip", "INFO: request ALLOWED to upload 'a.zip' into '/srv/ftp/pub'."},
        {QLFLogAction_RenameDst_Allow, "", "INFO: request ALLOWED to rename file from 'old.txt' to 'new.txt'."},
        {QLFLogAction_CHDIR_Allow, "/up", "INFO: request ALLOWED to access the folder '/up -> /srv/ftp/pub'."},
        {QLFLogAction_UL_Done, "(00:00:01 - 10 KB - 10 KBytes/s)",
         "INFO: upload finished of 'a.zip' into '/srv/ftp/pub'. Stats:(00:00:01 - 10 KB - 10 KBytes/s)."},
        {QLFLogAction_DL_Done, "(x)", "INFO: download finished of '/srv/ftp/pub/a.zip'. Stats:(x)"},
        {QLFLogAction_FTPClient_IPConnected, "", "INFO: ftp-client connection made from IP:10.0.0.7"},
        {QLFLogAction_FTPClient_IPBlocked, "", "INFO: ftp-client connection failed. IP is BANNED for 300 second(s)."},
        {QLFLogAction_FTPClient_LoggedIn, "", "INFO: logged in."},
        {QLFLogAction_FTPClient_CreatedFolder, "/srv/ftp/pub/new/", "INFO: created the folder 'new' inside '/srv/ftp/pub'."},
        {QLFLogAction_Server_IsStartedAndReady, "0.0.0.0",
         "INFO: Quillfort FTP Server is ONLINE and listening to IP:0.0.0.0 on tcp/ip port:21"},
        {QLFLogAction_ERROR, "boom", "ERROR: boom"},
        {QLFLogAction_Cron, "backup", "SCHEDULER: Executing action defined in scheduler: backup."},
    };
    // Written back to back so the cases are the last lines in the file, after whatever Start
    // wrote.
    for (const Case& k : cases) f.log.LogIt(&c, k.kind, false, k.text);
    f.log.LogIt(&c, QLFLogAction_FTPClient_Protocol_FromClient, false, "RETR a.zip");
    f.log.LogIt(&c, QLFLogAction_FTPClient_Protocol_FromClient_PASSWD, false, "s3cret");
    f.log.LogIt(nullptr, QLFLogAction_INFO_SERVER, false, "INFO: User Accounts:3");
    // Only three lines are expected after the cases, so a DL_Partial event must add nothing to the
    // file or every offset below would shift.
    f.log.LogIt(&c, QLFLogAction_DL_Partial, false, "never written");
    const auto lines = f.FileLines();
    const std::string prefix = "2015-02-03 14:05:09 - GUI-MODE - anna [000042] [10.0.0.7] - ";
    ASSERT_GE(lines.size(), std::size(cases) + 3);
    // With 14 cases this points 17 lines from the end: the 14 cases, then the protocol, password
    // and server-info lines.
    size_t at = lines.size() - std::size(cases) - 3;
    for (const Case& k : cases) EXPECT_EQ(lines[at++], prefix + k.line) << k.kind;
    EXPECT_EQ(lines[at++],
              "2015-02-03 14:05:09 - GUI-MODE - PROTOCOL::CLIENT-TO-SERVER:  - anna [000042] [10.0.0.7] - RETR a.zip");
    // A client password is written as PASS followed by eight asterisks, never the typed text.
    EXPECT_EQ(lines[at++], "2015-02-03 14:05:09 - GUI-MODE - PROTOCOL::CLIENT-TO-SERVER:  - anna [000042] [10.0.0.7] - "
                           "PROTOCOL::CLIENT-TO-SERVER: PASS ********");
    EXPECT_EQ(lines[at++], "2015-02-03 14:05:09 - GUI-MODE - SERVER-INFO: INFO: User Accounts:3");
    // Searches the whole file, not just the expected lines, for the raw password.
    EXPECT_EQ(testfiles::Read(f.log.MainLogFileName).find("s3cret"), std::string::npos);
    f.settings.SetLogOptions_ShowPasswdInLog(true);  // the administrator's explicit choice
    f.log.LogIt(&c, QLFLogAction_FTPClient_Protocol_FromClient_PASSWD, false, "s3cret");
    EXPECT_NE(f.FileLines().back().find("PASS s3cret"), std::string::npos);
}

// ComposeLine only builds the string, so no Start is needed; placeholders are written in both
// upper and lower case.
TEST(TQLFLogging, CustomTemplates) {
    Fixture f;
    f.settings.SetLogScreen_UseCustomSyntax(true);
    struct Case {
        const char* tmpl;
        bool logged;
        int kind;
        const char* line;
    } cases[] = {
        {"%NAME|%IP|%LOG", false, QLFLogAction_INFO, "(not logged in)|10.0.0.7|SERVER-INFO: hi"},
        {"%protocol_dir - %log", true, QLFLogAction_FTPClient_Protocol_FromServer,
         "PROTOCOL::SERVER-TO-CLIENT:  - hi"},
        {"%protocol_dir - %log", true, QLFLogAction_INFO, "SERVER-INFO: hi"},
        {"%LOGIN/%PASSWORD/%GROUP/%HOST %ID", true, QLFLogAction_INFO, "anna/*****// [000042]"},
        {"%LOGIN/%PASSWORD", false, QLFLogAction_INFO, "(not logged in)/"},
    };
    for (const Case& c : cases) {
        f.settings.SetLogAdvanced_LogSyntax_Custom(c.tmpl);
        const TQLFLoggingFtpInfo client = Client(c.logged);
        // Plain INFO text arrives already carrying its "SERVER-INFO: " label; the other kinds get
        // bare text.
        EXPECT_EQ(f.log.ComposeLine(&client, c.kind, c.kind == QLFLogAction_INFO ? "SERVER-INFO: hi" : "hi"), c.line)
            << c.tmpl;
    }
}

TEST(TQLFLogging, SwitchesAndIPRulesChooseScreenAndFile) {
    Fixture f;
    ASSERT_TRUE(f.log.Start());
    TQLFLoggingFtpInfo c = Client(true);
    TQLFOnlineUser session(false, false);
    c.Session = &session;
    // Sets the client's per-IP flags, logs one MKDIR_Allow and returns how many lines the screen
    // and the file each gained.
    auto logOnce = [&](bool toScreen, bool toFile) {
        c.IsIPLoggedToScreen = toScreen;
        c.IsIPLoggedToFile = toFile;
        size_t s0 = f.screen.Lines().size(), f0 = f.FileLines().size();
        f.log.LogIt(&c, QLFLogAction_MKDIR_Allow, false, "d");
        return std::pair{f.screen.Lines().size() - s0, f.FileLines().size() - f0};
    };
    EXPECT_EQ(logOnce(true, true), (std::pair<size_t, size_t>{1, 1}));
    EXPECT_EQ(logOnce(false, true), (std::pair<size_t, size_t>{0, 1}));
    EXPECT_EQ(logOnce(true, false), (std::pair<size_t, size_t>{1, 0}));
    // Turning off the per-kind file switch overrides the client's file flag, and the screen switch
    // then silences the last sink.
    f.settings.SetLogFile_FTPClient_MKDIR(false);
    EXPECT_EQ(logOnce(true, true), (std::pair<size_t, size_t>{1, 0}));
    f.settings.SetLogScrn_FTPClient_MKDIR(false);
    EXPECT_EQ(logOnce(true, true), (std::pair<size_t, size_t>{0, 0}));
    // "always" kinds ignore the switches and the client's rules
    c.IsIPLoggedToScreen = c.IsIPLoggedToFile = false;
    size_t before = f.FileLines().size();
    // ERROR reaches the file even though both client flags are false.
    f.log.LogIt(&c, QLFLogAction_ERROR, false, "x");
    EXPECT_EQ(f.FileLines().size(), before + 1);
    EXPECT_EQ(f.errors.Lines().front().FLogLineText.substr(f.errors.Lines().front().FLogLineText.size() - 8), "ERROR: x");
    // The third argument true keeps this ERROR out of the file; the line count stays unchanged.
    f.log.LogIt(&c, QLFLogAction_ERROR, true, "screen only");
    EXPECT_EQ(f.FileLines().size(), before + 1);

    TQLFStringList ips;
    ips.Items = {"10.0.0.*", "192.168.[1-2].?"};
    struct Rule {
        const char* ip;
        int rule, target;
        bool screen, file;
    } rules[] = {
        {"10.0.0.7", 0, 0, true, true},      {"10.0.0.7", 1, 0, true, true},  {"10.1.0.7", 1, 0, false, false},
        {"10.0.0.7", 2, 0, false, false},    {"10.1.0.7", 2, 0, true, true},  {"10.0.0.7", 2, 1, true, false},
        {"10.0.0.7", 2, 2, false, true},     {"192.168.2.5", 1, 0, true, true}, {"192.168.3.5", 1, 0, false, false},
    };
    // Rule 0 logs every IP and rule 1 logs only listed ones. Rule 2 drops listed IPs from the
    // sinks picked by target: 0 both, 1 the file only, 2 the screen only.
    for (const Rule& r : rules) {
        EXPECT_EQ(CheckLogIPScreen(r.ip, ips, r.rule, r.target), r.screen) << r.ip << " " << r.rule << r.target;
        EXPECT_EQ(CheckLogIPFile(r.ip, ips, r.rule, r.target), r.file) << r.ip << " " << r.rule << r.target;
    }
}

TEST(TQLFLogging, RotationFollowsTheMethodAndTheClock) {
    Fixture f;
    struct Case {
        int method;
        double when;
        const char* name;
    } cases[] = {
        {0, kTuesday, "main.log"},
        {1, kTuesday, "main-03-Feb-2015.log"},
        {2, kTuesday + 1, "main-01-Feb-2015.log"},  // a Wednesday: the Sunday before
        {2, kTuesday - 2, "main-01-Feb-2015.log"},  // the Sunday itself
        {3, kTuesday, "main-Feb-2015.log"},
        {4, kTuesday, "main-2015.log"},
        {5, kTuesday, "main-20150203.log"},
        {6, kTuesday + 5, "main-20150208.log"},
        {7, kTuesday, "main-201502.log"},
        {8, kTuesday, "main-2015020314.log"},
    };
    // MakeLogFileName depends only on the settings and the clock, so it works before Start. The
    // weekly case names the file after the Sunday on or before the clock date.
    for (const Case& c : cases) {
        f.settings.SetLogOptions_LoggingMethod(c.method);
        f.now = c.when;
        EXPECT_EQ(f.log.MakeLogFileName(), f.dir / "logs/" + c.name) << c.method;
    }
    // Daily naming is set before Start, so the first file opened is main-20150203.log.
    f.settings.SetLogOptions_LoggingMethod(5);
    f.now = kTuesday;
    ASSERT_TRUE(f.log.Start());
    int rotations = 0;
    f.log.FOnRotateSuccess = [&](TQLFLogging*, const std::string&) { ++rotations; };
    // The name for the current clock matches the open file, so Rotate does nothing and the
    // callback stays silent.
    f.log.Rotate();
    EXPECT_EQ(rotations, 0);  // same name: nothing to do
    // The clock counts days, so adding 1 moves to 4 February and a new daily name.
    f.now += 1;
    f.log.Rotate();
    EXPECT_EQ(rotations, 1);
    EXPECT_EQ(f.log.MainLogFileName, f.dir / "logs/main-20150204.log");
    f.log.LogIt(nullptr, QLFLogAction_INFO, false, "next day");
    EXPECT_NE(testfiles::Read(f.dir / "logs/main-20150204.log").find("next day"), std::string::npos);
    // Before switching, the old file gets a note that rotation is happening.
    EXPECT_NE(testfiles::Read(f.dir / "logs/main-20150203.log").find("LOG: Rotating log-file:"), std::string::npos);
}

TEST(TQLFLogging, AnUnwritableLogDirectoryTurnsFileLoggingOffOnce) {
    Fixture f;
    // A regular file sits where the log directory must be created, so opening the log fails.
    testfiles::Write(f.dir / "blocker", "a file where a directory must go");
    f.settings.SetLogOptions_PathToLogFile(f.dir / "blocker/main.log");
    int errors = 0;
    // The handler turns file logging off, so later LogIt calls do not retry the open or report
    // again; errors stays at 1 while the screen still gets the line.
    f.log.FOnError = [&](TQLFLogging*, const std::string&) {
        ++errors;
        f.settings.SetLogOptions_LogFile_IsLoggingOn(false);  // what the host's handler does
    };
    EXPECT_FALSE(f.log.Start());
    EXPECT_EQ(errors, 1);
    EXPECT_FALSE(f.log.IsFileOpen());
    f.log.LogIt(nullptr, QLFLogAction_INFO, false, "still fine");
    EXPECT_EQ(f.screen.Lines().back().FLogLineText.substr(f.screen.Lines().back().FLogLineText.size() - 10), "still fine");
    EXPECT_EQ(errors, 1);
}

TEST(TQLFConsoleLog, KeepsTheNewestLines) {
    TQLFConsoleLog log(3);
    // With a cap of 3, the fourth Add evicts "1", the oldest line.
    for (int i = 1; i <= 4; ++i) log.Add(0, 0, std::to_string(i));
    ASSERT_EQ(log.Lines().size(), 3u);
    EXPECT_EQ(log.Lines().front().FLogLineText, "2");
    EXPECT_TRUE(log.FIsNewDataAvail);
}

TEST(QLFUsageLogs, UsageLineAndTransferredFiles) {
    // 90 minutes is 90/1440 of a day, which becomes the duration field 01:30:00.
    const double start = kTuesday, end = kTuesday + 90.0 / (24 * 60);  // 90 minutes
    std::string line = QLFUsageLine(start, end, "anna", 5000, 401, 2, 1, "00:00:05", "00:00:01");
    std::vector<std::string> fields;
    // The loop pushes the text after the last '#', so 10 separators yield 11 fields.
    for (size_t p = 0, e;; p = e + 1) {
        e = line.find('#', p);
        fields.push_back(line.substr(p, e - p));
        if (e == std::string::npos) break;
    }
    ASSERT_EQ(fields.size(), 11u);
    EXPECT_EQ(fields[1], "anna");
    EXPECT_EQ(fields[2], "01:30:00");
    // 5000 and 401 are summed into one total.
    EXPECT_EQ(fields[5], "5401");
    EXPECT_EQ(fields[8], "1.000");

    TempDir dir;
    TQLFTXList empty, ups;
    std::string err;
    // An empty list reports success but creates no file.
    EXPECT_TRUE(empty.SaveToFile(dir / "t.log", false, err, start, "anna", end));
    EXPECT_FALSE(platform::FileExists(dir / "t.log"));
    // The stats text is parsed: 20480 KB / 1024 = 20.00 MB. The speed is 10240 × 1024 × 8 =
    // 83,886,080 bit/s, shown as 83.89 Mbps with decimal mega.
    ups.AddElement("/srv/a.bin", "(00:00:02 - 20480 KB - 10240 KBytes/s)");
    EXPECT_EQ(ups[0].FXferDuration, "00:00:02");
    EXPECT_EQ(ups[0].FXferSize, "20.00 MB");
    EXPECT_EQ(ups[0].FXferSpeed, "83.89 Mbps");
    ASSERT_TRUE(ups.SaveToFile(dir / "t.log", false, err, start, "anna", end));
    const std::string text = testfiles::Read(dir / "t.log");
    EXPECT_EQ(text.rfind("[anna - ", 0), 0u);
    // Each upload is saved as UL plus its index, then the path and the stats text joined by '|'.
    EXPECT_NE(text.find("]\r\n UL0=/srv/a.bin|(00:00:02 - 20480 KB - 10240 KBytes/s)\r\n\r\n\r\n"), std::string::npos);
    // 2e9 / 1024³ ≈ 1.86, so the function divides by 1024. 1500 KB stays in KB with a thousands
    // separator instead of moving to MB.
    EXPECT_EQ(QLFFormatBytes(2e9), "1.86 GB");
    EXPECT_EQ(QLFFormatBytes(1024 * 1500.0), "1,500.00 KB");
}

}  // namespace

namespace {

// Even when the file shows passwords, the global tracer must mask them.
TEST(TQLFLogging, ShownPasswordsStayOutOfTheTrace) {
    Fixture f;
    testfiles::TempDir traceDir;
    QLFSetGlobalTracer(std::make_unique<TQLFLoggingDebug>(
        true, true, nullptr, std::vector<std::string>{"debug-log=" + traceDir / "t.csl"}));
    f.settings.SetLogOptions_ShowPasswdInLog(true);
    ASSERT_TRUE(f.log.Start());
    const TQLFLoggingFtpInfo c = Client(true);
    f.log.LogIt(&c, QLFLogAction_FTPClient_Protocol_FromClient_PASSWD, false, "pa55word");
    // The trace file name is read before the tracer is reset, because resetting it ends that
    // tracer. Resetting before the checks also keeps the tracer from reaching other tests.
    const std::string trace = QLFGlobalTracer()->CurrentFile();
    QLFSetGlobalTracer(nullptr);
    EXPECT_NE(f.FileLines().back().find("PASS pa55word"), std::string::npos);
    const std::string traced = testfiles::Read(trace);
    EXPECT_EQ(traced.find("pa55word"), std::string::npos);
    // The trace masks with five asterisks, while the file shows the password because
    // ShowPasswdInLog is on.
    EXPECT_NE(traced.find("PASS *****"), std::string::npos);
}

}  // namespace
