// Finding accounts by name, unique ID and login through the lists' indexes,
// and keeping those indexes right as accounts come, go and change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsMerge.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "accounts/QLFTypesAuth.h"
#include "platform/text.h"
#include "test_settings.h"

namespace {

// Zero-pads the number to five digits; for example, ("User", 42) gives User00042.
std::string Numbered(const char* prefix, int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%05d", prefix, i);
    return buf;
}

// Outcome of one login attempt: the call's return value and the match details it fills.
struct Login {
    bool ok;
    TQLFLoginMatch match;
};

Login TryLogin(TQLFUserAcctList& users, const TQLFGroupAcctList& groups, TQLFSettings& settings,
               const std::string& user, const std::string& pass) {
    TQLFPasswordVerifier verifier;
    Login l;
    l.ok = LoginCheckUSER(users, groups, settings, "127.0.0.1", user, pass, verifier, l.match);
    return l;
}

// A users file of 20,000 accounts in 20 groups, written and read through the
// lists as the server does.
TEST(AccountIndexes, TwentyThousandAccountsInGroups) {
    // The files are written by lists inside a block, so those lists are gone before new ones
    // reload the files.
    testfiles::SettingsFixture fx;
    const std::string usersFile = fx.dir / "qfftpserver-users.ini", groupsFile = fx.dir / "qfftpserver-groups.ini";
    constexpr int kAccounts = 20000, kGroups = 20;
    std::vector<std::string> ids;
    {
        TQLFGroupAcctList groups(groupsFile);
        for (int g = 0; g < kGroups; ++g) {
            auto group = std::make_unique<TQLFGroupAcct>();
            group->GroupName = Numbered("Group", g);
            for (const char* area : {"pub", "incoming", "archive"})
                group->Directories.AddEntry({"/srv/ftp/" + group->GroupName + "/" + area + "/", {fRead, dList}});
            ASSERT_TRUE(groups.AddAcctToList(std::move(group)));
        }
        ASSERT_TRUE(groups.Save());
        TQLFUserAcctList users(false, usersFile);
        for (int i = 0; i < kAccounts; ++i) {
            auto a = std::make_unique<TQLFUserAcct>(&users);
            a->AccountName = Numbered("User", i);
            a->LoginNameValue = Numbered("login", i);
            a->LoginPasswdValue = Numbered("pw", i);
            a->GroupMemberEnabled = true;
            // Accounts name "group…" while the groups are "Group…", so membership matching must
            // ignore case for the group check below to pass.
            a->GroupMemberValue = Numbered("group", i % kGroups);
            a->Directories.AddEntry({"/srv/ftp/" + a->AccountName + "/", {fRead, fWrite, dList}});
            // A new account already carries a UniqueID, recorded here for lookups after reloading.
            ids.push_back(a->UniqueID);
            ASSERT_TRUE(users.AddAcctToList(std::move(a)));
        }
        ASSERT_TRUE(users.Save());
    }
    const std::string written = testfiles::Read(usersFile), writtenGroups = testfiles::Read(groupsFile);
    // The inode before and after Load shows whether Load replaced the file.
    struct stat before{}, after{};
    ASSERT_EQ(stat(usersFile.c_str(), &before), 0);

    TQLFGroupAcctList groups(groupsFile);
    TQLFUserAcctList users(false, usersFile);
    ASSERT_TRUE(groups.Load());
    ASSERT_TRUE(users.Load());
    ASSERT_EQ(users.Count(), kAccounts);
    ASSERT_EQ(groups.Count(), kGroups);
    ASSERT_EQ(stat(usersFile.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // every ID was there: nothing to write back
    EXPECT_EQ(testfiles::Read(usersFile), written);

    TQLFSettings& settings = *fx.s;
    // Checks that account i sits at index at, and that the upper-cased name, unique ID, login,
    // correct password and group all lead to it. A wrong password must fail.
    auto expectFound = [&](int i, int at) {
        SCOPED_TRACE("account " + std::to_string(i));
        TQLFUserAcct* a = users.GetAcctByIndex(at);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->AccountName, Numbered("User", i));
        TQLFUserAcct* found = nullptr;
        EXPECT_TRUE(users.GetAcctByAcctName(platform::text::ToUpper(a->AccountName), found));
        EXPECT_EQ(found, a);
        EXPECT_TRUE(users.GetAcctByUniqueID(ids[size_t(i)], found));
        EXPECT_EQ(found, a);
        int idx = -1;
        EXPECT_TRUE(users.IsAcctExistByUniqueID(ids[size_t(i)], idx));
        EXPECT_EQ(idx, at);
        EXPECT_EQ(QLFFindAccountForUser(users, Numbered("login", i)), a);
        const Login l = TryLogin(users, groups, settings, Numbered("login", i), Numbered("pw", i));
        EXPECT_TRUE(l.ok);
        EXPECT_EQ(l.match.Kind, cumtMATCHED);
        EXPECT_EQ(l.match.Account, a);
        EXPECT_EQ(l.match.Index, at);
        EXPECT_FALSE(TryLogin(users, groups, settings, Numbered("login", i), "wrong").ok);
        const TQLFGroupAcct* g = QLFFindMemberGroup(*a, groups);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->GroupName, Numbered("Group", i % kGroups));
    };
    // Samples every 1237th account plus the last, rather than all 20,000.
    for (int i = 0; i < kAccounts; i += 1237) expectFound(i, i);
    expectFound(kAccounts - 1, kAccounts - 1);

    // Saving unchanged lists must give byte-identical files.
    ASSERT_TRUE(users.Save());
    EXPECT_EQ(testfiles::Read(usersFile), written);
    ASSERT_TRUE(groups.Save());
    EXPECT_EQ(testfiles::Read(groupsFile), writtenGroups);

    // A newcomer sharing account 42's login: the first full match still wins
    // a login, a lookup of the name alone finds the later account.
    auto newcomer = std::make_unique<TQLFUserAcct>(&users);
    newcomer->AccountName = "Newcomer";
    newcomer->LoginNameValue = Numbered("login", 42);
    newcomer->LoginPasswdValue = "other";
    const std::string newcomerID = newcomer->UniqueID;
    ASSERT_TRUE(users.AddAcctToList(std::move(newcomer)));
    TQLFUserAcct* n = nullptr;
    ASSERT_TRUE(users.GetAcctByAcctName("NEWCOMER", n));
    // A newly added account goes to the end, at index kAccounts.
    EXPECT_EQ(users.IndexOfAcct(n), kAccounts);
    EXPECT_TRUE(users.GetAcctByUniqueID(newcomerID, n));
    // Each password selects its own account, though both share the login.
    EXPECT_EQ(TryLogin(users, groups, settings, Numbered("login", 42), "other").match.Account, n);
    EXPECT_EQ(TryLogin(users, groups, settings, Numbered("login", 42), Numbered("pw", 42)).match.Index, 42);
    EXPECT_EQ(QLFFindAccountForUser(users, Numbered("login", 42)), n);
    auto twin = std::make_unique<TQLFUserAcct>(&users);
    twin->AccountName = "user00007";
    // Rejected: the name matches User00007 apart from case.
    EXPECT_FALSE(users.AddAcctToList(std::move(twin)));
    auto sameID = std::make_unique<TQLFUserAcct>(&users);
    sameID->AccountName = "fresh";
    sameID->UniqueID = ids[7];
    // Rejected: the unique ID is already held by account 7.
    EXPECT_FALSE(users.AddAcctToList(std::move(sameID)));

    // Removal ignores case and drops the account from the name and ID indexes. Later accounts
    // shift down by one, so account i above 42 is now at i - 1.
    ASSERT_TRUE(users.RemoveAcctByAcctName("uSeR00042"));
    TQLFUserAcct* gone = nullptr;
    EXPECT_FALSE(users.GetAcctByAcctName("User00042", gone));
    EXPECT_FALSE(users.GetAcctByUniqueID(ids[42], gone));
    EXPECT_EQ(TryLogin(users, groups, settings, Numbered("login", 42), "other").match.Account, n);
    // The removed account's password no longer logs in.
    EXPECT_FALSE(TryLogin(users, groups, settings, Numbered("login", 42), Numbered("pw", 42)).ok);
    EXPECT_EQ(QLFFindAccountForUser(users, Numbered("login", 42)), n);
    // One removed and one added leaves the count at 20,000.
    EXPECT_EQ(users.Count(), kAccounts);
    for (int i : {0, 41}) expectFound(i, i);
    for (int i : {43, 10000, kAccounts - 1}) expectFound(i, i - 1);  // the later ones moved up

    // What a save writes is what the next load finds.
    ASSERT_TRUE(users.Save());
    const std::string changed = testfiles::Read(usersFile);
    TQLFUserAcctList again(false, usersFile);
    ASSERT_TRUE(again.Load());
    EXPECT_EQ(again.Count(), kAccounts);
    // Loading did not rewrite the file it read.
    EXPECT_EQ(testfiles::Read(usersFile), changed);
    EXPECT_FALSE(again.IsAcctExistByAcctName("user00042"));
    EXPECT_TRUE(again.GetAcctByUniqueID(newcomerID, n));
    EXPECT_EQ(n->AccountName, "Newcomer");
    // Newcomer is now last, at kAccounts - 1 after one removal.
    EXPECT_EQ(again.IndexOfAcct(n), kAccounts - 1);
}

// The match as a scan of every account in list order would make it.
TEST(AccountIndexes, LoginMatchKeepsTheListOrderRules) {
    // Seven accounts mixing required and free login and password, one of them a member of a group
    // with a password. Each case's comment gives the rule its expected kind and account show.
    testfiles::SettingsFixture fx;
    TQLFUserAcctList users;
    TQLFGroupAcctList groups;
    auto crew = std::make_unique<TQLFGroupAcct>();
    crew->GroupName = "crew";
    crew->LoginPasswdEnabled = true;
    crew->LoginPasswdValue = "grouppw";
    ASSERT_TRUE(groups.AddAcctToList(std::move(crew)));
    struct Acct {
        const char* name;
        bool needLogin;
        const char* login;
        bool needPass;
        const char* pass;
        const char* group;
    } accts[] = {
        {"anon", false, "anon", false, "", ""},        {"bob", true, "bob", true, "pw1", ""},
        {"bob2", true, "Bob", true, "pw2", ""},        {"pwonly", false, "pwonly", true, "secret", ""},
        {"guest", true, "guest", false, "", ""},       {"bob3", true, "bob", true, "pw3", ""},
        {"member", true, "crew1", false, "", "crew"},
    };
    for (const Acct& d : accts) {
        auto a = std::make_unique<TQLFUserAcct>(&users);
        a->AccountName = d.name;
        a->LoginNameEnabled = d.needLogin;
        a->LoginNameValue = d.login;
        a->LoginPasswdEnabled = d.needPass;
        a->LoginPasswdValue = d.pass;
        // Only a non-empty group name turns membership on.
        a->GroupMemberEnabled = *d.group != 0;
        a->GroupMemberValue = d.group;
        ASSERT_TRUE(users.AddAcctToList(std::move(a)));
    }
    struct Case {
        const char* user;
        const char* pass;
        bool ciLogin;
        TQLFCheckUserMatchType kind;
        const char* account;
    } cases[] = {
        {"bob", "pw1", false, cumtMATCHED, "bob"},
        {"bob", "pw3", false, cumtMATCHED, "bob3"},         // the first full match, past earlier partial ones
        {"BOB", "pw1", false, cumtANONYMOUS, "anon"},       // login names compare exactly
        {"BOB", "pw1", true, cumtMATCHED, "bob"},           // ... unless told otherwise
        {"bob", "pw2", true, cumtMATCHED, "bob2"},
        {"anyone", "secret", false, cumtPASSWDONLY, "pwonly"},  // the last partial match wins
        {"guest", "secret", false, cumtLOGINONLY, "guest"},
        {"GUEST", "x", true, cumtLOGINONLY, "guest"},
        {"crew1", "grouppw", false, cumtMATCHED, "member"},  // the group's password
        {"crew1", "wrong", false, cumtANONYMOUS, "anon"},
    };
    for (const Case& c : cases) {
        // Set for every case, because the fixture's settings object is shared by all cases.
        fx.s->SetOptionsCaseInsensitiveLogin(c.ciLogin);
        const Login l = TryLogin(users, groups, *fx.s, c.user, c.pass);
        const std::string what = std::string(c.user) + "/" + c.pass;
        ASSERT_TRUE(l.ok) << what;
        EXPECT_EQ(l.match.Kind, c.kind) << what;
        EXPECT_EQ(l.match.Account->AccountName, c.account) << what;
        // The reported index must agree with the list position in both directions.
        EXPECT_EQ(l.match.Index, users.IndexOfAcct(l.match.Account)) << what;
        EXPECT_EQ(users.GetAcctByIndex(l.match.Index), l.match.Account) << what;
    }
    struct ForUser {
        const char* user;
        const char* account;  // scanning from the last: the login name exactly, or no login and no password
    } forUser[] = {{"bob", "bob3"}, {"Bob", "bob2"}, {"BOB", "anon"}, {"pwonly", "pwonly"}, {"nobody", "anon"}};
    for (const ForUser& f : forUser) {
        const TQLFUserAcct* a = QLFFindAccountForUser(users, f.user);
        ASSERT_NE(a, nullptr) << f.user;
        EXPECT_EQ(a->AccountName, f.account) << f.user;
    }

    // With anon gone nothing is left to fall back on. The login fails with ErrorCode 1 and no
    // account, and an unknown name gives nullptr.
    ASSERT_TRUE(users.RemoveAcctByAcctName("anon"));
    fx.s->SetOptionsCaseInsensitiveLogin(false);
    const Login none = TryLogin(users, groups, *fx.s, "BOB", "pw1");
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.match.ErrorCode, 1);
    EXPECT_EQ(none.match.Account, nullptr);
    EXPECT_EQ(QLFFindAccountForUser(users, "nobody"), nullptr);
}

