/*
 * Checks the program that carries out those requests. QLFUACAdminParse turns an argument list into
 * a request, an exit code and an error text, and pure text builders produce answer lines, account
 * names, ports, unit files, autostart entries and firewall commands; these tests run anywhere.
 * QLFUACAdminMain runs a whole request and is tested only as root, with the unit folder redirected
 * to a temporary directory. Those tests check that refusals leave neither an answer nor a unit
 * behind, and that an answer replaces the output file.
 */
#include "service/QLFUACAdmin.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.h"
#include "platform/text.h"
#include "service/QLFUACAdminActions.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;
using Args = std::vector<std::string>;

// An absolute output path that passes parsing; the parse tests never write to it.
const std::string kOut = "--output-file=/tmp/qf-answer";

TEST(UACAdminParse, ArgumentsDecideTheExitCode) {
    struct Case {
        Args args;
        int code;
    };
    // Output-file rules come first: absent or empty gives Missing, while relative, a folder, a
    // newline or a second copy gives Incorrect. Then exactly one action must be named: unknown
    // flags, a flag without dashes, two actions, a value on a valueless action, or a parameter the
    // action does not take give Incorrect, and no action at all gives Missing. A password on the
    // command line is Incorrect, so it can only come through the output file. Ports must be 1 to
    // 65535 in plain digits, and a range may be a single port but not run backwards.
    const Case cases[] = {
        // The output file comes first: without a sound one nothing is answered.
        {{"--service-command=is-installed"}, qlfuacExitParamMissing},
        {{"--service-command=is-installed", "--output-file="}, qlfuacExitParamMissing},
        {{"--service-command=is-installed", "--output-file"}, qlfuacExitParamMissing},
        {{"--service-command=is-installed", "--output-file=answer.txt"}, qlfuacExitParamIncorrect},
        {{"--service-command=is-installed", "--output-file=/tmp/"}, qlfuacExitParamIncorrect},
        {{"--service-command=is-installed", "--output-file=/tmp/a\nb"}, qlfuacExitParamIncorrect},
        {{"--service-command=is-installed", kOut, "--output-file=/tmp/b"}, qlfuacExitParamIncorrect},
        {{"--foo", kOut}, qlfuacExitParamIncorrect},
        {{"service-uninstall", kOut}, qlfuacExitParamIncorrect},
        {{kOut}, qlfuacExitParamMissing},
        {{"--service-uninstall", "--service-command=start", kOut}, qlfuacExitParamIncorrect},
        {{"--service-uninstall=yes", kOut}, qlfuacExitParamIncorrect},
        {{"--service-command=restart", kOut}, qlfuacExitParamIncorrect},
        {{"--service-command=stop", "--port=21", kOut}, qlfuacExitParamIncorrect},
        {{"--service-command=stop", kOut}, qlfuacExitYes},
        {{"--service-uninstall", kOut}, qlfuacExitYes},
        // Install and credentials.
        {{"--service-install", kOut}, qlfuacExitParamMissing},
        {{"--service-install", "--service-logon-type=admin", kOut}, qlfuacExitParamIncorrect},
        {{"--service-install", "--service-logon-type=osuser", "--input-from-output-file", kOut},
         qlfuacExitParamMissing},
        {{"--service-install", "--service-logon-type=osuser", "--service-user=", kOut}, qlfuacExitParamMissing},
        {{"--service-install", "--service-logon-type=osuser", "--service-user=bob", "--service-pass=x", kOut},
         qlfuacExitParamIncorrect},
        {{"--service-install", "--service-logon-type=osuser", "--service-user=bo\tb", kOut}, qlfuacExitParamIncorrect},
        {{"--service-install", "--service-logon-type=osuser", "--service-user=bob", "--service-user=ann", kOut},
         qlfuacExitParamIncorrect},
        {{"--service-install", "--service-logon-type=localsystemaccount", "--service-user=bob", kOut},
         qlfuacExitParamIncorrect},
        {{"--service-install", "--service-logon-type=osuser", "--service-user=bob", "--input-from-output-file",
          "--service-domain=CORP", kOut},
         qlfuacExitYes},
        {{"--service-change-credentials", "--service-logon-type=localsystemaccount", kOut}, qlfuacExitYes},
        {{"--service-can-user-logon-as-service", kOut}, qlfuacExitParamMissing},
        {{"--service-user=bob", "--service-toggle-user-logon-as-service=MAYBE", kOut}, qlfuacExitParamIncorrect},
        {{"--service-user=bob", "--service-toggle-user-logon-as-service=off", kOut}, qlfuacExitYes},
        // Firewall rules: ports, then the program's path.
        {{"--windows-firewall", kOut}, qlfuacExitParamMissing},
        {{"--windows-firewall", "--add-rule=everything", kOut}, qlfuacExitParamIncorrect},
        {{"--windows-firewall", "--add-rule=control-port", kOut}, qlfuacExitPortsMissing},
        {{"--windows-firewall", "--add-rule=control-port", "--port=", kOut}, qlfuacExitPortsMissing},
        {{"--windows-firewall", "--add-rule=control-port", "--port=0", kOut}, qlfuacExitInvalidPorts},
        {{"--windows-firewall", "--add-rule=control-port", "--port=65536", kOut}, qlfuacExitInvalidPorts},
        {{"--windows-firewall", "--add-rule=control-port", "--port=12x", kOut}, qlfuacExitInvalidPorts},
        {{"--windows-firewall", "--add-rule=control-port", "--port=-21", kOut}, qlfuacExitInvalidPorts},
        {{"--windows-firewall", "--add-rule=control-port", "--port= 21", kOut}, qlfuacExitInvalidPorts},
        {{"--windows-firewall", "--add-rule=control-port", "--port=65535", kOut}, qlfuacExitYes},
        {{"--windows-firewall", "--add-rule=data-ports", "--port-start=30000", kOut}, qlfuacExitPortsMissing},
        {{"--windows-firewall", "--add-rule=data-ports", "--port-start=30100", "--port-end=30000", kOut},
         qlfuacExitInvalidPorts},
        {{"--windows-firewall", "--add-rule=data-ports", "--port-start=30000", "--port-end=30000", kOut},
         qlfuacExitYes},
        {{"--windows-firewall", "--add-rule=service", "--port=21", kOut}, qlfuacExitParamIncorrect},
        {{"--windows-firewall", "--add-rule=program", kOut}, qlfuacExitParamMissing},
        {{"--windows-firewall", "--add-rule=program", "--executable-path=bin/qfftpserver", kOut},
         qlfuacExitNoExecutable},
        {{"--windows-firewall", "--add-rule=program", "--executable-path=/opt/qf dir/qfftpserver", kOut},
         qlfuacExitYes},
        // The rest.
        {{"--gui-start-at-login=YES", kOut}, qlfuacExitParamIncorrect},
        {{"--gui-start-at-login=ON", kOut}, qlfuacExitYes},
        {{"--gdi-new-value=big", kOut}, qlfuacExitParamIncorrect},
        {{"--gdi-new-value=0", kOut}, qlfuacExitGDITooSmall},
        {{"--gdi-new-value=2048", kOut}, qlfuacExitYes},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const TQLFUACAdminParsed p = QLFUACAdminParse(c.args);
        EXPECT_EQ(p.code, c.code) << p.error;
        // An error text comes with every code except qlfuacExitYes, and only then.
        EXPECT_EQ(p.error.empty(), c.code == qlfuacExitYes) << p.error;
    }
}

