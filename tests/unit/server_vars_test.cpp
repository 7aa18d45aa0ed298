/*
 * Checks how %-variables in a text are replaced with live values from a context, and how the
 * message files built on them are sent. Fixture builds settings, counters, a server, a control
 * socket, a user and a group account and one online session in a temporary directory. It ties them
 * into one TQLFServerVarsContext with a fixed clock, and each test changes a few parts and
 * compares the expanded text. The tests cover single texts through QFEngine_TagsVarsToStr,
 * multi-line texts through QFEngine_TagsVarsToLines, the escape mode of Resolve, the full
 * name=value list, and paths mapped through ShownPath. The Connected fixture sends message files
 * over a real socket with QFEngine_SendMOTD and QFEngine_DoOnDirChange_SendMsg.
 */
#include "monitor/QLFTypesServerVarsToStr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>

#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "config/QLFTypesSettings.h"
#include "ftp/qftp_ftpsrv.h"
#include "ftp/qftp_ftpsrvc.h"
#include "monitor/QLFLogTypes.h"
#include "monitor/QLFTypesLogging.h"
#include "monitor/QLFTypesOnlineUser.h"
#include "monitor/QLFTypesStats.h"
#include "platform/sysinfo.h"
#include "platform/system.h"
#include "test_files.h"
#include "test_net.h"

namespace {

using testfiles::TempDir;

// True only for a non-empty string of ASCII digits; an empty string is false.
bool Digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}
// For example, "12.345" passes. "12.3" fails because size minus dot position is 2, not 4, and
// ".345" fails because Digits("") is false.
bool ThreeDecimals(const std::string& s) {
    size_t dot = s.find('.');
    return dot != std::string::npos && Digits(s.substr(0, dot)) && s.size() - dot == 4 && Digits(s.substr(dot + 1));
}

// timegm reads the fields as UTC, so the result does not depend on the machine's zone. Dividing by
// 86400 makes one day 1.0 and the time of day its fraction.
double DateTime(int y, int mo, int d, int h, int mi, int s) {
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return 25569.0 + double(timegm(&t)) / 86400.0;
}

// A logged-in client "alice" of group "staff", with settings, counters and a
// server in a temporary storage directory, at 2024-03-05 14:07:09.
struct Fixture {
    // Members are built in declaration order, and that order is needed here. dir exists before
    // files uses its path, files before settings asks it for a path, and loop before the server
    // and client take it.
    TempDir dir;
    // The storage path option sends every program file, such as the Welcome and topstat files,
    // into the temporary directory.
    TQLFFiles files{{"--storagepath=" + dir.path}, false};
    TQLFSettings settings{nullptr, files.GetFilePath(QLFFileSettingsMain, QLFFileLocationAPPDATA), &files};
    TQLFStatVars stats;
    platform::EventLoop loop;
    QFTP_TFtpServer server{loop};
    QFTP_TFtpCtrlSocket client{loop};
    TQLFUserAcct acct{nullptr};
    TQLFGroupAcct group;
    TQLFOnlineUser session{false, false};
    TQLFOnlineUserList sessions;
    TQLFLogging logging{settings, nullptr, nullptr, false};
    TQLFServerVarsContext ctx;
    // home ends in "/". file is written with 1234 bytes, the value %FILESIZE must report.
    const std::string home = dir.path + "/home/", file = dir.path + "/home/pub/Report.Final.txt";

