/*
 * Checks the requesting side of the elevation helper: for each action, TQLFUACRequestAction builds
 * the helper's arguments, writes a password to a private communication file instead of passing it
 * as an argument, launches the helper, and turns the helper's answer line and exit code into YES,
 * NO or ERROR, or raises EQLFUACError. The fixture replaces the helper with a recording shell
 * script. Each test prepares the answer and exit code with Answer, chooses the action with
 * Request, calls PerformRequestedAction, and then inspects what the script wrote down.
 */
#include "service/QLFTypesUAC.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/file_io.h"
#include "platform/process.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// getline drops each newline, and a trailing newline adds no empty entry, so the script's
// one-argument-per-line record gives exactly one entry per argument.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A stand-in helper: records its arguments, the communication file's first
// line and mode when asked to read it, answers with the content of "answer"
// (when present) and exits with the code in "code" (0 when absent).
class UAC : public ::testing::Test {
protected:
    TempDir d;
    TQLFUACRequestAction req;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the helper runs without elevation only for root";
        InstallHelper(TQLFUACRequestAction::kHelperName);
        // Pointing the request at the temporary folder makes it run the recording script; a
        // default-built request looks in the executable's folder instead, as the last test checks.
        req.SetHelperDir(d.path);
        // The default answer is success code [0] with the text OK, and exit code 0.
        Answer("[0]OK\n", 0);
    }
    void InstallHelper(const std::string& name) {
        const std::string dir = d.path;
        // Arguments are logged one per line, and the communication file's path is cut out of
        // --output-file= by shell prefix removal. Only with --input-from-output-file does the
        // script save the file's first line and octal mode, and it does so before the answer
        // overwrites the file.
        testfiles::Write(d / name,
                         "#!/bin/sh\n"
                         "printf '%s\\n' \"$@\" > '" + dir + "/args'\n"
                         "for a in \"$@\"; do case \"$a\" in\n"
                         "  --output-file=*) out=\"${a#--output-file=}\";;\n"
                         "  --input-from-output-file) input=1;;\n"
                         "esac; done\n"
                         "if [ -n \"$input\" ]; then head -n 1 \"$out\" > '" + dir + "/input'; "
                         "stat -c %a \"$out\" > '" + dir + "/mode'; fi\n"
                         "if [ -f '" + dir + "/answer' ]; then cat '" + dir + "/answer' > \"$out\"; fi\n"
                         "exit $(cat '" + dir + "/code')\n");
        // The script needs the execute bit to launch; the launch-failure test later drops it to
        // 0644.
        chmod((d / name).c_str(), 0755);
    }
    // Null content deletes the answer file, so the script leaves the communication file as the
    // request side made it, or absent. The code file is written every time because the script's
    // exit reads it unconditionally.
    void Answer(const char* content, int code) {
        if (content)
            testfiles::Write(d / "answer", content);
        else
            unlink((d / "answer").c_str());
        testfiles::Write(d / "code", std::to_string(code));
    }
    // The args record is deleted first, so if it is missing afterwards, no helper ran. Params are
    // cleared because req is reused across cases.
    void Request(TQLFUACRequestedActions action, const std::vector<std::string>& params) {
        unlink((d / "args").c_str());
        req.SetRequestedAction(action);
        req.Params().Clear();
        for (const std::string& p : params) req.Params().Add(p);
    }
    std::vector<std::string> Args() { return Lines(testfiles::Read(d / "args")); }
    // The communication file is the last argument, and cutting the --output-file= prefix leaves
    // its path; the result is empty when the script never ran.
    std::string CommFile() {
        std::vector<std::string> args = Args();
        return args.empty() ? "" : args.back().substr(std::string("--output-file=").size());
    }
};

