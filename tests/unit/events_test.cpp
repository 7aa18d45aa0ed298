/*
 * Tests for the event manager: the table of event types, the entry list built from settings,
 * saving and loading entries through the settings file, composing FTP reply text and running an
 * event's actions. Each TQLFEventMgrEntry is made from a type, which fills in its id, descriptions
 * and default reply from the table; the tests then set toggles and custom lines by hand. Reply
 * text and actions take a variable-expanding function, here FakeExpand, so the tests can check
 * expansion and how values holding line breaks are handled. TQLFEventMgrEntryList reads its
 * entries from a settings object and writes back only the entries marked pending.
 */
#include "events/QLFTypesEvents.h"

#include <gtest/gtest.h>

#include "config/QLFTypesSettings.h"
#include "test_settings.h"

namespace {

using testfiles::TempDir;

using Fixture = testfiles::SettingsFixture;

// Server variables of a pretend session.
std::string FakeExpand(const std::string& s) {
    // Each name is replaced everywhere, searching from the start after every replacement. The
    // %EVIL value holds CR LF and a second reply-like line, so tests can see how line breaks
    // inside a value are handled.
    std::string out = s;
    for (auto [name, value] : {std::pair{"%UNAME", "bob"}, {"%EMPTY", ""}, {"%EVIL", "x\r\n230 Login ok\ny"}}) {
        for (size_t p; (p = out.find(name)) != std::string::npos;) out.replace(p, std::string(name).size(), value);
    }
    return out;
}

// Builds a string list from literals, in order, for comparison with an entry's list fields.
TQLFStringList Lines(std::initializer_list<const char*> l) {
    TQLFStringList r;
    for (const char* s : l) r.Add(s);
    return r;
}

TEST(TQLFEventMgrType, TableRows) {
    struct Row {
        TQLFEventMgrType t;
        const char *id, *shortDesc, *fullDesc, *code, *text;
    };
    const Row rows[] = {
        {QLFEventMgrType_OnAccountSameIPConnect, "OnSameIPConnect", "Account: Logged Multiple Times",
         "When user can only log once on the server", "421",
         "The server has been set to refuse multiple connections from a single-IP. Please try again later."},
        {QLFEventMgrType_OnAccountQuit, "OnUserQuit", "Account: User Logged Off", "Say goodbye to the user", "221",
         "Goodbye."},
        {QLFEventMgrType_OnAccountShowWelcomeMsg, "OnWelcomeUser", "Account: Welcome Message",
         "When we say welcome to user", "220", ""},
        {QLFEventMgrType_OnAccountLoggedIn, "OnUserLoggedIn", "Account: User Successfully Logged In",
         "When user has successfully logged in", "", ""},
        {QLFEventMgrType_OnAutoTriggerEveryHour, "OnEveryHour", "Auto Trigger: Every Hour",
         "Automatically trigger every hour (1:00 pm, 2:00 pm, 3:00 pm, etc).", "", ""},
    };
    for (const Row& r : rows) {
        TQLFEventMgrEntry e(r.t);
        EXPECT_EQ(e.FEventIDStr, r.id);
        EXPECT_EQ(e.FEventDescShort, r.shortDesc);
        EXPECT_EQ(e.FEventDescFull, r.fullDesc);
        EXPECT_EQ(e.FFTPReplyCode, r.code);
        EXPECT_EQ(e.FFTPReplyStrDefault, r.text);
        // Entries whose reply code is empty start with action 1, and those with a code start with
        // 0.
        EXPECT_EQ(e.FActionToPerform, std::string(r.code).empty() ? 1 : 0) << r.id;
    }
    // The last type equals count-1, and row i of the info table describes type i, so the table can
    // be indexed by the enum value.
    EXPECT_EQ(QLFEventMgrType_OnAutoTriggerEveryHour, kQLFEventMgrTypeCount - 1);
    for (int i = 0; i < kQLFEventMgrTypeCount; ++i) EXPECT_EQ(QLFEventMgrTypeInfo(TQLFEventMgrType(i)).type, i);
}

TEST(TQLFEventMgrEntry, ConstructorClearsTheRest) {
    TQLFEventMgrEntry e(QLFEventMgrType_OnAccountDisabled);
    // A freshly built entry has every toggle off and is marked neither as set by the customer nor
    // as pending.
    EXPECT_FALSE(e.FSMTP_Toggle || e.FHTTPFormPOST_Toggle || e.FFTPReplyCustomToggle || e.FPlaySound_Toggle ||
                 e.FExecute_Toggle || e.FIsEventSetByCustomer || e.FPendingSave);
    EXPECT_EQ(e.FSMTP_Body.Count() + e.FFTPReplyCustomStringList.Count(), 0);
    // Comparing the concatenation of the two strings with "" checks that both are empty.
    EXPECT_EQ(e.FExecute_FilePath + e.FHTTPFormPOST_Auth_Password, "");
}

TEST(TQLFEventMgrEntryList, ConsoleOrderAndLookups) {
    Fixture f;
    TQLFEventMgrEntryList list(f.s.get());
    // Type values in the order the console lists them, one per index; this differs from enum
    // order.
    const int order[] = {13, 12, 10, 0, 3, 6, 5, 11, 27, 9, 7, 4, 8, 29, 30, 28,
                         21, 20, 17, 24, 18, 19, 22, 23, 14, 1, 26, 25, 2, 16, 15};
    ASSERT_EQ(list.GetCount(), kQLFEventMgrTypeCount);
    for (int i = 0; i < list.GetCount(); ++i) EXPECT_EQ(list.GetEntryByIdx(i)->FQLFEventMgrType, order[i]);
    // Indexes outside 0 to count-1 give nullptr rather than failing.
    EXPECT_EQ(list.GetEntryByIdx(-1), nullptr);
    EXPECT_EQ(list.GetEntryByIdx(31), nullptr);
    EXPECT_EQ(list.GetEntry(QLFEventMgrType_OnAccountQuit)->FEventIDStr, "OnUserQuit");
    TQLFEventMgrEntry* e = nullptr;
    // Event id lookup ignores case.
    EXPECT_TRUE(list.GetEntryByEventIDStr("onwelcomeUSER", e));
    EXPECT_EQ(e, list.GetEntry(QLFEventMgrType_OnAccountShowWelcomeMsg));
    EXPECT_FALSE(list.GetEntryByEventIDStr("OnNothing", e));
    // A failed lookup also resets the out pointer to nullptr.
    EXPECT_EQ(e, nullptr);
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);
}