    Fixture() {
        mkdir(home.c_str(), 0700);
        mkdir((home + "pub").c_str(), 0700);
        testfiles::Write(file, std::string(1234, 'x'));
        // The two detected addresses come back comma-joined as %S_IP and %SERVERIP.
        settings.DynIP_LastDetectedIPList().SetDelimitedText("203.0.113.5;198.51.100.9");

        // ClientNow 12 is %CALL. The hourly logins 4 + 5 give %C24H "9", while %CNOW "1" counts
        // the one session in the list.
        stats.Connections.ClientNow = 12;
        stats.Connections.NumLogins24H[3] = 4;
        stats.Connections.NumLogins24H[10] = 5;
        // The first four numbers are days, hours, minutes and seconds of this run. 1024000 and
        // 3072000 bytes give %SESSIONKBUP 1000 and %SESSIONKBDOWN 3000. The last number, 694861 =
        // 604800 + 86400 + 3600 + 60 + 1 seconds, is "01w01d01:01:01".
        stats.UptimeData = {1, 2, 3, 4, 1024000, 3072000, 3, 4, 694861};
        // 1 MiB up and 2 MiB down give %SERVERKBUP "1024.00", %SERVERMBUP "1.00" and %SERVERKBDOWN
        // "2048.00".
        stats.Transfers.Uploaded = 1048576;
        stats.Transfers.Downloaded = 2097152;
        stats.MachineSpecs = {"2xTest CPU 1000 Mhz", 2048, "Linux 6.1 6.1.0-test"};
        server.GlobalBytes = 3145728;
        server.GlobalSpeed.Increase(4194304);
        server.GlobalSpeed.ComputeSpeed();
        logging.MainLogFileName = "/var/log/qf.log";

        client.FPeerAddr = "10.0.0.7";
        client.IpConnectedTo = "192.168.1.10";
        client.HostName = "host.example";
        client.Login = "alice";
        client.FPassWord = "secret";
        client.FHomeDir = home;
        client.FDirectory = home + "pub/";
        client.FilePath = file;
        client.MaxSpeedEnabled = true;
        // Both limits are shown divided by 1024 as send/receive, giving %USPEEDLIMIT "10/20".
        client.MaxSpeedSnd = 10240;
        client.MaxSpeedRcv = 20480;
        client.ConMins = 3;
        client.ConSecs = 7;
        client.BeginHostSession(&session, 0, 4096);
        // Logged is set after the session is bound; the BeforeLogin test clears it to hide the
        // account values.
        client.Logged = true;

        acct.AccountName = "alice";
        acct.UserInf = {"Alice Smith", "1 Main St", "Paris", "111", "222", "333", "a@example.org", "vip"};
        acct.Stat.FilesUp = 10;
        acct.Stat.FilesDown = 20;
        acct.Stat.KBUp = 1048576;
        acct.Stat.KBDown = 3145728;
        // With kAllIPHomes the account is not tied to one local address, so its line appears in
        // %SITEWHO.
        acct.TweakHomeIP = TQLFServerVarsToStr::kAllIPHomes;
        group.GroupName = "staff";

        session.FAccountName = "alice";
        session.FConnectionID = "[000042]";
        session.FConnectionIP = "10.0.0.7";
        session.FTweakTimeOutValue = 300;
        session.FPrivateP2PRatioEnabled = true;
        // Ratio 1 to 3 gives %URATIO "1/3". The credit of 1536 shows as "1536" raw and as 2 in KB:
        // 1536 / 1024 = 1.5, shown rounded.
        session.FPrivateP2PRatioUploadValue = 1;
        session.FPrivateP2PRatioDownloadValue = 3;
        session.FPrivateP2PRatioCreditValue = 1536;
        session.FDiskQuotaEnabled = true;
        // Usage 1536 of 1048576 gives %UQUOTACURRENTKB "1.5" and %UQUOTAMAXKB "1024". The
        // remaining %UQUOTA is (1048576 - 1536) / 1024 = 1022.5.
        session.FDiskQuotaUsage = 1536;
        session.FDiskQuotaMax = 1048576;
        // The *ALL byte values add the account's stored total to this session. For downloads,
        // 3145728 + 2048 = 3147776 is %BDOWNALL and 3074 KB. For uploads, 1048576 + 1024 = 1049600
        // is %BUPALL.
        session.FStatsBytesDown = 2048;
        session.FStatsBytesUp = 1024;
        // The file counts of the *ALL variables come from the account alone (10 + 20 = 30); the
        // session's 2 + 5 give %FTOT "7".
        session.FStatsFilesUp = 2;
        session.FStatsFilesDown = 5;
        // 2048 bytes per second shows as 2.000 in KB and 0.002 in MB.
        session.FStatsLastXferSpeed = 2048;
        session.FStatsCurrentActionType = tIdle;
        // The connection time 14:00:00 is the login time printed in %SITEWHO.
        session.ConnectedDate = DateTime(2024, 3, 5, 14, 0, 0);
        session.PQLFUserAccount = &acct;
        session.PQLFGroupAccount = &group;
        session.PFTPCtrlSocket = &client;
        sessions.Add(&session);

        ctx.Settings = &settings;
        ctx.Stats = &stats;
        ctx.Sessions = &sessions;
        ctx.Client = &client;
        ctx.Server = &server;
        ctx.Logging = &logging;
        // A fixed clock keeps every time and date variable stable: 14:07:09 and 03/05/24.
        ctx.Now = [] { return DateTime(2024, 3, 5, 14, 7, 9); };
    }

    // Expands one text with the default arguments, so there is no line prefix.
    std::string X(const std::string& text) { return QFEngine_TagsVarsToStr(ctx, text); }
};