TEST_F(UAC, ArgumentsOfEveryRequest) {
    struct Case {
        TQLFUACRequestedActions action;
        std::vector<std::string> params;
        std::string text;
        std::vector<std::string> argv;
    };
    // Params may come in any order, but the emitted order is fixed: given the end before the
    // start, the data-port rule still sends the start first. Parameter names match regardless of
    // case, an empty value such as a blank domain is left out, and a password becomes
    // --input-from-output-file. The text form double-quotes values and backslash-escapes inner
    // quotes; argv shows them unquoted.
    const Case cases[] = {
        {qlfuacServiceInstallLoginAsOSUSER,
         {"--service-user=bob", "--service-pass=s3cret", "--service-domain=CORP"},
         "--service-install --service-logon-type=osuser --service-user=\"bob\" --input-from-output-file "
         "--service-domain=\"CORP\"",
         {"--service-install", "--service-logon-type=osuser", "--service-user=bob", "--input-from-output-file",
          "--service-domain=CORP"}},
        {qlfuacServiceInstallLoginAsSYSTEM, {}, "--service-install --service-logon-type=localsystemaccount",
         {"--service-install", "--service-logon-type=localsystemaccount"}},
        {qlfuacServiceUninstall, {}, "--service-uninstall ", {"--service-uninstall"}},
        {qlfuacServiceIsInstalled, {}, " --service-command=is-installed", {"--service-command=is-installed"}},
        {qlfuacServiceIsRunning, {}, " --service-command=is-running", {"--service-command=is-running"}},
        {qlfuacServiceIsStopped, {}, " --service-command=is-stopped", {"--service-command=is-stopped"}},
        {qlfuacServiceChangeCredsAsOSUSER, {"--service-user=ann", "--service-pass=x"},
         "--service-change-credentials --service-logon-type=osuser --service-user=\"ann\" --input-from-output-file",
         {"--service-change-credentials", "--service-logon-type=osuser", "--service-user=ann",
          "--input-from-output-file"}},
        {qlfuacServiceChangeCredsAsSYSTEM, {},
         "--service-change-credentials --service-logon-type=localsystemaccount",
         {"--service-change-credentials", "--service-logon-type=localsystemaccount"}},
        {qlfuacServiceStart, {}, " --service-command=start", {"--service-command=start"}},
        {qlfuacServiceStop, {}, " --service-command=stop", {"--service-command=stop"}},
        {qlfuacServiceCanUserLogonAsService, {"--service-domain=my dom", "--SERVICE-USER=o\"neil"},
         "--service-can-user-logon-as-service --service-user=\"o\\\"neil\" --service-domain=\"my dom\"",
         {"--service-can-user-logon-as-service", "--service-user=o\"neil", "--service-domain=my dom"}},
        {qlfuacServiceToggleUserLogonAsServiceON, {"--service-user=bob"},
         " --service-user=\"bob\" --service-toggle-user-logon-as-service=ON",
         {"--service-user=bob", "--service-toggle-user-logon-as-service=ON"}},
        {qlfuacServiceToggleUserLogonAsServiceOFF, {"--service-domain=", "--service-user=bob"},
         " --service-user=\"bob\" --service-toggle-user-logon-as-service=OFF",
         {"--service-user=bob", "--service-toggle-user-logon-as-service=OFF"}},
        {qlfuacFirewallAddRuleProgram, {"--executable-path=/opt/qf dir/qfftpserver"},
         "--windows-firewall --add-rule=program --executable-path=\"/opt/qf dir/qfftpserver\"",
         {"--windows-firewall", "--add-rule=program", "--executable-path=/opt/qf dir/qfftpserver"}},
        {qlfuacFirewallAddRuleService, {}, "--windows-firewall --add-rule=service",
         {"--windows-firewall", "--add-rule=service"}},
        {qlfuacFirewallAddRuleControlPort, {"--port=21"}, "--windows-firewall --add-rule=control-port --port=\"21\"",
         {"--windows-firewall", "--add-rule=control-port", "--port=21"}},
        {qlfuacFirewallAddRuleDataPorts, {"--port-end=30100", "--port-start=30000"},
         "--windows-firewall --add-rule=data-ports --port-start=\"30000\" --port-end=\"30100\"",
         {"--windows-firewall", "--add-rule=data-ports", "--port-start=30000", "--port-end=30100"}},
        {qlfuacFirewallAddRuleRemoteDebug, {}, "--windows-firewall --add-rule=remote-debug",
         {"--windows-firewall", "--add-rule=remote-debug"}},
        {qlfuacGUIAutoStartAtLoginON, {}, " --gui-start-at-login=ON", {"--gui-start-at-login=ON"}},
        {qlfuacGUIAutoStartAtLoginOFF, {}, " --gui-start-at-login=OFF", {"--gui-start-at-login=OFF"}},
        {qlfuacGDINewValue, {"--gdi-new-value=2048"}, " --gdi-new-value=2048", {"--gdi-new-value=2048"}},
    };
    // One case per action, so adding an action without adding a case here fails to compile.
    static_assert(std::size(cases) == kQLFUACRequestedActionCount);
    // The communication file lives in the platform temp folder, with a ~ prefix and a .tmp suffix.
    const std::string commPrefix = "--output-file=" + platform::TempDirectory() + "/~";
    for (const Case& c : cases) {
        SCOPED_TRACE(TQLFUACRequestAction::Caption(c.action));
        Request(c.action, c.params);
        EXPECT_EQ(req.PerformRequestedAction(), qlfuacResultYES);
        EXPECT_EQ(req.ResultAsStr(), "OK");
        EXPECT_EQ(req.ArgumentText(), c.text);
        std::vector<std::string> args = Args();
        // There is one argument more than listed: the trailing --output-file, checked separately
        // because its name changes on every run.
        ASSERT_EQ(args.size(), c.argv.size() + 1);
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), c.argv);
        EXPECT_EQ(args.back().rfind(commPrefix, 0), 0u) << args.back();
        EXPECT_EQ(args.back().substr(args.back().size() - 4), ".tmp");
        EXPECT_FALSE(platform::FileExists(CommFile()));  // removed after the run
    }
}