TEST(UACAdminParse, RequestsAsTheCallerSendsThem) {
    // The parsed request keeps values without their flag names, and the output path without its
    // flag.
    TQLFUACAdminParsed p = QLFUACAdminParse({"--service-install", "--service-logon-type=osuser", "--service-user=bob",
                                             "--input-from-output-file", "--service-domain=CORP", kOut});
    ASSERT_EQ(p.code, qlfuacExitYes) << p.error;
    EXPECT_EQ(p.request.verb, TQLFUACAdminVerb::ServiceInstall);
    EXPECT_EQ(p.request.logon, TQLFUACAdminLogon::OSUser);
    EXPECT_EQ(p.request.user, "bob");
    EXPECT_EQ(p.request.domain, "CORP");
    EXPECT_TRUE(p.request.inputFromOutputFile);
    EXPECT_EQ(p.request.outputFile, "/tmp/qf-answer");
    // Installing changes the system, so it needs root.
    EXPECT_TRUE(QLFUACAdminNeedsRoot(p.request));

    p = QLFUACAdminParse(
        {"--windows-firewall", "--add-rule=data-ports", "--port-start=30000", "--port-end=30100", kOut});
    EXPECT_EQ(p.request.rule, TQLFUACAdminRule::DataPorts);
    EXPECT_EQ(p.request.portStart, 30000);
    EXPECT_EQ(p.request.portEnd, 30100);

    // Reading and the autostart entry need no root; changes to the system do.
    const std::pair<Args, bool> root[] = {
        {{"--service-command=is-installed", kOut}, false},
        {{"--service-command=is-running", kOut}, false},
        {{"--service-command=start", kOut}, true},
        {{"--service-uninstall", kOut}, true},
        {{"--gui-start-at-login=ON", kOut}, false},
        {{"--service-can-user-logon-as-service", "--service-user=a", kOut}, false},
        {{"--windows-firewall", "--add-rule=service", kOut}, true},
    };
    for (const auto& [args, needs] : root)
        EXPECT_EQ(QLFUACAdminNeedsRoot(QLFUACAdminParse(args).request), needs) << args[0];
}