struct Case {
    const char* name;
    std::string value;
};

// Streaming the name makes each failure say which variable went wrong.
void ExpectValues(Fixture& f, const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(f.X(c.name), c.value) << c.name;
}

TEST(ServerVars, ValuesOfALoggedInClient) {
    Fixture f;
    // pub has no trailing "/": %UCURRENTDIR and %FILEDIR drop it, while %FILEPATH and %DIRTARGET
    // keep one.
    const std::string pub = f.home + "pub";
    ExpectValues(f, {
        {"%MAXUSERS", "UNLIMITED"}, {"%LOCALIP", "192.168.1.10"}, {"%S_IP", "203.0.113.5,198.51.100.9"},
        {"%SERVERIP", "203.0.113.5,198.51.100.9"}, {"%CNOW", "1"}, {"%CALL", "12"}, {"%C24H", "9"},
        {"%CLIENTIP_000", "010.000.000.007"}, {"%CLIENTIP", "10.0.0.7"}, {"%UIP", "10.0.0.7"},
        {"%CLIENTLOGIN", "alice"}, {"%CLIENTPASSWORD", "*****"}, {"%CLIENTNAME", "alice"}, {"%UNAME", "alice"},
        {"%CLIENTGROUP", "staff"}, {"%UINAME", "Alice Smith"}, {"%UIADDRESS", "1 Main St"}, {"%UICITY", "Paris"},
        {"%UIPHONEHOME", "111"}, {"%UIPHONEWORK", "222"}, {"%UIFAX", "333"}, {"%UIEMAIL", "a@example.org"},
        {"%UINOTES", "vip"}, {"%UFILESPEEDKB", "2.000"}, {"%UFILESPEEDMB", "0.002"}, {"%UFILESPEED", "2048"},
        {"%UID", "[000042]"}, {"%UHOSTNAME", "host.example"}, {"%UTIMEOUT", "300"}, {"%USPEEDLIMIT", "10/20"},
        {"%UHOME", f.dir.path + "/home"}, {"%UCURRENTDIR", pub},
        {"%URATIOUP", "1"}, {"%URATIODOWN", "3"}, {"%URATIOCREDITKB", "2"}, {"%URATIOCREDITMB", "0"},
        {"%URATIOCREDITGB", "0"}, {"%URATIOCREDIT", "1536"}, {"%URATIO", "1/3"},
        {"%UQUOTACURRENTKB", "1.5"}, {"%UQUOTACURRENTMB", "0.00146484375"}, {"%UQUOTACURRENTGB", "1.43051147460938E-6"},
        {"%UQUOTAMAXKB", "1024"}, {"%UQUOTAMAXMB", "1"}, {"%UQUOTAMAXGB", "0.0009765625"}, {"%UQUOTAMAX", "1048576"},
        {"%UQUOTA", "1022.5"},
        {"%FUPALL", "10"}, {"%FDOWNALL", "20"}, {"%FTOTALL", "30"}, {"%FUP", "2"}, {"%FDOWN", "5"}, {"%FTOT", "7"},
        {"%BDOWNALL", "3147776.00"}, {"%KBDOWNALL", "3074.00"}, {"%MBDOWNALL", "3.00"}, {"%GBDOWNALL", "0.00"},
        {"%BUPALL", "1049600.00"}, {"%KBUPALL", "1025.00"}, {"%BUP", "1024.00"}, {"%KBUP", "1.00"},
        {"%MBUP", "0.00"}, {"%BDOWN", "2048.00"}, {"%KBDOWN", "2.00"}, {"%BTOT", "3072.00"}, {"%KBTOT", "3.00"},
        {"%TMIN", "3"}, {"%TSEC", "7"},
        {"%TIME_EX", "140709"}, {"%TIME_24H", "14:07:09"}, {"%TIME", "14:07:09"}, {"%SERVERTIME", "14:07:09"},
        {"%DATE_EX_YMD", "2024-03-05"}, {"%DATE_EX_MDY", "03-05-2024"}, {"%DATE_EX_DMY", "05-03-2024"},
        {"%DATE_EX", "03052024"}, {"%DATE", "03/05/24"}, {"%SERVERDATE", "03/05/24"},
        {"%LOGFILEOLD", "UNKNOWN"}, {"%LOGFILE", "/var/log/qf.log"},
        {"%PCPROC", "2xTest CPU 1000 Mhz"}, {"%PCRAM", "2048"}, {"%PCOSVER", "Linux 6.1 6.1.0-test"},
        {"%SERVERSECS", "4"}, {"%SERVERMINS", "3"}, {"%SERVERHOURS", "2"}, {"%SERVERDAYS", "1"},
        {"%SERVERTIMEUP", "01days 02:03:04"}, {"%SERVERTOTUPTIME", "01w01d01:01:01"},
        {"%SERVERKBUP", "1024.00"}, {"%SERVERMBUP", "1.00"}, {"%SERVERGBUP", "0.00"}, {"%SERVERKBDOWN", "2048.00"},
        {"%SERVERMBALL", "3.00"}, {"%SERVERSPEEDMB", "1.000"}, {"%SERVERSPEEDKB", "1024.000"},
        {"%SERVERSPEED", "1048576"},
        {"%SESSIONKBUP", "1000.00"}, {"%SESSIONMBUP", "0.98"}, {"%SESSIONKBDOWN", "3000.00"},
        {"%SESSIONKBALL", "4000.00"}, {"%SESSIONFILESUP", "3"}, {"%SESSIONFILESDOWN", "4"},
        {"%SESSIONFILESALL", "7"}, {"%SESSIONAVG", "0.04"}, {"%SESSIONKBTOTAL", "3072.00"},
        {"%SESSIONMBTOTAL", "3.00"},
        {"%FILENAME_8.3", f.file}, {"%FILENAME", "Report.Final.txt"}, {"%FILEDIR", pub}, {"%FILEEXT", ".TXT"},
        {"%FILENOEXT", "Report.Final"}, {"%FILEPATH", pub + "/"}, {"%FILEPATH_8.3", pub + "/"}, {"%FILESIZE", "1234"},
        {"%FILEFULLNAME", f.file}, {"%DIRFULLNAME", f.file}, {"%DIR_8.3", f.file},
        {"%DIRCREATED", "Report.Final.txt"}, {"%DIRTARGET", pub + "/"}, {"%DIRTARGET_8.3", pub + "/"},
        {"%DISK", platform::RealMountPointOf(pub)},
        {"%SITEWHO", "Online users : 1 clients\r\nID - Login Time - IP/Hostname - Action - Speed\r\n"
                     "alice - 03/05/24 14:00:00 - 10.0.0.7/host.example - Idle - 0.00 kbps"},
    });
    // Only the prefix is checked, since the version number is not fixed by the fixture.
    EXPECT_TRUE(f.X("%SERVERVERSION").starts_with("Quillfort FTP Server v"));
    EXPECT_EQ(f.X("%SERVERLOCALHOST"), platform::LocalHostName());
}

