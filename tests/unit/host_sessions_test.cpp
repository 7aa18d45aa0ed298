/*
 * Tests for the session registry: how it accepts or refuses new control connections, finds
 * sessions by their bracketed id, gives or takes ratio credit, sends one-line messages, kicks, and
 * counts idle time on each tick. Each test builds a HostFixture and the TQLFHostAccounts and
 * TQLFHostSite objects that TQLFHostSessions is made from. Sessions are real sockets passed
 * through ClientConnect or HostSession helpers built on the fixture. Results are read back from
 * the session's user record, the account, the client socket state and the fixture's list of sent
 * answers.
 */
#include <gtest/gtest.h>

#include "app/QLFHostAccounts.h"
#include "app/QLFHostSessions.h"
#include "app/QLFHostSite.h"
#include "host_fixture.h"

namespace {

using hosttest::HostFixture;
using hosttest::HostSession;

class HostSessions : public ::testing::Test {
protected:
    HostFixture f;
    TQLFHostAccounts accounts{f.core};
    TQLFHostSite site{f.core};
    // Declared after accounts and site because it is built from references to both, and members
    // are built in declaration order.
    TQLFHostSessions sessions{f.core, accounts, site};
    TQLFUserAcct& ann = f.AddUser("ann", {{"home", "RWDAMLSK"}});
};

// Runs once with logins open and once with them closed. Either way ClientConnect creates a session
// and counts it online. Only the closed case sends the 421 reply and leaves the socket not
// connected.
TEST_F(HostSessions, ClosedServerRefusesConnections) {
    struct Case {
        bool open;
    } cases[] = {{true}, {false}};
    int ended = 0;
    // Counts OnSessionEnded across both cases. The final total of 2 shows that a refused
    // connection still raises the event when it disconnects.
    sessions.OnSessionEnded = [&] { ++ended; };
    for (const Case& c : cases) {
        f.core.LoginsOpen = c.open;
        // Cleared for each case so the 421 search sees only this connection's replies.
        f.answers.clear();
        QFTP_TFtpCtrlSocket client(f.loop);
        const int peer = hosttest::Connect(client);
        sessions.ClientConnect(&client);
        ASSERT_NE(QLFSessionOf(&client), nullptr) << c.open;
        EXPECT_EQ(f.core.Online.Count(), 1) << c.open;
        EXPECT_EQ(client.State() == QFTP_wsConnected, c.open) << c.open;
        bool told = false;
        for (const std::string& a : f.answers)
            told = told || a == "421 FTP-Server is closed, no more connections are allowed. Please try again later.";
        EXPECT_EQ(told, !c.open) << c.open;
        // Refused or not, the session ends with its connection.
        sessions.ClientDisconnect(&client);
        EXPECT_EQ(QLFSessionOf(&client), nullptr) << c.open;
        EXPECT_EQ(f.core.Online.Count(), 0) << c.open;
        // The peer end from hosttest::Connect is closed at the end of each case so no descriptor
        // outlives its iteration.
        close(peer);
    }
    EXPECT_EQ(ended, 2);
}

// Ids must match exactly: another number, no brackets, an empty id or a trailing blank all miss,
// and each operation then returns false. Ratios are turned on first, so a failed GiveCredit here
// comes from the lookup and not from the ratio check.
TEST_F(HostSessions, OperationsOnAnUnknownSessionFail) {
    HostSession s(f, &ann, nullptr, "[000007]");
    ann.PrivateP2PRatioEnabled = true;
    s.Login(ann);
    for (const char* id : {"[000008]", "000007", "", "[000007] "}) {
        EXPECT_EQ(sessions.Find(id), nullptr) << id;
        EXPECT_FALSE(sessions.Kick(id)) << id;
        EXPECT_FALSE(sessions.GiveCredit(id, 100)) << id;
        EXPECT_FALSE(sessions.SendMessage(id, "hello")) << id;
    }
    EXPECT_EQ(sessions.Find("[000007]"), &s.user);
    // None of the Kick calls on the wrong ids may have reached the real session's transfer.
    EXPECT_FALSE(s.client.AbortingTransfer());
    // A session whose connection is gone is no longer found.
    s.user.PFTPCtrlSocket = nullptr;
    EXPECT_EQ(sessions.Find("[000007]"), nullptr);
    s.user.PFTPCtrlSocket = &s.client;
}

// Per-session methods (bytes or files per session) change the session's credit, and the
// per-account method changes the account's. For example, 1000 plus 500 gives 1500 in whichever one
// the method picks. With ratios off, or the account pointer cleared, nothing changes and the call
// returns false.
TEST_F(HostSessions, GiveCreditOnlyWithRatios) {
    struct Case {
        bool ratio;
        uint8_t method;
        bool account;  // the session still has its account
        bool given;
        double sessionCredit, accountCredit;
    } cases[] = {
        {true, QLFRatio_BytesPerSession, true, true, 1500, 1000},
        {true, QLFRatio_FilesPerSession, true, true, 1500, 1000},
        {true, QLFRatio_BytesPerAccount, true, true, 1000, 1500},
        {false, QLFRatio_BytesPerSession, true, false, 1000, 1000},
        {true, QLFRatio_BytesPerSession, false, false, 1000, 1000},  // deleted by a reload
    };
    for (const Case& c : cases) {
        ann.PrivateP2PRatioEnabled = c.ratio;
        ann.PrivateP2PRatioCountMethod = c.method;
        ann.PrivateP2PRatioCreditValue = 1000;
        HostSession s(f, &ann);
        s.user.FPrivateP2PRatioCreditValue = 1000;
        // A cleared account pointer stands for an account removed by a reload.
        if (!c.account) s.user.PQLFUserAccount = nullptr;
        const std::string what = std::to_string(c.ratio) + " method " + std::to_string(c.method) + " account " +
                                 std::to_string(c.account);
        EXPECT_EQ(sessions.GiveCredit("[000001]", 500), c.given) << what;
        EXPECT_EQ(s.user.FPrivateP2PRatioCreditValue, c.sessionCredit) << what;
        EXPECT_EQ(ann.PrivateP2PRatioCreditValue, c.accountCredit) << what;
        // Restored because ann is shared by every case and the next session needs the account.
        s.user.PQLFUserAccount = &ann;
    }
}

// A negative amount takes credit away: 1000 - 400 leaves 600, and the call still reports success.
TEST_F(HostSessions, CreditCanBeTaken) {
    ann.PrivateP2PRatioEnabled = true;
    HostSession s(f, &ann);
    s.user.FPrivateP2PRatioCreditValue = 1000;
    EXPECT_TRUE(sessions.GiveCredit("[000001]", -400));
    EXPECT_EQ(s.user.FPrivateP2PRatioCreditValue, 600);
}

// Before ConnectControl there is no connected control socket, so SendMessage fails and sends
// nothing. Once connected, each CR and each LF becomes one blank. The text then goes out as a
// single 214 line, so the embedded "230 fake" cannot appear to the client as a reply line of its
// own.
TEST_F(HostSessions, MessageIsOneReplyLine) {
    HostSession s(f, &ann);
    EXPECT_FALSE(sessions.SendMessage("[000001]", "not connected"));
    EXPECT_TRUE(f.answers.empty());
    s.ConnectControl();
    EXPECT_TRUE(sessions.SendMessage("[000001]", "line one\r\n230 fake\nend"));
    ASSERT_EQ(f.answers.size(), 1u);
    EXPECT_EQ(f.answers[0], "214 line one  230 fake end");
}

// A kick aborts the session's transfer and drops its control connection.
TEST_F(HostSessions, KickEndsTheSessionsTransfer) {
    HostSession s(f, &ann);
    s.ConnectControl();
    EXPECT_TRUE(sessions.Kick("[000001]"));
    EXPECT_TRUE(s.client.AbortingTransfer());
    EXPECT_NE(s.client.State(), QFTP_wsConnected);
}

// Tick adds one second of idle time and closes a session whose count has gone past the limit. With
// a limit of 5, idle 4 becomes 5, which only reaches the limit, so the session stays open. Idle 5
// becomes 6 and the session is closed with a 421 answer. A disabled timeout, or a session with no
// connection, is left alone.
TEST_F(HostSessions, IdleTimeOut) {
    struct Case {
        bool enabled;
        int32_t limit, idleBefore;
        bool connected;
        bool closed;
        bool working = false;
    } cases[] = {
        {true, 5, 4, true, false},  // reaches the limit: not past it yet
        {true, 5, 5, true, true},
        {false, 5, 50, true, false},
        {true, 5, 50, false, false},  // nothing to close
        {true, 5, 50, true, false, true},  // a HASH is being computed: busy, not idle
    };
    for (const Case& c : cases) {
        ann.TweakTimeOutEnabled = c.enabled;
        ann.TweakTimeOutValue = c.limit;
        f.answers.clear();
        HostSession s(f, &ann);
        if (c.connected) s.ConnectControl();
        s.user.FStatsIdleSec = c.idleBefore;
        // A pending HashJob marks the session busy, so the tick resets its idle count to 0 instead
        // of adding one.
        if (c.working) s.client.HashJob = std::make_shared<QFTP_THashJob>();
        sessions.Tick();
        const std::string what = std::to_string(c.enabled) + " " + std::to_string(c.idleBefore) + " connected " +
                                 std::to_string(c.connected);
        EXPECT_EQ(s.user.FStatsIdleSec, c.working ? 0 : c.idleBefore + 1) << what;
        EXPECT_EQ(s.client.AbortingTransfer(), c.closed) << what;
        EXPECT_EQ(s.client.State() == QFTP_wsConnected, c.connected && !c.closed) << what;
        // The client is told why before the close.
        EXPECT_EQ(!f.answers.empty() && f.answers[0].starts_with("421"), c.closed) << what;
    }
}

// Tick counts sessions without an account too: b, not logged in, goes from 7 to 9 over two ticks,
// while a goes to 2.
TEST_F(HostSessions, TickCountsEverySession) {
    HostSession a(f, &ann, nullptr, "[000001]");
    HostSession b(f, nullptr, nullptr, "[000002]");  // not logged in yet
    b.user.FStatsIdleSec = 7;
    sessions.Tick();
    sessions.Tick();
    EXPECT_EQ(a.user.FStatsIdleSec, 2);
    EXPECT_EQ(b.user.FStatsIdleSec, 9);
}

}  // namespace