TEST(UACAdminParse, ErrorsNeverShowValues) {
    // An unknown flag, a password given as an argument, and a value on a valueless flag are all
    // Incorrect, and none of the messages repeats the value that came with it.
    const Args cases[] = {
        {"--service-pass=s3cret", kOut},
        {"--what=s3cret", kOut},
        {"--service-uninstall=s3cret", kOut},
    };
    for (const Args& args : cases) {
        const TQLFUACAdminParsed p = QLFUACAdminParse(args);
        EXPECT_EQ(p.code, qlfuacExitParamIncorrect);
        EXPECT_EQ(p.error.find("s3cret"), std::string::npos) << p.error;
    }
}

TEST(UACAdminText, AnswerLinesAndAccountNames) {
    // An answer line is [0] for true or [1] for false, then the text on a single line: each \r and
    // \n becomes a space, so two\r\nlines gets two spaces.
    EXPECT_EQ(QLFUACAdminAnswerLine(true, "The service is installed"), "[0]The service is installed\n");
    EXPECT_EQ(QLFUACAdminAnswerLine(false, "two\r\nlines"), "[1]two  lines\n");
    EXPECT_EQ(QLFUACAdminAnswerLine(true, ""), "[0]\n");

    // The domain is added as user@domain unless it is empty, a dot, or the host name; FTPHOST
    // against ftphost shows that the host name is compared without regard to case.
    const std::tuple<const char*, const char*, const char*> names[] = {
        {"bob", "", "bob"}, {"bob", ".", "bob"}, {"bob", "FTPHOST", "bob"}, {"bob", "CORP", "bob@CORP"},
    };
    for (const auto& [user, domain, name] : names) EXPECT_EQ(QLFUACAdminAccountName(user, domain, "ftphost"), name);

    // Anything other than plain digits in 1 to 65535 gives 0: leading zeros are accepted, but a
    // sign or an inner space is not.
    const std::pair<const char*, int> ports[] = {{"21", 21},  {"65535", 65535}, {"00021", 21}, {"0", 0},
                                                 {"65536", 0}, {"", 0},          {"2 1", 0},    {"+21", 0}};
    for (const auto& [t, port] : ports) EXPECT_EQ(QLFUACAdminPort(t), port) << t;
}