// Each switch turns one value into its off word, such as "N/A" or "UNLIMITED", instead of a
// number.
TEST(ServerVars, SwitchedOffFeaturesShowTheirWords) {
    Fixture f;
    f.settings.SetSystemMaxNumberOfUsers(25);
    f.session.FTweakTimeOutEnabled = false;
    f.session.FPrivateP2PRatioEnabled = false;
    f.session.FDiskQuotaEnabled = false;
    f.client.MaxSpeedEnabled = false;
    f.session.FStatsLastXferSpeed = 0;
    // 59 seconds of total uptime come back as "00w00d00:00:59", with every larger unit at zero.
    f.stats.UptimeData.OverallUptime = 59;
    ExpectValues(f, {{"%MAXUSERS", "25"}, {"%UTIMEOUT", "N/A"}, {"%URATIO", "N/A"}, {"%URATIOCREDITKB", "N/A"},
                     {"%UQUOTA", "N/A"}, {"%UQUOTAMAX", "N/A"}, {"%USPEEDLIMIT", "UNLIMITED"},
                     {"%UFILESPEEDKB", "0"}, {"%UFILESPEED", "0"}, {"%SERVERTOTUPTIME", "00w00d00:00:59"}});
}

TEST(ServerVars, WithoutAConnection) {
    Fixture f;
    f.ctx.Client = nullptr;
    ExpectValues(f, {{"%CLIENTIP", "0.0.0.0"}, {"%LOCALIP", "0.0.0.0"}, {"%CLIENTNAME", "UNKNOWN"},
                     {"%CLIENTLOGIN", "UNKNOWN"}, {"%DFREEKB", "0.000"}, {"%FUP", "UNKNOWN"}, {"%BUPALL", "UNKNOWN"},
                     {"%TMIN", "UNKNOWN"}, {"%DISK", "UNKNOWN"}, {"%DFREE", "UNKNOWN"}, {"%UHOME", "UNKNOWN"},
                     {"%UINAME", ""}, {"%FILESIZE", "-1"}, {"%CLIENTIP_000", "000.000.000.000"},
                     {"%CALL", "12"}, {"%C24H", "9"}});
    // Nothing but a text: every source is missing.
    TQLFServerVarsContext none;
    // A default context has no sources at all: even the counters are UNKNOWN, and %TOPDAY becomes
    // empty, leaving just the ".".
    EXPECT_EQ(QFEngine_TagsVarsToStr(none, "%CALL %CNOW %MAXUSERS %TOPDAY."), "UNKNOWN UNKNOWN UNKNOWN .");
}