// Each action lacks a required value, or has one that is empty: a password, a user, the end port,
// and so on. PerformRequestedAction still returns YES, but the absent args record shows that no
// helper was launched.
TEST_F(UAC, MissingRequiredValuesRunNothing) {
    struct Case {
        TQLFUACRequestedActions action;
        std::vector<std::string> params;
    };
    const Case cases[] = {
        {qlfuacServiceInstallLoginAsOSUSER, {"--service-user=bob"}},
        {qlfuacServiceChangeCredsAsOSUSER, {"--service-pass=x", "--service-user="}},
        {qlfuacServiceCanUserLogonAsService, {"--service-domain=CORP"}},
        {qlfuacServiceToggleUserLogonAsServiceON, {}},
        {qlfuacServiceToggleUserLogonAsServiceOFF, {}},
        {qlfuacFirewallAddRuleProgram, {}},
        {qlfuacFirewallAddRuleControlPort, {}},
        {qlfuacFirewallAddRuleDataPorts, {"--port-start=30000"}},
        {qlfuacGDINewValue, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TQLFUACRequestAction::Caption(c.action));
        Request(c.action, c.params);
        EXPECT_EQ(req.PerformRequestedAction(), qlfuacResultYES);
        EXPECT_FALSE(platform::FileExists(d / "args"));
    }
}