// A template unit with a placeholder account; the builder replaces its ExecStart path and its
// User= line.
const char* const kTemplate =
    "[Unit]\n"
    "Description=Quillfort FTP Server\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart=/usr/local/bin/qfftpserver -service\n"
    "User=olduser\n"
    "ExecReload=/bin/kill -HUP $MAINPID\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST(UACAdminText, UnitForAnAccountAndForRoot) {
    const std::string header =
        "# Written by qfftpserver-uacadmin; --service-change-credentials rewrites User= and Group=.\n"
        "[Unit]\nDescription=Quillfort FTP Server\n\n[Service]\nType=notify\n";
    const std::string tail = "ExecReload=/bin/kill -HUP $MAINPID\n\n[Install]\nWantedBy=multi-user.target\n";
    // The built unit gains a header comment and the given path in ExecStart. A named account adds
    // User=, Group= and an ambient capability after ExecStart; for root, with an empty user and
    // group, these lines are left out, and the template's own User= is dropped in both cases.
    const std::string forBob = QLFUACAdminUnitText(kTemplate, "/opt/qf/bin/qfftpserver", "bob", "staff");
    EXPECT_EQ(forBob, header +
                          "ExecStart=/opt/qf/bin/qfftpserver -service\n"
                          "User=bob\nGroup=staff\n"
                          "# Not root from the start: binding a port below 1024 is the one right it keeps.\n"
                          "AmbientCapabilities=CAP_NET_BIND_SERVICE\n" +
                          tail);
    EXPECT_EQ(QLFUACAdminUnitUser(forBob), "bob");

    const std::string forRoot = QLFUACAdminUnitText(kTemplate, "/opt/qf/bin/qfftpserver", "", "");
    EXPECT_EQ(forRoot, header + "ExecStart=/opt/qf/bin/qfftpserver -service\n" + tail);
    EXPECT_EQ(QLFUACAdminUnitUser(forRoot), "");

    // Changing the account rewrites the installed unit in place, as often as asked.
    EXPECT_EQ(QLFUACAdminUnitText(forBob, "", "", ""), forRoot);
    // An empty path leaves ExecStart as it is while the account lines are added or removed, and
    // rebuilding a unit for the account it already has gives identical text, so no lines pile up.
    EXPECT_EQ(QLFUACAdminUnitText(forRoot, "", "bob", "staff"), forBob);
    EXPECT_EQ(QLFUACAdminUnitText(forBob, "", "bob", "staff"), forBob);

    // A User= outside [Service] is not the unit's account.
    EXPECT_EQ(QLFUACAdminUnitUser("[Unit]\nUser=x\n[Service]\nExecStart=/a\n"), "");
}

TEST(UACAdminText, UnitRefusesWhatCannotStandInIt) {
    // An empty result means a refusal: a relative path, a path with a newline, or a template
    // without ExecStart.
    EXPECT_EQ(QLFUACAdminUnitText(kTemplate, "qfftpserver", "", ""), "");
    EXPECT_EQ(QLFUACAdminUnitText(kTemplate, "/opt/q\nf/qfftpserver", "", ""), "");
    EXPECT_EQ(QLFUACAdminUnitText("[Service]\nType=notify\n", "/opt/qfftpserver", "", ""), "");
    EXPECT_FALSE(QLFUACAdminUnitNameOK(""));
    // A bad name in either the user or the group refuses the whole unit. Names may not be all
    // digits, start with a dash, or contain a space, % or :. A $ inside the name is refused, while
    // MACHINE$ shows that a final $ passes.
    for (const char* bad : {"1000", "-bob", "bob smith", "b%ob", "bo:b", "a$b"}) {
        EXPECT_FALSE(QLFUACAdminUnitNameOK(bad)) << bad;
        EXPECT_EQ(QLFUACAdminUnitText(kTemplate, "/opt/qfftpserver", bad, "staff"), "") << bad;
        EXPECT_EQ(QLFUACAdminUnitText(kTemplate, "/opt/qfftpserver", "bob", bad), "") << bad;
    }
    for (const char* good : {"bob", "ftp-user", "svc.ftp", "MACHINE$", "bob@corp", "u1000"})
        EXPECT_TRUE(QLFUACAdminUnitNameOK(good)) << good;

    // A path with a space is double-quoted, % and $ are doubled, and quotes and backslashes get a
    // backslash each; without a space, the path stays unquoted.
    const std::pair<const char*, const char*> words[] = {
        {"/usr/bin/qfftpserver", "/usr/bin/qfftpserver"},
        {"/opt/qf dir/qfftpserver", "\"/opt/qf dir/qfftpserver\""},
        {"/opt/100%/$HOME", "/opt/100%%/$$HOME"},
        {"/opt/a\"b\\c", "/opt/a\\\"b\\\\c"},
    };
    for (const auto& [path, word] : words) EXPECT_EQ(QLFUACAdminUnitWord(path), word);
}

