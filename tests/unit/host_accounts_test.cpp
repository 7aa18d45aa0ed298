/*
 * Tests TQLFHostAccounts over a HostFixture core. Load reads the user and group files and reports
 * counts and errors, and group quota and ratio reach members through QLFMergeSessionSettings.
 * Adopt swaps in new lists, repoints the live sessions and carries the counters held in memory
 * across. Reload reads on a worker and hands the new lists to the loop. FinishReload waits for
 * that worker, then runs the loop until the core holds new lists.
 */
#include <gtest/gtest.h>

#include <memory>

#include "app/QLFHostAccounts.h"
#include "host_fixture.h"

namespace {

using hosttest::HostFixture;
using hosttest::HostSession;

class HostAccounts : public ::testing::Test {
protected:
    HostFixture f;
    TQLFHostAccounts accounts{f.core};

    // Writes to the file names of the lists the core holds now, which Load reads next.
    void WriteFiles(const std::string& users, const std::string& groups) {
        testfiles::Write(f.core.Users->FileName, users);
        testfiles::Write(f.core.Groups->FileName, groups);
    }
    std::string Section(const std::string& name, const std::string& keys = "") {
        // One account section with CRLF lines, a single folder under the fixture with full rights,
        // and any extra keys appended.
        return "[" + name + "]\r\nDir0=" + f.Dir(name) + "\r\nAttr0=RWDAMLSK\r\n" + keys;
    }
    TQLFUserAcct* User(const std::string& name) const {
        TQLFUserAcct* a = nullptr;
        // The lookup fills an out-parameter; a missing account gives null.
        return f.core.Users->GetAcctByAcctName(name, a) ? a : nullptr;
    }
    TQLFGroupAcct* Group(const std::string& name) const {
        TQLFGroupAcct* g = nullptr;
        return f.core.Groups->GetAcctByAcctName(name, g) ? g : nullptr;
    }
    // Runs what the reload's worker handed to the loop; it has ended, so this is all there is.
    void FinishReload(const TQLFUserAcctList* before) {
        accounts.WaitForReload();
        // Up to ten loop passes, stopping as soon as the core's user list differs from the one
        // before the reload.
        for (int i = 0; i < 10 && f.core.Users.get() == before; ++i) f.loop.RunOnce(0);
        // Fails when the handoff never reached the loop.
        ASSERT_NE(f.core.Users.get(), before);
    }
};

TEST_F(HostAccounts, LoadCountsAndReports) {
    struct Case {
        std::string users, groups;
        bool ok;
        std::string summary;
        const char* error;  // in the second line when there is one
    } cases[] = {
        {"", "", true, "accounts loaded: 0 user(s), 0 group(s)", nullptr},
        {Section("ann") + Section("bob", "EnableGroup=1\r\nGroupName=crew\r\n"), Section("crew"), true,
         "accounts loaded: 2 user(s), 1 group(s)", nullptr},
        {Section("ann") + "[broken]\r\nDir0=relative/dir\r\n", Section("crew") + Section("band"), false,
         "accounts loaded: 2 user(s), 2 group(s)", "[broken]"},
    };
    // The same accounts object loads every case, so each Load replaces what the previous one read.
    for (const Case& c : cases) {
        WriteFiles(c.users, c.groups);
        std::string summary;
        EXPECT_EQ(accounts.Load(&summary), c.ok) << c.summary;
        // The first line holds the counts; a second line exists only when there is an error.
        const size_t nl = summary.find('\n');
        EXPECT_EQ(summary.substr(0, nl), c.summary);
        EXPECT_EQ(nl != std::string::npos, c.error != nullptr) << summary;
        if (c.error) {
            EXPECT_NE(summary.find(c.error, nl), std::string::npos) << summary;
        }
    }
    // The lists stay where every part finds them, named after their files.
    EXPECT_EQ(f.core.Users->FileName, f.StorageDir() + "qfftpserver-users.ini");
    EXPECT_EQ(f.core.Groups->FileName, f.StorageDir() + "qfftpserver-groups.ini");
}

TEST_F(HostAccounts, MembersTakeTheGroupsQuotaAndRatio) {
    WriteFiles(Section("ann", "EnableGroup=1\r\nGroupName=crew\r\n") + Section("solo"),
               Section("crew", "QuotaEnabled=1\r\nQuotaMax=5000\r\nRatioEnabled=1\r\nRatioMethod=1\r\n"
                               "RatioUp=3\r\nRatioDown=2\r\nRatioCredit=4\r\n"));
    ASSERT_TRUE(accounts.Load());
    TQLFUserAcct* ann = User("ann");
    TQLFGroupAcct* crew = Group("crew");
    ASSERT_TRUE(ann && crew);
    // The group pointer supplies the quota and ratio values, since ann's own section sets none.
    const TQLFSessionSettings s = QLFMergeSessionSettings(*ann, crew);
    EXPECT_TRUE(s.DiskQuotaEnabled);
    EXPECT_EQ(s.DiskQuotaMax, 5000);  // not the account's own 0, which would refuse every upload
    EXPECT_TRUE(s.PrivateP2PRatioEnabled);
    EXPECT_EQ(s.PrivateP2PRatioCountMethod, 1);
    EXPECT_EQ(s.PrivateP2PRatioUploadValue, 3);
    EXPECT_EQ(s.PrivateP2PRatioDownloadValue, 2);
    EXPECT_EQ(s.PrivateP2PRatioCreditValue, 4);
}

TEST_F(HostAccounts, AdoptMovesSessionsOntoTheNewLists) {
    // Group and user folders are given with their rights strings.
    TQLFGroupAcct& crew = f.AddGroup("crew", {{"crew", "R----LS-"}});
    TQLFUserAcct& ann = f.AddUser("ann", {{"ann", "RWDAMLSK"}});
    ann.GroupMemberEnabled = true;
    ann.GroupMemberValue = "crew";
    TQLFUserAcct& bob = f.AddUser("bob", {{"bob", "RWDAMLSK"}});
    HostSession a1(f, &ann, &crew, "[000001]");
    HostSession a2(f, &ann, &crew, "[000002]");
    HostSession b(f, &bob, nullptr, "[000003]");
    // With a2 no longer counted, the new lists must show one connection for ann and one for crew.
    a2.user.DecrementCurrentConnByUserAndGroup();  // it is ending: counted no more
    // Counters that changed in memory since the files were read.
    ann.DiskQuotaUsage = 777;
    ann.PrivateP2PRatioCreditValue = 55;
    ann.Stat.FilesUp = 9;
    crew.Stat.KBDown = 12;

    // The files as read again: bob was deleted.
    auto users = std::make_unique<TQLFUserAcctList>(false, f.core.Users->FileName);
    auto groups = std::make_unique<TQLFGroupAcctList>(f.core.Groups->FileName);
    TQLFGroupAcct& crew2 = f.AddGroup("crew", {{"crew", "R----LS-"}}, groups.get());
    TQLFUserAcct& ann2 = f.AddUser("ann", {{"ann", "RWD-----"}}, users.get());
    ann2.GroupMemberEnabled = true;
    ann2.GroupMemberValue = "crew";
    // The freshly read value that the in-memory 777 has to replace.
    ann2.DiskQuotaUsage = 1;
    const TQLFUserAcctList* newUsers = users.get();
    // The empty third argument passes no touched accounts.
    accounts.Adopt(std::move(users), std::move(groups), {});

    EXPECT_EQ(f.core.Users.get(), newUsers);
    for (HostSession* s : {&a1, &a2}) {
        EXPECT_EQ(s->user.PQLFUserAccount, &ann2);
        EXPECT_EQ(s->user.PQLFGroupAccount, &crew2);
    }
    // Each counter comes from the old account, not the freshly read one.
    EXPECT_EQ(ann2.DiskQuotaUsage, 777);
    EXPECT_EQ(ann2.PrivateP2PRatioCreditValue, 55);
    EXPECT_EQ(ann2.Stat.FilesUp, 9);
    EXPECT_EQ(crew2.Stat.KBDown, 12);
    EXPECT_EQ(ann2.CurrentConnByUser, 1);
    EXPECT_EQ(crew2.CurrentUser, 1);
    // Rights are not the account's now: a session keeps the ones it logged in with.
    EXPECT_EQ(a1.user.Directories.Entries[0].GetAccessRightsAsStr(), "RWDAMLSK");
    // bob is missing from the new lists, so his session keeps no account or group.
    EXPECT_EQ(b.user.PQLFUserAccount, nullptr);
    EXPECT_EQ(b.user.PQLFGroupAccount, nullptr);
}

TEST_F(HostAccounts, ReloadCarriesCountersOfASessionThatEndedMeanwhile) {
    struct Case {
        bool noted;
        int64_t usage;
    } cases[] = {{true, 321}, {false, 5}};
    for (const Case& c : cases) {
        WriteFiles(Section("ann", "QuotaEnabled=1\r\nQuotaMax=1000\r\nQuotaCurrent=5\r\n"), "");
        ASSERT_TRUE(accounts.Load());
        // The new session counts a connection for ann, which its reset later removes.
        auto s = std::make_unique<HostSession>(f, User("ann"));
        User("ann")->DiskQuotaUsage = 321;  // not written yet
        std::string said;
        const TQLFUserAcctList* before = f.core.Users.get();
        ASSERT_TRUE(accounts.Reload(&said));
        EXPECT_EQ(said, "reloading the account files; the new counts go to the log");
        // Records the session's account while the reload runs, so its counters are carried even
        // though the session is gone by the handoff.
        if (c.noted) accounts.NoteAccountTouched(s->user);
        // The session ends between the start of the reload and the handoff.
        s.reset();
        FinishReload(before);
        ASSERT_NE(User("ann"), nullptr);
        EXPECT_EQ(User("ann")->DiskQuotaUsage, c.usage) << c.noted;
        // The ended session leaves no connection counted in either case.
        EXPECT_EQ(User("ann")->CurrentConnByUser, 0) << c.noted;
    }
}

TEST_F(HostAccounts, ReloadKeepsTheSessionsOnline) {
    WriteFiles(Section("ann") + Section("bob"), "");
    ASSERT_TRUE(accounts.Load());
    HostSession s(f, User("ann"));
    // bob's session is open when his account is deleted from the files.
    HostSession gone(f, User("bob"), nullptr, "[000002]");
    WriteFiles(Section("ann") + Section("carl"), "");  // bob deleted, carl added
    const TQLFUserAcctList* before = f.core.Users.get();
    ASSERT_TRUE(accounts.Reload());
    FinishReload(before);
    EXPECT_EQ(f.core.Users->Count(), 2);
    EXPECT_EQ(s.user.PQLFUserAccount, User("ann"));
    // The live session's connection moves to the new ann account.
    EXPECT_EQ(User("ann")->CurrentConnByUser, 1);
    EXPECT_EQ(gone.user.PQLFUserAccount, nullptr);
    EXPECT_NE(User("carl"), nullptr);
}

}  // namespace