// Before login, the session's account name holds the peer address. %WELCOMEUNAME reads the Welcome
// file for that name, and %WELCOMEIP the one for the local address 192.168.1.10.
TEST(ServerVars, BeforeLoginTheAccountIsNotKnownYet) {
    Fixture f;
    f.client.Logged = false;
    f.session.FAccountName = "10.0.0.7";
    testfiles::Write(f.dir / "Welcome_10.0.0.7.txt", "hello 10.0.0.7");
    testfiles::Write(f.dir / "Welcome_192.168.1.10.txt", "this host");
    ExpectValues(f, {{"%CLIENTNAME", "UNKNOWN"}, {"%UID", "UNKNOWN"}, {"%CLIENTGROUP", "UNKNOWN"},
                     {"%UTIMEOUT", "N/A"}, {"%WELCOMEUNAME", "hello 10.0.0.7"}, {"%WELCOMEIP", "this host"},
                     {"%DISK", "N/A"}});
}

// Unknown names and a lone "%" stay as written, and names match in any letter case. The longest
// name wins over its prefixes, as in %CLIENTIP_000, %UQUOTAMAX and %FILEPATH_8.3. Text right after
// a name is kept, as the "X" after the second %CLIENTLOGIN shows.
TEST(ServerVars, ExpansionRules) {
    Fixture f;
    const std::string pub = f.home + "pub/";
    const std::pair<std::string, std::string> cases[] = {
        {"no variables here", "no variables here"},
        {"100% sure, %FOO and %", "100% sure, %FOO and %"},
        {"%clientip / %ClientIp", "10.0.0.7 / 10.0.0.7"},
        {"[%CLIENTIP_000]", "[010.000.000.007]"},
        {"%UQUOTAMAX|%UQUOTA", "1048576|1022.5"},
        {"%TIME_24H %TIME", "14:07:09 14:07:09"},
        {"%FILEPATH_8.3|%FILEPATH", pub + "|" + pub},
        {"%CLIENTLOGIN%CLIENTLOGINX", "alicealiceX"},
    };
    for (const auto& [text, result] : cases) EXPECT_EQ(f.X(text), result) << text;
}

TEST(ServerVars, ModelFileWithoutASession) {
    Fixture f;
    f.ctx.Client = nullptr;
    // Every line end form; each line comes back expanded and ending in CR LF.
    EXPECT_EQ(QFEngine_TagsVarsToLines(f.ctx, "Up %SERVERKBUP KB\r\n\r\nfor %SERVERTIMEUP\nby %UNAME\r100% %CALL"),
              "Up 1024.00 KB\r\n\r\nfor 01days 02:03:04\r\nby UNKNOWN\r\n100% 12\r\n");
    // A value's own CR LF line ends are kept. The input's final "\n" ends the last line with CR LF
    // and adds no empty line.
    EXPECT_EQ(QFEngine_TagsVarsToLines(f.ctx, "%SITEWHO\n"),
              "Online users : 1 clients\r\nID - Login Time - IP/Hostname - Action - Speed\r\n"
              "alice - 03/05/24 14:00:00 - 10.0.0.7/host.example - Idle - 0.00 kbps\r\n");
    // An empty text stays empty rather than becoming a lone CR LF.
    EXPECT_EQ(QFEngine_TagsVarsToLines(f.ctx, ""), "");
}

// Line breaks inside a field value each become a space, so "\r\n" turns into two spaces.
TEST(ServerVars, ValuesCannotBreakAReplyLine) {
    Fixture f;
    f.acct.UserInf.Name = "Eve\r\n230 fake\nline";
    testfiles::Write(f.dir / "Welcome_192.168.1.10.txt", "first\nsecond\r\n");
    EXPECT_EQ(f.X("%UINAME"), "Eve  230 fake line");
    EXPECT_EQ(QFEngine_TagsVarsToStr(f.ctx, "Hi %UINAME", "230-"), "230-Hi Eve  230 fake line");
    // With a prefix, each line of the Welcome file ends in CR LF and the next line starts with the
    // prefix. The file's final line end therefore leaves a bare "230-" at the end.
    EXPECT_EQ(QFEngine_TagsVarsToStr(f.ctx, "%WELCOMEIP", "230-"), "230-first\r\n230-second\r\n230-");
    // Without a prefix the file's LF becomes CR LF, but the lines are kept.
    EXPECT_EQ(f.X("%WELCOMEIP"), "first\r\nsecond\r\n");
    EXPECT_EQ(QFEngine_TagsVarsToStr(f.ctx, "plain", "230-"), "230-plain");
}