TEST(UACAdminText, AutostartEntryAndWhereItGoes) {
    // The desktop entry quotes Exec when the path holds a space or a $. Inside the quotes a $ is
    // preceded by two backslashes and % is doubled; a path with a newline gives an empty entry.
    const std::pair<const char*, const char*> execs[] = {
        {"/usr/bin/qfftpserver", "Exec=/usr/bin/qfftpserver\n"},
        {"/opt/qf dir/qfftpserver", "Exec=\"/opt/qf dir/qfftpserver\"\n"},
        {"/opt/$x/100%/q", "Exec=\"/opt/\\\\$x/100%%/q\"\n"},
    };
    for (const auto& [path, exec] : execs) {
        const std::string entry = QLFUACAdminDesktopEntry(path);
        EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n")) << entry;
        EXPECT_NE(entry.find(exec), std::string::npos) << entry;
    }
    EXPECT_EQ(QLFUACAdminDesktopEntry("/opt/a\nb"), "");

    // The configuration folder is used only when it is absolute, with a trailing slash trimmed;
    // otherwise the entry goes under home's .config.
    const std::tuple<const char*, const char*, const char*> files[] = {
        {"/home/ann/.cfg", "/home/ann", "/home/ann/.cfg/autostart/qfftpserver.desktop"},
        {"/home/ann/.cfg/", "/home/ann", "/home/ann/.cfg/autostart/qfftpserver.desktop"},
        {"", "/home/ann", "/home/ann/.config/autostart/qfftpserver.desktop"},
        {"relative", "/home/ann", "/home/ann/.config/autostart/qfftpserver.desktop"},
    };
    for (const auto& [xdg, home, file] : files) EXPECT_EQ(QLFUACAdminAutostartFile(xdg, home), file);
}

TEST(UACAdminText, FirewallCommands) {
    using V = std::vector<std::vector<std::string>>;
    // For ufw, a single port is written as N/tcp and a range as start:end/tcp. For nft there are
    // three commands: the first adds the table and the last adds the rule with start-end and the
    // label in quotes.
    EXPECT_EQ(QLFUACAdminFirewallCommands("/usr/sbin/ufw", 21, 21, "Quillfort FTP Server (Control Port)"),
              (V{{"/usr/sbin/ufw", "allow", "21/tcp", "comment", "Quillfort FTP Server (Control Port)"}}));
    EXPECT_EQ(QLFUACAdminFirewallCommands("/usr/sbin/ufw", 30000, 30100, "L"),
              (V{{"/usr/sbin/ufw", "allow", "30000:30100/tcp", "comment", "L"}}));
    const V nft = QLFUACAdminFirewallCommands("/usr/sbin/nft", 30000, 30100, "L");
    ASSERT_EQ(nft.size(), 3u);
    EXPECT_EQ(nft[0], (std::vector<std::string>{"/usr/sbin/nft", "add", "table", "inet", "qfftpserver"}));
    EXPECT_EQ(nft[2], (std::vector<std::string>{"/usr/sbin/nft", "add", "rule", "inet", "qfftpserver", "input", "tcp",
                                                "dport", "30000-30100", "accept", "comment", "\"L\""}));

    const std::string listing =
        "table inet qfftpserver {\n"
        "\tchain input {\n"
        "\t\ttype filter hook input priority filter; policy accept;\n"
        "\t\ttcp dport 21 accept comment \"Quillfort FTP Server (Control Port)\"\n"
        "\t\ttcp dport 30000-30100 accept\n"
        "\t}\n"
        "}\n";
    // Only an exact dport text counts, whether or not the rule has a comment: 21 and 30000-30100
    // are found, while 2121, a lone 30000 and 2-21 are not, so a substring match is never enough.
    const std::tuple<int, int, bool> rules[] = {
        {21, 21, true}, {30000, 30100, true}, {2121, 2121, false}, {30000, 30000, false}, {2, 21, false},
    };
    for (const auto& [first, last, has] : rules) EXPECT_EQ(QLFUACAdminNftHasRule(listing, first, last), has) << first;
}