// Renames must keep an account in place and findable, a changed login must be refiled, and copies
// must keep indexes of their own.
TEST(AccountIndexes, RenamesIDsLoginsAndCopiesStayFound) {
    TQLFUserAcctList users;
    for (const char* name : {"ann", "ben", "cid"}) {
        auto a = std::make_unique<TQLFUserAcct>(&users);
        a->AccountName = name;
        a->LoginNameValue = name;
        ASSERT_TRUE(users.AddAcctToList(std::move(a)));
    }
    TQLFUserAcct* ben = users.GetAcctByIndex(1);
    const std::string benID = ben->UniqueID;

    struct Rename {
        const char* from;
        const char* to;
        bool ok;
    } renames[] = {
        {"BEN", "Benedict", true}, {"benedict", "BENEDICT", true},  // a change of case only
        {"benedict", "ann", false},  {"nobody", "x", false},       {"benedict", "", false},
        {"benedict", "bad\nname", false},
    };
    // Only the first two succeed, the second changing case alone. Renaming onto a taken name, from
    // a missing name, to an empty name or to one holding a line break fails, leaving the name
    // BENEDICT.
    for (const Rename& r : renames) EXPECT_EQ(users.RenameAcct(r.from, r.to), r.ok) << r.from << " -> " << r.to;
    TQLFUserAcct* found = nullptr;
    EXPECT_FALSE(users.GetAcctByAcctName("ben", found));
    ASSERT_TRUE(users.GetAcctByAcctName("benedict", found));
    EXPECT_EQ(found, ben);
    EXPECT_EQ(ben->AccountName, "BENEDICT");
    EXPECT_EQ(users.IndexOfAcct(ben), 1);  // keeps its place
    // The login name was not touched by renaming, so ben still finds the account.
    EXPECT_EQ(QLFFindAccountForUser(users, "ben"), ben);

    // MakeUniqueID refiles the account under its new ID without any RefileAcct call: the old ID is
    // gone and the new one resolves.
    ben->MakeUniqueID();
    EXPECT_FALSE(users.IsAcctExistByUniqueID(benID));
    ASSERT_TRUE(users.GetAcctByUniqueID(ben->UniqueID, found));
    EXPECT_EQ(found, ben);

    // A changed login, unlike a new ID, needs RefileAcct before lookups by login see it.
    ben->LoginNameValue = "benny";
    ASSERT_TRUE(users.RefileAcct(*ben));
    EXPECT_EQ(QLFFindAccountForUser(users, "benny"), ben);
    EXPECT_EQ(QLFFindAccountForUser(users, "ben"), nullptr);
    // With neither login nor password required, ben becomes the only candidate for any user name.
    ben->LoginNameEnabled = false;
    ben->LoginPasswdEnabled = false;
    ASSERT_TRUE(users.RefileAcct(*ben));
    EXPECT_EQ(users.GetLoginCandidates("anyone"), std::vector<TQLFUserAcct*>{ben});
    const std::string filedID = ben->UniqueID;
    // Refiling under an ID another account holds fails and keeps the old entry.
    ben->UniqueID = users.GetAcctByIndex(0)->UniqueID;  // another account's
    EXPECT_FALSE(users.RefileAcct(*ben));
    ASSERT_TRUE(users.GetAcctByUniqueID(filedID, found));
    EXPECT_EQ(found, ben);  // still filed as before
    ben->UniqueID = filedID;
    // Constructed with the list pointer but never added, so RefileAcct fails and the account has
    // no index.
    TQLFUserAcct outsider(&users);
    EXPECT_FALSE(users.RefileAcct(outsider));
    EXPECT_EQ(users.IndexOfAcct(&outsider), -1);
    outsider.MakeUniqueID();  // an account in no list files nothing
    EXPECT_FALSE(users.IsAcctExistByUniqueID(outsider.UniqueID));

    // A copy finds its own accounts, and changes to it leave the source's indexes alone.
    TQLFUserAcctList copy;
    // The copy's lookups return the copy's own objects. Renaming and removing in it leave the
    // source's indexes intact, and the source's objects are unknown to the copy.
    copy.MakeCopy(users);
    ASSERT_TRUE(copy.GetAcctByAcctName("CID", found));
    EXPECT_EQ(found, copy.GetAcctByIndex(2));
    EXPECT_EQ(copy.GetLoginCandidates("anyone"), std::vector<TQLFUserAcct*>{copy.GetAcctByIndex(1)});
    ASSERT_TRUE(copy.RenameAcct("cid", "cyd"));
    ASSERT_TRUE(copy.RemoveAcctByAcctName("ann"));
    EXPECT_TRUE(users.GetAcctByAcctName("cid", found));
    EXPECT_EQ(found, users.GetAcctByIndex(2));
    EXPECT_TRUE(users.IsAcctExistByAcctName("ann"));
    EXPECT_EQ(copy.IndexOfAcct(users.GetAcctByIndex(2)), -1);

    TQLFGroupAcctList groups;
    for (const char* name : {"crew", "staff"}) {
        auto g = std::make_unique<TQLFGroupAcct>();
        g->GroupName = name;
        ASSERT_TRUE(groups.AddAcctToList(std::move(g)));
    }
    // A group rename refuses a name another group holds in any case, and a name with a bracket. It
    // finds the old name without regard to case, and the new name keeps the case given.
    EXPECT_FALSE(groups.RenameAcct("crew", "STAFF"));
    EXPECT_FALSE(groups.RenameAcct("crew", "a[b"));
    EXPECT_TRUE(groups.RenameAcct("CREW", "Team"));
    TQLFGroupAcct* g = nullptr;
    EXPECT_FALSE(groups.GetAcctByAcctName("crew", g));
    ASSERT_TRUE(groups.GetAcctByAcctName("team", g));
    EXPECT_EQ(g, groups.GetAcctByIndex(0));
    EXPECT_EQ(g->GroupName, "Team");
    TQLFGroupAcctList groupCopy;
    // A copied group list's index points at its own objects.
    groupCopy.MakeCopy(groups);
    ASSERT_TRUE(groupCopy.GetAcctByAcctName("TEAM", g));
    EXPECT_EQ(g, groupCopy.GetAcctByIndex(0));
}

}  // namespace