// The topstat file is returned as it is. A missing one, such as the day file, gives an empty
// value.
TEST(ServerVars, FilesOfTheStorageDirectory) {
    Fixture f;
    testfiles::Write(f.dir / "qfftpserver-topstat-week.ini", "1. alice\r\n2. bob");
    // An account name that climbs out of the directory finds no Welcome file, and
    // Welcome_alice.txt no longer matches the session.
    f.session.FAccountName = "../escape";
    testfiles::Write(f.dir / "Welcome_alice.txt", "unused");
    ExpectValues(f, {{"%TOPWEEK", "1. alice\r\n2. bob"}, {"%TOPDAY", ""}, {"%WELCOMEUNAME", ""},
                     {"%WELCOMEIP", ""}});
}

// In escape mode, values with blanks are wrapped in quotes with inner quotes backslash-escaped; a
// value without blanks, like "alice", stays bare.
TEST(ServerVars, EscapeModeQuotesValuesWithBlanks) {
    Fixture f;
    f.client.FilePath = "/srv/My Files/say \"hi\".txt";
    TQLFServerVarsToStr v(f.ctx);
    EXPECT_EQ(v.Resolve("run %FILEPATH %FILENAME %CLIENTLOGIN", true),
              R"(run "/srv/My Files/" "say \"hi\".txt" alice)");
}

// A host in relative mode: the home folder is "/", and like the host's
// mapping the shown form has no trailing "/".
void ShowRelativeToHome(Fixture& f) {
    // root is home without its "/". Another client or a path outside home maps to "?", so a wrong
    // lookup shows in the results. For example, home + "pub/" maps to "/pub", and root itself maps
    // to "" and becomes "/".
    f.ctx.ShownPath = [&f](QFTP_TFtpCtrlSocket* c, const std::string& p) -> std::string {
        const std::string root = f.home.substr(0, f.home.size() - 1);
        if (c != &f.client || !p.starts_with(root)) return "?";
        std::string shown = p.substr(root.size());
        if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
        return shown.empty() ? "/" : shown;
    };
}

// Every path variable goes through the mapping, yet %FILESIZE still comes from the real file.
TEST(ServerVars, PathsAsTheClientSeesThem) {
    Fixture f;
    ShowRelativeToHome(f);
    const std::string shown = "/pub/Report.Final.txt";
    ExpectValues(f, {{"%UHOME", "/"}, {"%UCURRENTDIR", "/pub"}, {"%FILEFULLNAME", shown}, {"%DIRFULLNAME", shown},
                     {"%FILENAME_8.3", shown}, {"%DIR_8.3", shown}, {"%FILENAME", "Report.Final.txt"},
                     {"%FILEDIR", "/pub"}, {"%FILEPATH", "/pub/"}, {"%FILEPATH_8.3", "/pub/"},
                     {"%FILEEXT", ".TXT"}, {"%FILENOEXT", "Report.Final"}, {"%DIRTARGET", "/pub/"},
                     {"%FILESIZE", "1234"}});  // the size is still read from the real file
    // A folder keeps the trailing "/" that tells it from a file.
    f.client.FilePath = f.home + "new dir/";
    // For a folder path, %DIRCREATED is its last name, %DIRTARGET the mapped parent, and %FILENAME
    // is empty.
    ExpectValues(f, {{"%DIRCREATED", "new dir"}, {"%DIRTARGET", "/"}, {"%DIRFULLNAME", "/new dir/"},
                     {"%FILENAME", ""}});
    // No transfer yet: nothing to map.
    f.client.FilePath.clear();
    // An empty transfer path stays empty instead of mapping to "/".
    ExpectValues(f, {{"%FILEFULLNAME", ""}, {"%FILEPATH", ""}});
    f.session.FTweakFilesShowRelativePath = true;
    // With relative paths shown to the user, %DISK gives "N/A" instead of the mount point.
    ExpectValues(f, {{"%DISK", "N/A"}});
}