// The whole program on this machine, for what depends on it: accounts, files,
// the output file's folder, the password line. Root only: most requests need it.
class UACAdminRun : public ::testing::Test {
protected:
    TempDir d;
    std::string answer;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "these requests need root";
        setenv("QFFTPSERVER_UNIT_DIR", d.path.c_str(), 1);  // never the machine's own unit folder
        // The default output path; after each refusal it must still not exist.
        answer = d / "answer";
    }
    // Unset so that later tests in the same process do not inherit the redirected unit folder.
    void TearDown() override { unsetenv("QFFTPSERVER_UNIT_DIR"); }
};

TEST_F(UACAdminRun, RefusesWithoutWritingAnything) {
    const std::string out = "--output-file=" + d / "answer";
    testfiles::Write(d / "plain", "not the password line\n");
    struct Case {
        Args args;
        int code;
    };
    // Every case gets past parsing and fails when it is run: an unknown account, an absent
    // executable, an output folder that does not exist, an output file missing or lacking the
    // password line, or actions that fail on this machine.
    const Case cases[] = {
        {{"--service-install", "--service-logon-type=osuser", "--service-user=no-such-account-qf", out},
         qlfuacExitParamIncorrect},
        {{"--service-change-credentials", "--service-logon-type=osuser", "--service-user=no-such-account-qf", out},
         qlfuacExitParamIncorrect},
        {{"--windows-firewall", "--add-rule=program", "--executable-path=" + d / "absent", out},
         qlfuacExitNoExecutable},
        {{"--service-command=is-installed", "--output-file=" + d / "absent/answer"}, qlfuacExitParamIncorrect},
        {{"--service-install", "--service-logon-type=osuser", "--service-user=root", "--input-from-output-file", out},
         qlfuacExitParamMissing},
        {{"--service-install", "--service-logon-type=osuser", "--service-user=root", "--input-from-output-file",
          "--output-file=" + d / "plain"},
         qlfuacExitParamMissing},
        {{"--service-change-credentials", "--service-logon-type=localsystemaccount", out}, qlfuacExitActionFailed},
        {{"--service-command=start", out}, qlfuacExitActionFailed},
        {{"--gdi-new-value=2048", out}, qlfuacExitActionFailed},
        // The test program has no server beside it to put in a unit.
        {{"--service-install", "--service-logon-type=localsystemaccount", out}, qlfuacExitNoExecutable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(QLFUACAdminMain(c.args), c.code);
        EXPECT_FALSE(platform::FileExists(answer));
        EXPECT_FALSE(platform::FileExists(d / kQLFUACAdminUnitName));
    }
    // A file whose first line is not the password line is left exactly as it was.
    EXPECT_EQ(testfiles::Read(d / "plain"), "not the password line\n");
}

TEST_F(UACAdminRun, AnswersReplaceTheFile) {
    const std::string out = "--output-file=" + answer;
    // The caller's password line is replaced by the answer, never kept.
    testfiles::Write(answer, "--service-pass=s3cret\n");
    // The caller's password line is overwritten with the answer, and the file ends with mode 0600.
    // An unknown account gives NO with the reason in a [1] line, not an error code.
    EXPECT_EQ(QLFUACAdminMain({"--service-can-user-logon-as-service", "--service-user=root", out}), qlfuacExitYes);
    EXPECT_EQ(testfiles::Read(answer), "[0]The account root can run the service\n");
    struct stat st{};
    ASSERT_EQ(stat(answer.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(QLFUACAdminMain({"--service-user=no-such-account-qf", "--service-toggle-user-logon-as-service=ON", out}),
              qlfuacExitNo);
    EXPECT_EQ(testfiles::Read(answer), "[1]There is no account no-such-account-qf\n");

    // A link planted at the name is replaced, not written through.
    testfiles::Write(d / "victim", "keep\n");
    unlink(answer.c_str());
    // The regular file is removed first so the name can become a link; afterwards the name holds
    // the answer while the link's target keeps its content.
    ASSERT_EQ(symlink((d / "victim").c_str(), answer.c_str()), 0);
    EXPECT_EQ(QLFUACAdminMain({"--service-command=is-installed", out}), qlfuacExitNo);
    EXPECT_EQ(testfiles::Read(answer), "[1]The service is not installed\n");
    EXPECT_EQ(testfiles::Read(d / "victim"), "keep\n");
}

}  // namespace
