/*
 * Tests for the SITE subcommands WHO, CHAT, MSG and PSWD handled by TQLFHostSite. Each call goes
 * through the Site helper, which passes the session's client and user record to SiteCommand and
 * returns the reply text. CHAT deliveries show up in the fixture's answers, and MSG deliveries
 * show up through the OnSiteChatAddMsg callback. Permission flags live on the fixture's shared ann
 * and bob accounts and are set before each case builds its sessions.
 */
#include <gtest/gtest.h>

#include "app/QLFHostSite.h"
#include "host_fixture.h"

namespace {

using hosttest::HostFixture;
using hosttest::HostSession;

class HostSite : public ::testing::Test {
protected:
    HostFixture f;
    TQLFHostSite site{f.core};
    TQLFUserAcct& ann = f.AddUser("ann", {{"ann", "RWDAMLSK"}});
    TQLFUserAcct& bob = f.AddUser("bob", {{"bob", "RWDAMLSK"}});

    std::string Site(HostSession& s, const std::string& params) { return site.SiteCommand(&s.client, &s.user, params); }
};

// WHO lists every session between a 200- header with the client count and a closing 200 line. CHAT
// delivers the text to the named user as a 214 line and confirms it to the sender. Without the
// matching permission, each answers 501 as if the option did not exist, and nothing is delivered.
TEST_F(HostSite, WhoAndChatNeedTheAccountsPermission) {
    struct Case {
        bool who, chat;
    } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const Case& c : cases) {
        ann.AllowCMDSITEWHO = c.who;
        ann.AllowCMDSITECHAT = c.chat;
        // bob may always chat, so only ann's own flag decides the outcome.
        bob.AllowCMDSITECHAT = true;
        HostSession a(f, &ann, nullptr, "[000001]");
        HostSession b(f, &bob, nullptr, "[000002]");
        const std::string who = Site(a, "WHO");
        if (c.who) {
            EXPECT_TRUE(who.starts_with("200-SITE WHO Result : 2 Clients\r\n")) << who;
            EXPECT_NE(who.find("\r\n200-ann - "), std::string::npos) << who;
            EXPECT_NE(who.find("\r\n200-bob - "), std::string::npos) << who;
            EXPECT_TRUE(who.ends_with("\r\n200 End of SITE WHO")) << who;
        } else {
            EXPECT_EQ(who, "501 SITE option is not supported.");
        }
        // Cleared so that only the CHAT delivery is compared.
        f.answers.clear();
        EXPECT_EQ(Site(a, "CHAT bob hello there"),
                  c.chat ? "200 You sent message : \"hello there\" to bob" : "501 SITE option is not supported.");
        EXPECT_EQ(f.answers, c.chat ? std::vector<std::string>{"214 ann sent you : hello there"}
                                    : std::vector<std::string>{});
    }
}

// The recipient name matches regardless of case, so BOB finds bob, and the reply echoes the name
// as typed. A recipient without chat permission is reported exactly like an unknown or absent
// user. A missing name or text gives the parameters error.
TEST_F(HostSite, ChatReachesOnlyThoseWhoMayChat) {
    ann.AllowCMDSITECHAT = true;
    struct Case {
        const char* params;
        bool bobMayChat;
        const char* reply;
    } cases[] = {
        {"CHAT BOB hi", true, "200 You sent message : \"hi\" to BOB"},
        {"CHAT bob hi", false, "501 Message not sent : User \"bob\" not found/not connected."},
        {"CHAT carl hi", true, "501 Message not sent : User \"carl\" not found/not connected."},
        {"CHAT bob", true, "501 Incorrect or missing parameters."},
        {"CHAT", true, "501 Incorrect or missing parameters."},
    };
    for (const Case& c : cases) {
        bob.AllowCMDSITECHAT = c.bobMayChat;
        HostSession a(f, &ann, nullptr, "[000001]");
        HostSession b(f, &bob, nullptr, "[000002]");
        EXPECT_EQ(Site(a, c.params), c.reply) << c.params;
    }
}

// MSG with only blanks is refused and never reaches OnSiteChatAddMsg. Otherwise CR and LF each
// become a blank and the leading blank is kept, so "disk\r\n230 full" reaches the handler as "
// disk  230 full". The sender is the account name followed by an opening parenthesis.
TEST_F(HostSite, MessageToTheAdministratorIsOneLine) {
    HostSession a(f, &ann);
    std::string from, text;
    site.OnSiteChatAddMsg = [&](const std::string& fr, const std::string& t) { from = fr, text = t; };
    EXPECT_EQ(Site(a, "MSG   "), "501 Incorrect or missing parameters.");
    EXPECT_EQ(text, "");
    EXPECT_EQ(Site(a, "MSG disk\r\n230 full"), "200 Your message sent to Quillfort FTP Server administrator.");
    EXPECT_EQ(text, " disk  230 full");
    EXPECT_TRUE(from.starts_with("ann (")) << from;
}

// PSWD needs both AllowCmdSITEPASWD and a login password on the account; if either is missing the
// reply is 530. The current password must verify, or the reply is 431. A missing new password
// counts as too short and gives 432. Quoted arguments are unquoted. Each case resets the stored
// hash to "old", so no change carries over.
TEST_F(HostSite, PasswordChange) {
    struct Case {
        bool allowed, ownPassword;
        const char* params;
        const char* reply;
        bool changed;
    } cases[] = {
        {true, true, "PSWD old new", "230 Password has been changed for the ftp-account.", true},
        {true, true, "PSWD \"old\" \"new\"", "230 Password has been changed for the ftp-account.", true},
        {true, true, "PSWD wrong new", "431 Password was not changed. Current password does not match.", false},
        {false, true, "PSWD old new", "530 Password was not changed. The ftp-account does not have permission.",
         false},
        {true, false, "PSWD old new", "530 Password was not changed. The ftp-account does not have permission.",
         false},
        {true, true, "PSWD old",
         "432 Password was not changed. New password does not contain enough characters. (too short)", false},
    };
    for (const Case& c : cases) {
        ann.AllowCmdSITEPASWD = c.allowed;
        ann.LoginPasswdEnabled = c.ownPassword;
        ann.LoginPasswdValue = QLFPasswordHashNew("old");
        HostSession a(f, &ann);
        EXPECT_EQ(Site(a, c.params), c.reply) << c.params;
        // The settings option is passed to Verify. Checking both "new" and "old" shows the stored
        // value accepts exactly one of them.
        const bool md5 = f.Settings().OptionsEncryptAccountPasswds();
        EXPECT_EQ(f.core.Verifier.Verify(ann.LoginPasswdValue, "new", md5, false), c.changed) << c.params;
        EXPECT_EQ(f.core.Verifier.Verify(ann.LoginPasswdValue, "old", md5, false), !c.changed) << c.params;
    }
}

}  // namespace