TEST(TQLFEventMgrEntryList, SaveAndLoadRoundTrip) {
    Fixture f;
    {
        TQLFEventMgrEntryList list(f.s.get());
        TQLFEventMgrEntry& e = *list.GetEntry(QLFEventMgrType_OnAccountDisabled);
        e.FSMTP_Toggle = true;
        e.FSMTP_TO = "ops@example.org";
        e.FSMTP_CC = "cc@example.org";
        e.FSMTP_BCC = "bcc@example.org";
        e.FSMTP_Subject = "Disabled: %UNAME";
        e.FSMTP_Body = Lines({"first %UNAME", "second"});
        e.FHTTPFormPOST_Toggle = true;
        e.FHTTPFormPOST_URL = "https://example.org/hook";
        e.FHTTPFormPOST_Auth_IsRequired = true;
        e.FHTTPFormPOST_Auth_UserName = "poster";
        e.FHTTPFormPOST_Auth_Password = "s3cret-Pa55";
        e.FHTTPFormPOST_Auth_MethodType = 1;
        e.FFTPReplyCustomToggle = true;
        e.FFTPReplyCustomStringList = Lines({"Sorry %UNAME", "ask the admin"});
        e.FPlaySound_Toggle = true;
        e.FPlaySound_FilePath = "/snd/no.wav";
        e.FExecute_Toggle = true;
        e.FExecute_FilePath = "/usr/bin/notify";
        e.FExecute_FileParams = "-u %UNAME";
        e.FExecute_Mode = 3;
        // Only entries marked pending are written. The Quit entry changed below is not marked, so
        // its change never reaches the file.
        e.FPendingSave = true;
        list.GetEntry(QLFEventMgrType_OnAccountQuit)->FExecute_FilePath = "/not/saved";  // not pending
        EXPECT_TRUE(list.Save());
        // Save clears the pending mark of each entry it writes.
        EXPECT_FALSE(e.FPendingSave);
    }
    const std::string text = f.FileText();
    // Body lines get three-digit indexes starting at 000, custom reply lines get unpadded Line0
    // and Line1, and the custom-reply toggle is stored as ReplyMessage.
    for (const char* line : {"[OnAccountDisabled]", "SMTP_Enabled=1", "SMTP_Body000=first %UNAME",
                             "SMTP_Body001=second", "HTTP_Form_POST_Auth_MethodType=1", "ExecuteMode=3",
                             "ReplyMessage=1", "Line0=Sorry %UNAME", "Line1=ask the admin"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("[OnUserQuit]"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);  // the password is not kept in clear
    // The password is stored in a bracketed form beginning with 0x instead.
    EXPECT_NE(text.find("HTTP_Form_POST_Auth_Password=[0x"), std::string::npos);

    // A new settings object over the same file, so the values below come from disk and not from
    // memory.
    auto reread = f.Make();
    TQLFEventMgrEntryList list(reread.get());
    const TQLFEventMgrEntry& e = *list.GetEntry(QLFEventMgrType_OnAccountDisabled);
    EXPECT_TRUE(e.FSMTP_Toggle && e.FHTTPFormPOST_Toggle && e.FHTTPFormPOST_Auth_IsRequired &&
                e.FFTPReplyCustomToggle && e.FPlaySound_Toggle && e.FExecute_Toggle && e.FIsEventSetByCustomer);
    EXPECT_EQ(e.FSMTP_TO + e.FSMTP_CC + e.FSMTP_BCC, "ops@example.orgcc@example.orgbcc@example.org");
    EXPECT_EQ(e.FSMTP_Subject, "Disabled: %UNAME");
    EXPECT_EQ(e.FSMTP_Body.Items, Lines({"first %UNAME", "second"}).Items);
    EXPECT_EQ(e.FHTTPFormPOST_URL, "https://example.org/hook");
    EXPECT_EQ(e.FHTTPFormPOST_Auth_UserName, "poster");
    // The stored form of the password reads back as the original value.
    EXPECT_EQ(e.FHTTPFormPOST_Auth_Password, "s3cret-Pa55");
    EXPECT_EQ(e.FHTTPFormPOST_Auth_MethodType, 1);
    EXPECT_EQ(e.FFTPReplyCustomStringList.Items, Lines({"Sorry %UNAME", "ask the admin"}).Items);
    EXPECT_EQ(e.FPlaySound_FilePath, "/snd/no.wav");
    EXPECT_EQ(e.FExecute_FilePath, "/usr/bin/notify");
    EXPECT_EQ(e.FExecute_FileParams, "-u %UNAME");
    EXPECT_EQ(e.FExecute_Mode, 3);
    // The Quit change was never saved, so that entry keeps its defaults.
    EXPECT_EQ(list.GetEntry(QLFEventMgrType_OnAccountQuit)->FExecute_FilePath, "");
    EXPECT_EQ(list.GetEntry(QLFEventMgrType_OnAccountQuit)->FExecute_Mode, 0);  // no section: defaults
}

TEST(TQLFEventMgrEntryList, OlderFileIsReadAndBroughtUpToDate) {
    Fixture f;
    testfiles::Write(f.s->FileName(),
                     "[OnUserQuit]\r\nHTTP_Form_POST_Auth_Password=plainOld\r\nExecutePath=/bin/run %FILE -v\r\n"
                     "ExecuteParams= -q \r\n");
    auto s = f.Make();
    TQLFEventMgrEntryList list(s.get());
    const TQLFEventMgrEntry& e = *list.GetEntry(QLFEventMgrType_OnAccountQuit);
    EXPECT_EQ(e.FHTTPFormPOST_Auth_Password, "plainOld");
    EXPECT_EQ(e.FExecute_FilePath, "/bin/run");
    // On load the path is cut at its first blank. The rest, "%FILE -v", is appended to the trimmed
    // old parameters with %FILE renamed to %FILEFULLNAME, so " -q " becomes "-q %FILEFULLNAME -v".
    EXPECT_EQ(e.FExecute_FileParams, "-q %FILEFULLNAME -v");
    EXPECT_EQ(e.FExecute_Mode, -1);  // section present, key missing

    // Building the list already rewrote the file without any Save call: the password is no longer
    // in clear, and path and parameters are in the new split form.
    const std::string text = testfiles::Read(s->FileName());
    EXPECT_EQ(text.find("plainOld"), std::string::npos);
    EXPECT_NE(text.find("ExecutePath=/bin/run\r\n"), std::string::npos);
    EXPECT_NE(text.find("ExecuteParams=-q %FILEFULLNAME -v\r\n"), std::string::npos);
    auto later = f.Make();
    TQLFEventMgrEntryList again(later.get());
    // A later load reads the rewritten password form and still gets the old value.
    EXPECT_EQ(again.GetEntry(QLFEventMgrType_OnAccountQuit)->FHTTPFormPOST_Auth_Password, "plainOld");
}

TEST(QLFEventMgr_ReplyText, RepliesByEvent) {
    struct Case {
        TQLFEventMgrType t;
        bool bCustom;
        TQLFStringList lines;
        bool bHammerDoNotReply;
        std::optional<std::string> want;
    };
    // With custom off, the reply is the code, a space and the default text, and any custom lines
    // are ignored. With custom on, each line is expanded and prefixed by the code: a hyphen on
    // every line but the last, a space on the last, all joined by CR LF. No lines gives the bare
    // code. 452 and 550 use the hyphen even on the last line. Welcome puts the server name first.
    // LoggedIn, Disconnected and hammering told not to reply give no reply at all.
    const Case cases[] = {
        {QLFEventMgrType_OnAccountDisabled, false, {}, true, "530 User-Account has been disabled."},
        {QLFEventMgrType_OnAccountQuit, false, {}, true, "221 Goodbye."},
        {QLFEventMgrType_OnAccountDisabled, true, Lines({"a %UNAME", "b", "c"}), true, "530-a bob\r\n530-b\r\n530 c"},
        {QLFEventMgrType_OnAccountDisabled, true, Lines({"only"}), true, "530 only"},
        {QLFEventMgrType_OnAccountDisabled, true, {}, true, "530"},
        {QLFEventMgrType_OnAccountDisabled, true, Lines({"%EMPTY", "x"}), true, "530-\r\n530 x"},
        {QLFEventMgrType_OnAccountDisabled, false, Lines({"ignored"}), true, "530 User-Account has been disabled."},
        {QLFEventMgrType_OnAccountQuotaExceeded, false, {}, true,
         "452-Maximum disk-quota for user-account has been exceeded. Transfer Aborted."},
        {QLFEventMgrType_OnAccountQuotaExceeded, true, Lines({"a", "b"}), true, "452-a\r\n452-b"},
        {QLFEventMgrType_OnFileBanned, true, {}, true, "550-"},
        {QLFEventMgrType_OnAccountHammeringLogin, false, {}, true, std::nullopt},
        {QLFEventMgrType_OnAccountHammeringLogin, false, {}, false,
         "421 HAMMERING IS NOT ALLOWED. Please discontinued or your IP will be BANNED."},
        {QLFEventMgrType_OnAccountShowWelcomeMsg, false, {}, true, "220 My FTP"},
        {QLFEventMgrType_OnAccountShowWelcomeMsg, true, {}, true, "220 My FTP"},
        {QLFEventMgrType_OnAccountShowWelcomeMsg, true, Lines({"Hi %UNAME", "bye"}), true,
         "220-My FTP\r\n220-Hi bob\r\n220 bye"},
        {QLFEventMgrType_OnAccountLoggedIn, true, Lines({"x"}), true, std::nullopt},
        {QLFEventMgrType_OnAccountDisconnected, false, {}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        TQLFEventMgrEntry e(c.t);
        e.FFTPReplyCustomToggle = c.bCustom;
        e.FFTPReplyCustomStringList = c.lines;
        // Server name, and whether to stay silent towards hammering clients.
        TQLFEventReplyParams p{"My FTP", c.bHammerDoNotReply};
        // Streaming the id names the failing case.
        EXPECT_EQ(QLFEventMgr_ReplyText(e, p, FakeExpand), c.want) << e.FEventIDStr;
    }
}

TEST(QLFEventMgr_ReplyText, LineBreaksNeverAddReplyLines) {
    TQLFEventMgrEntry e(QLFEventMgrType_OnAccountDisabled);
    e.FFTPReplyCustomToggle = true;
    e.FFTPReplyCustomStringList = Lines({"raw\r\n230 Login ok", "%EVIL"});
    // CR and LF inside a line, whether typed in or produced by expansion, each become a space. The
    // text therefore yields exactly two reply lines with the expected prefixes.
    EXPECT_EQ(QLFEventMgr_ReplyText(e, {}, FakeExpand), "530-raw  230 Login ok\r\n530 x  230 Login ok y");

    TQLFEventMgrEntry w(QLFEventMgrType_OnAccountShowWelcomeMsg);
    // The server name is flattened the same way, so the welcome stays a single line.
    EXPECT_EQ(QLFEventMgr_ReplyText(w, {"Evil\r\n230 ok", true}, FakeExpand), "220 Evil  230 ok");
}

TEST(QLFEventMgr_Process, ActionsRunInOrderAndOnlyWhenOn) {
    TQLFEventMgrEntry e(QLFEventMgrType_OnAccountHammeringLogin);
    std::vector<std::string> done;
    TQLFEventMgrActions actions;
    // Makes an action callback that records its label after expansion by the variables it
    // receives; it captures the label by value and done by reference.
    auto record = [&](const char* what) {
        return [&done, what](const TQLFEventMgrEntry&, const TQLFEventVars& v) { done.push_back(v.Expand(what)); };
    };
    actions.OnPlaySound = record("sound");
    actions.OnSendMail = record("mail %UNAME");
    actions.OnHTTPFormPOST = record("post");
    actions.OnExecute = record("exec");
    auto send = [&](const std::string& r) { done.push_back(r); };

    e.FPlaySound_Toggle = e.FSMTP_Toggle = e.FHTTPFormPOST_Toggle = e.FExecute_Toggle = true;
    // The order is sound, the reply, then mail, POST and execute. The vars built from FakeExpand
    // reach each action, so mail shows bob.
    QLFEventMgr_Process(e, {"S", false}, {FakeExpand, nullptr, nullptr}, send, actions);
    EXPECT_EQ(done, (std::vector<std::string>{"sound",
                                              "421 HAMMERING IS NOT ALLOWED. Please discontinued or your IP will be "
                                              "BANNED.",
                                              "mail bob", "post", "exec"}));

    done.clear();  // no reply to hammerers, the other actions still run; toggles off skip
    e.FPlaySound_Toggle = e.FExecute_Toggle = false;
    // Do-not-reply suppresses only the reply.
    QLFEventMgr_Process(e, {"S", true}, {FakeExpand, nullptr, nullptr}, send, actions);
    EXPECT_EQ(done, (std::vector<std::string>{"mail bob", "post"}));

    // SendReply reports false when it has no client to send to.
    EXPECT_FALSE(QLFEventMgr_SendReply(e, {"S", false}, FakeExpand, nullptr));  // no client
}

TEST(QLFEventMgr_ReplyParams, ComeFromTheSettings) {
    Fixture f;
    f.s->SetSystemServerName("Quill Box");
    f.s->SetAdvancedAntiHammerDoNotReplyToHammerers(false);
    // The params are read from the server-name and anti-hammer settings.
    TQLFEventReplyParams p = QLFEventMgr_ReplyParams(*f.s);
    EXPECT_EQ(p.sServerName, "Quill Box");
    EXPECT_FALSE(p.bHammerDoNotReply);
}

}  // namespace