TEST_F(UAC, TheAnswerDecidesTheResult) {
    const std::string noOK = "UAC: The Communication-File did not contain an OK respons from the Elevated-Child-Process.\n";
    struct Case {
        const char* answer;
        int exitCode;
        TQLFUACRequestResults result;
        std::string resultStr;
        std::string errorMsg;
    };
    // The leading [n] decides the result: 0 gives YES, 1 gives NO, and any other number or no
    // bracket gives ERROR, with ErrorMsg holding noOK followed by the raw first line. Spaces
    // around the bracket, the digit and the text are trimmed, only the first line counts, and a
    // trailing \r is dropped. Exit code 1 does not override a [0] answer, and an empty answer with
    // exit code 1 reads as NO.
    const Case cases[] = {
        {"[0]Service is installed\n", 0, qlfuacResultYES, "Service is installed", ""},
        {"[1]Service is not installed\r\n", 0, qlfuacResultNO, "Service is not installed", ""},
        {"[0]OK\n", 1, qlfuacResultYES, "OK", ""},
        {" [ 0 ]  spaced  \nsecond line\n", 0, qlfuacResultYES, "spaced", ""},
        {"[0]", 0, qlfuacResultYES, "", ""},
        {"", 1, qlfuacResultNO, "", ""},
        {"no bracket\n", 0, qlfuacResultERROR, "no bracket", noOK + "no bracket"},
        {"[7]odd\n", 0, qlfuacResultERROR, "odd", noOK + "[7]odd"},
        {"[x]text", 0, qlfuacResultERROR, "text", noOK + "[x]text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        Answer(c.answer, c.exitCode);
        Request(qlfuacServiceIsInstalled, {});
        EXPECT_EQ(req.PerformRequestedAction(), c.result);
        EXPECT_EQ(req.ResultAsCode(), c.result);
        EXPECT_EQ(req.ResultAsStr(), c.resultStr);
        EXPECT_EQ(req.ErrorMsg(), c.errorMsg);
    }
}

TEST_F(UAC, ErrorExitCodesRaise) {
    // Exit codes 10 through 21 raise EQLFUACError with a fixed message even though the answer says
    // [0]OK. Any other code gives Unknown Error, with a name in the first brackets: empty for 42,
    // and the signal's name for 128+9. The code always follows in its own brackets.
    const std::pair<int, std::string> cases[] = {
        {10, "GENERAL EXCEPTION."},
        {11, "Admin Rights are REQUIRED!"},
        {12, "Required Parameter(s) Missing."},
        {13, "Required Parameter(s) Incorrect."},
        {14, "Internal Action Failed."},
        {15, "Invalid Port(s) specified."},
        {16, "Required Port(s) Missing."},
        {17, "Path to Executable does not exist."},
        {18, "New Value for GDI is too small."},
        {19, "No rights to access the Registry."},
        {20, "Invalid data found in registry value."},
        {21, "General Error."},
        {42, "Unknown Error:[] [42]"},
        {128 + 9, "Unknown Error:[Killed] [137]"},
    };
    for (const auto& [code, text] : cases) {
        SCOPED_TRACE(code);
        Answer("[0]OK\n", code);
        Request(qlfuacServiceStart, {});
        const std::string expected = "UAC: " + text + " [" + std::to_string(code) + "]";
        // try and catch are used instead of EXPECT_THROW so the message can be compared;
        // ADD_FAILURE marks a call that returned normally.
        try {
            req.PerformRequestedAction();
            ADD_FAILURE() << "no exception";
        } catch (const EQLFUACError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_EQ(req.ResultAsCode(), qlfuacResultERROR);
        EXPECT_EQ(req.ErrorMsg(), expected);
    }
}

TEST_F(UAC, NoAnswerFileRaises) {
    // Without a secret nothing exists until the helper writes; with one, the
    // file still holding our input line is no answer either.
    Answer(nullptr, 0);
    // The error text ends with the communication file's path and, in the password case, must not
    // contain the password; in both cases the file is deleted afterwards.
    const std::pair<TQLFUACRequestedActions, std::vector<std::string>> cases[] = {
        {qlfuacServiceIsInstalled, {}},
        {qlfuacServiceInstallLoginAsOSUSER, {"--service-user=bob", "--service-pass=s3cret"}},
    };
    for (const auto& [action, params] : cases) {
        Request(action, params);
        try {
            req.PerformRequestedAction();
            ADD_FAILURE() << "no exception";
        } catch (const EQLFUACError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "UAC: The Communication-File was not created by the Elevated-Child-Process.\n" + CommFile());
        }
        EXPECT_EQ(req.ErrorMsg().find("s3cret"), std::string::npos);
        EXPECT_FALSE(platform::FileExists(CommFile()));
    }
}

TEST_F(UAC, ThePasswordTravelsOnlyInThePrivateFile) {
    // The password holds a quote, a space and a dollar sign, yet it appears neither in the
    // script's arguments nor in ArgumentText. It reaches the helper only as the communication
    // file's first line, exactly as given, and the saved mode shows that the file is 600 while the
    // helper reads it.
    const std::string pass = "pa\"ss word$1";
    Request(qlfuacServiceInstallLoginAsOSUSER, {"--service-user=bob", "--service-pass=" + pass});
    EXPECT_EQ(req.PerformRequestedAction(), qlfuacResultYES);
    EXPECT_EQ(testfiles::Read(d / "args").find("ss word"), std::string::npos);
    EXPECT_EQ(req.ArgumentText().find("ss word"), std::string::npos);
    EXPECT_EQ(testfiles::Read(d / "input"), "--service-pass=" + pass + "\n");
    EXPECT_EQ(testfiles::Read(d / "mode"), "600\n");
    EXPECT_FALSE(platform::FileExists(CommFile()));

    // A line break would cut the one line short: refused without a run.
    Request(qlfuacServiceChangeCredsAsOSUSER, {"--service-user=bob", "--service-pass=two\nlines"});
    // This request is rejected before any launch with the message for code 13, so the args record
    // never appears.
    EXPECT_THROW(req.PerformRequestedAction(), EQLFUACError);
    EXPECT_EQ(req.ErrorMsg(), "UAC: Required Parameter(s) Incorrect. [13]");
    EXPECT_FALSE(platform::FileExists(d / "args"));
}

TEST_F(UAC, FindsTheHelperOrReportsTheLaunchFailure) {
    // With the main name gone, the helper is found under the alternate name and run. Clearing its
    // execute bit, and then deleting it, each make the launch fail, each with its own code in the
    // brackets.
    unlink((d / TQLFUACRequestAction::kHelperName).c_str());
    InstallHelper(TQLFUACRequestAction::kHelperNameAlt);
    Request(qlfuacServiceStop, {});
    EXPECT_EQ(req.PerformRequestedAction(), qlfuacResultYES);
    EXPECT_EQ(Args().front(), "--service-command=stop");

    chmod((d / TQLFUACRequestAction::kHelperNameAlt).c_str(), 0644);
    // The inner catch checks the message, then rethrows so that EXPECT_THROW still confirms the
    // exception type.
    EXPECT_THROW(
        try { req.PerformRequestedAction(); } catch (const EQLFUACError& e) {
            EXPECT_EQ(std::string(e.what()), "UAC: Error in launching the UAC-Admin helper tool. Error-Code:[5]");
            throw;
        },
        EQLFUACError);

    unlink((d / TQLFUACRequestAction::kHelperNameAlt).c_str());
    EXPECT_THROW(
        try { req.PerformRequestedAction(); } catch (const EQLFUACError& e) {
            EXPECT_EQ(std::string(e.what()), "UAC: Error in launching the UAC-Admin helper tool. Error-Code:[2]");
            throw;
        },
        EQLFUACError);
}

TEST(TQLFUACRequestAction, CaptionsAndDefaults) {
    // Captions follow the order of the action enumeration; the paired ON/OFF actions share one
    // caption, as do the two running-state checks.
    const char* const captions[] = {
        "SERVICE: Install as OS-USER",        "SERVICE: Install as SYSTEM",
        "SERVICE: Uninstall",                 "SERVICE: Check Install",
        "SERVICE: Check Status",              "SERVICE: Check Status",
        "SERVICE: Logon as OS-USER",          "SERVICE: Logon as SYSTEM",
        "SERVICE: Start",                     "SERVICE: Stop",
        "SERVICE: Check LogonAsService",      "SERVICE: Toggle LogonAsService",
        "SERVICE: Toggle LogonAsService",     "FIREWALL: Add Rule for Program",
        "FIREWALL: Add Rule for Service",     "FIREWALL: Add Rule for Control-Port",
        "FIREWALL: Add Rule for Data-Ports",  "FIREWALL: Add Rule for Remote-Debug",
        "REGISTRY: AutoStart with Windows",   "REGISTRY: AutoStart with Windows",
        "REGISTRY: Tweak GDI Heapsize",
    };
    static_assert(std::size(captions) == kQLFUACRequestedActionCount);
    for (int i = 0; i < kQLFUACRequestedActionCount; ++i)
        EXPECT_STREQ(TQLFUACRequestAction::Caption(TQLFUACRequestedActions(i)), captions[i]);
    EXPECT_EQ(TQLFUACRequestAction().HelperDir(), platform::ExecutableDir());
}

}  // namespace