// Resolve with escaping on keeps the physical path for the file variables, while %UHOME still
// comes through the mapping as "/".
TEST(ServerVars, ProgramParametersKeepThePhysicalFileName) {
    Fixture f;
    ShowRelativeToHome(f);
    TQLFServerVarsToStr v(f.ctx);
    EXPECT_EQ(v.Resolve("%FILEFULLNAME %FILEPATH %UHOME", true),
              f.file + " " + f.home + "pub/ /");
}

TEST(ServerVars, FreeSpaceOfTheDrives) {
    Fixture f;
    const std::string mount = platform::RealMountPointOf(f.home + "pub");
    const std::string dfree = f.X("%DFREE");
    // Free space is a digit string, or "-1" when the directory has no known mount point.
    EXPECT_TRUE(mount.empty() ? dfree == "-1" : Digits(dfree)) << dfree;
    EXPECT_TRUE(ThreeDecimals(f.X("%DFREEKB")));
    // Each drive with free space has four names, its letter counted from C.
    TQLFStringList all = TQLFServerVarsToStr(f.ctx).ResolveAsStringList();
    for (const std::string& pair : all.Items) {
        const std::string name = pair.substr(0, pair.find('=')), value = pair.substr(name.size() + 1);
        // The generic %DFREEKB, %DFREEMB and %DFREEGB are skipped by name, because their seventh
        // character (K, M or G) also lies within C to Z.
        if (!name.starts_with("%DFREE") || name.size() < 7 || name[6] < 'C' || name[6] > 'Z' ||
            name == "%DFREEKB" || name == "%DFREEMB" || name == "%DFREEGB")
            continue;
        const std::string suffix = name.substr(7);
        if (suffix.empty()) {
            // A bare drive name holds a non-zero byte count; the suffixed forms hold three
            // decimals.
            EXPECT_TRUE(Digits(value) && value != "0") << pair;
        } else {
            EXPECT_TRUE((suffix == "KB" || suffix == "MB" || suffix == "GB") && ThreeDecimals(value)) << pair;
        }
    }
}

TEST(ServerVars, SiteWhoHidesSessionsBoundToAnotherAddress) {
    Fixture f;
    TQLFUserAcct other{nullptr};
    other.TweakHomeIP = "192.168.1.99";
    TQLFOnlineUser guest{false, false}, bound{false, false};
    guest.FConnectionIP = "10.0.0.8";
    guest.ConnectedDate = f.session.ConnectedDate;
    bound.PQLFUserAccount = &other;
    f.sessions.Add(&guest);
    f.sessions.Add(&bound);
    EXPECT_EQ(f.X("%SITEWHO"),
              "Online users : 3 clients\r\nID - Login Time - IP/Hostname - Action - Speed\r\n"
              "alice - 03/05/24 14:00:00 - 10.0.0.7/host.example - Idle - 0.00 kbps\r\n"
              "Not logged in - 03/05/24 14:00:00 - 10.0.0.8 - Logging ... - 0.00 kbps");
    bound.PQLFUserAccount = nullptr;
}

// The list is ordered by name length, longest first. This matches the expansion rule that a longer
// name wins over its prefixes. Names of equal length keep the table's order.
TEST(ServerVars, VariableListLongestNamesFirst) {
    Fixture f;
    TQLFStringList list = TQLFServerVarsToStr(f.ctx).ResolveAsStringList();
    std::vector<std::string> names;
    for (const std::string& p : list.Items) names.push_back(p.substr(0, p.find('=')));
    EXPECT_EQ(names.front(), "%SESSIONFILESDOWN");
    for (size_t i = 1; i < names.size(); ++i) EXPECT_GE(names[i - 1].size(), names[i].size()) << names[i];
    auto at = [&](const char* n) { return size_t(std::find(names.begin(), names.end(), n) - names.begin()); };
    EXPECT_LT(at("%TOPDAY"), at("%TOPALL"));  // equal lengths keep the table's order
    // The password stays masked in the list too.
    EXPECT_NE(std::find(list.Items.begin(), list.Items.end(), "%CLIENTPASSWORD=*****"), list.Items.end());
    EXPECT_NE(std::find(list.Items.begin(), list.Items.end(), "%SITEWHO=" + f.X("%SITEWHO")), list.Items.end());
    // Every fixed name appears in the list, whatever its value.
    for (const std::string& n : TQLFServerVarsToStr::FixedNames()) EXPECT_NE(at(n.c_str()), names.size()) << n;
}

// The message files, sent over a real connection.
struct Connected : Fixture {
    testnet::Listener lst;
    // peer connects during construction, after lst exists because it is declared earlier; the
    // constructor body then accepts that connection.
    int peer = testnet::ConnectTo(lst.port);
    std::vector<std::string> sent;
    std::vector<std::pair<int, std::string>> logged;
    // The sender and the log callback only record their calls, so tests compare exact reply lines
    // and log entries.
    TQLFReplySender send = [this](const std::string& r) { sent.push_back(r); };
    TQLFMessageLog log = [this](int kind, const std::string& t) { logged.emplace_back(kind, t); };

    Connected() {
        // The client takes the accepted socket, so replies go over a live connection, and the peer
        // address is set again after Dup.
        client.Dup(lst.AcceptNonBlocking());
        client.FPeerAddr = "10.0.0.7";
    }
    // Closes the test's own end of the connection.
    ~Connected() { close(peer); }
};

// The MOTD name is looked up under the home directory. Each line is expanded, line ends are
// dropped, and it is sent with "230-"; an empty line becomes a bare "230-". Sending also resets
// the idle counter to 0.
TEST(ServerVars, LoginMessageFileLineByLine) {
    Connected f;
    testfiles::Write(f.home + "motd.txt", "Hello %CLIENTLOGIN\r\n\r\nBye %UID\n");
    f.session.FTweakShowMOTDEnabled = true;
    f.session.FTweakShowMOTDValue = "motd.txt";
    f.session.FStatsIdleSec = 9;
    QFEngine_SendMOTD(f.ctx, f.send, f.log);
    EXPECT_EQ(f.sent, (std::vector<std::string>{"230-Hello alice", "230-", "230-Bye [000042]"}));
    EXPECT_EQ(f.session.FStatsIdleSec, 0);

    f.sent.clear();
    f.session.FTweakShowMOTDValue = f.home + "motd.txt";  // a full path
    f.send = [&](const std::string& r) {
        f.sent.push_back(r);
        // The connection is closed inside the first reply, so no later line is sent and nothing is
        // logged.
        f.client.Close();  // the connection ends while the file is sent
    };
    QFEngine_SendMOTD(f.ctx, f.send, f.log);
    EXPECT_EQ(f.sent, (std::vector<std::string>{"230-Hello alice"}));
    EXPECT_TRUE(f.logged.empty());
}

TEST(ServerVars, MessageFilesThatAreMissingOrUnreadable) {
    Connected f;
    f.session.FTweakShowMOTDEnabled = f.session.FTweakShowCWDEnabled = true;
    f.session.FTweakShowMOTDValue = "missing.txt";
    // A missing file sends nothing and logs nothing.
    QFEngine_SendMOTD(f.ctx, f.send, f.log);
    EXPECT_TRUE(f.sent.empty());
    EXPECT_TRUE(f.logged.empty());

    // Pipes stand for files that cannot be read (and must not block the server).
    mkfifo((f.home + "motd.d").c_str(), 0600);
    // A pipe stands for a file that cannot be read. It must fail without blocking, and it logs one
    // entry with its full path.
    f.session.FTweakShowMOTDValue = "motd.d";
    QFEngine_SendMOTD(f.ctx, f.send, f.log);
    // The directory message is looked up in the current directory, home + "pub/".
    mkfifo((f.home + "pub/.message").c_str(), 0600);
    f.session.FTweakShowCWDValue = ".message";
    QFEngine_DoOnDirChange_SendMsg(f.ctx, f.send, f.log);
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(f.logged, (std::vector<std::pair<int, std::string>>{
                            {QLFLogAction_LOG_ROTATE_ERROR,
                             "Can not access/read the define MOTD text-file, file:[" + f.home + "motd.d]"},
                            {QLFLogAction_ERROR, "Unable to access/read the defined OnDirChange text-file, file:[" +
                                                     f.home + "pub/.message]"}}));
}

// The message is sent only while FTweakShowCWDEnabled is set. It is expanded and prefixed with
// "250-"; %UCURRENTDIR gives pub without a trailing "/".
TEST(ServerVars, DirectoryMessageFileOfTheNewDirectory) {
    Connected f;
    testfiles::Write(f.home + "pub/.message", "Welcome to %UCURRENTDIR");
    f.session.FTweakShowCWDValue = ".message";
    QFEngine_DoOnDirChange_SendMsg(f.ctx, f.send, f.log);
    EXPECT_TRUE(f.sent.empty());  // switched off
    f.session.FTweakShowCWDEnabled = true;
    QFEngine_DoOnDirChange_SendMsg(f.ctx, f.send, f.log);
    EXPECT_EQ(f.sent, (std::vector<std::string>{"250-Welcome to " + f.home + "pub"}));
}

}  // namespace
