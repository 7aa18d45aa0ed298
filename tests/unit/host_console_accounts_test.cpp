#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/QLFHostConsoleAccounts.h"
#include "host_fixture.h"

namespace {

using hosttest::HostFixture;
using nlohmann::json;
using Kind = TQLFAccountKind;

// The console's account pages over a host core, driven as the routes drive them.
class HostConsoleAccounts : public ::testing::Test {
protected:
    HostFixture f;
    TQLFHostAccounts accounts{f.core};
    TQLFConsole console{f.loop, f.root + "console-auth.ini"};
    TQLFHostConsoleAccounts pages{f.core, accounts, console};

    TQLFAccountEdits& Users() { return pages.Edits("admin", Kind::User); }
    TQLFAccountEdits& Groups() { return pages.Edits("admin", Kind::Group); }

    static json Clean(Kind kind, const json& patch) {
        json clean;
        std::optional<std::string> pw;
        EXPECT_EQ(QLFConsoleCheckFields(kind, patch, &clean, &pw), "") << patch;
        return clean;
    }
    void Create(Kind kind, const std::string& name, const json& patch = json::object(),
                std::optional<std::string> pass = std::nullopt) {
        int status = 0;
        auto& edits = kind == Kind::User ? Users() : Groups();
        ASSERT_EQ(edits.Create(name, Clean(kind, patch), std::move(pass), &status), "") << name;
    }
    void Change(Kind kind, const std::string& name, const json& patch) {
        int status = 0;
        auto& edits = kind == Kind::User ? Users() : Groups();
        ASSERT_EQ(edits.Change(name, Clean(kind, patch), std::nullopt, &status), "") << name;
    }
    void Rename(Kind kind, const std::string& from, const std::string& to) {
        int status = 0;
        ASSERT_EQ((kind == Kind::User ? Users() : Groups()).Rename(from, to, &status), "") << from << " -> " << to;
    }
    void Delete(Kind kind, const std::string& name) {
        int status = 0;
        ASSERT_EQ((kind == Kind::User ? Users() : Groups()).Delete(name, &status), "") << name;
    }

    // The apply's answer; *cpuMs: the CPU time the calling thread (the loop) spent in it.
    json Apply(double* cpuMs = nullptr) {
        int status = 0;
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        json answer = pages.ApplyEdits("admin", &status);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        if (cpuMs) *cpuMs = double(b.tv_sec - a.tv_sec) * 1e3 + double(b.tv_nsec - a.tv_nsec) / 1e6;
        EXPECT_EQ(status, 200) << answer;
        return answer;
    }

    // Every account of a list as a whole-file save writes it, in list order.
    template <class List>
    static std::string Stored(const List& list) {
        TQLFINIFile out("");
        for (int i = 0; i < list.Count(); ++i) list.GetAcctByIndex(i)->Save(out);
        return out.SaveToText();
    }
    // Once written, the files load (without the membership step's corrections) as the lists are.
    void ExpectTheFilesLoadAsTheLists() {
        f.core.Writer->Flush();
        TQLFUserAcctList users(false, f.core.Users->FileName);
        TQLFGroupAcctList groups(f.core.Groups->FileName);
        std::vector<std::string> errors;
        EXPECT_TRUE(groups.Load(&errors));
        EXPECT_TRUE(users.Load(&errors));
        EXPECT_TRUE(errors.empty()) << errors.front();
        EXPECT_EQ(Stored(groups), Stored(*f.core.Groups));
        EXPECT_EQ(Stored(users), Stored(*f.core.Users));
    }
    // Nothing of it was a whole file's text built on the loop.
    void ExpectNoSnapshots() {
        EXPECT_EQ(f.core.Writer->Count(f.core.Users->FileName).snapshots, 0u);
        EXPECT_EQ(f.core.Writer->Count(f.core.Groups->FileName).snapshots, 0u);
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (int i = 0; i < f.core.Users->Count(); ++i) out.push_back(f.core.Users->GetAcctByIndex(i)->AccountName);
        return out;
    }
    TQLFUserAcct& Member(const std::string& name, const std::string& group, bool enabled = true) {
        TQLFUserAcct& a = f.AddUser(name, {{name, "RWL"}});
        a.GroupMemberEnabled = enabled;
        a.GroupMemberValue = group;
        return a;
    }
};

TEST_F(HostConsoleAccounts, AddsDeletesAndRenamesAreWrittenAsSectionsTheLoaderReadsAsTheLists) {
    f.AddGroup("crew", {{"crew", "RL"}});
    f.AddGroup("band", {{"band", "RL"}});
    f.AddGroup("old", {{"old", "RL"}});
    Member("ann", "crew");
    Member("bob", "band");
    Member("cy", "CREW", false);  // names the group, not a member: the name follows all the same
    Member("dan", "band");
    TQLFUserAcct& eve = f.AddUser("eve", {{"e1", "RWL"}, {"e2", "R"}, {"e3", "L"}});
    eve.slIPAccessDenyList.Add("-1.2.3.4");
    eve.Stat.Login = 7;
    Member("fay", "band");  // untouched members of groups renamed and deleted
    Member("ivy", "crew");
    ASSERT_TRUE(f.core.Users->Save());
    ASSERT_TRUE(f.core.Groups->Save());

    Delete(Kind::User, "bob");
    Rename(Kind::User, "ann", "swap");  // ann and dan swap names
    Rename(Kind::User, "dan", "ann");
    Rename(Kind::User, "swap", "dan");
    Rename(Kind::User, "cy", "Bob");  // the name of one deleted in the same apply
    Change(Kind::User, "eve",
           {{"folders", json::array({{{"dir", "/srv/e"}, {"rights", "R"}}})}, {"ipRules", json::array()}});
    Create(Kind::User, "gus",
           {{"folders", json::array({{{"dir", "/srv/g"}, {"rights", "RWL"}}})}, {"bannedFiles", json::array({"*.exe"})}},
           "$pbkdf2-sha256$1$00$00");
    Create(Kind::User, "hal", {{"groupEnabled", true}, {"group", "band"}});  // band goes in the same apply
    Rename(Kind::Group, "crew", "team");
    Delete(Kind::Group, "band");
    Create(Kind::Group, "new", {{"folders", json::array({{{"dir", "/srv/n"}, {"rights", "RL"}}})}});
    Change(Kind::Group, "old", {{"timeout", 60}});
    Apply();
    EXPECT_EQ(Names(), (std::vector<std::string>{"dan", "Bob", "ann", "eve", "fay", "ivy", "gus", "hal"}));
    ExpectTheFilesLoadAsTheLists();

    // Again on the files as written: a name deleted and made anew, a change of case alone.
    Delete(Kind::User, "gus");
    Create(Kind::User, "gus");
    Rename(Kind::User, "fay", "FAY");
    Rename(Kind::Group, "team", "crew");
    Apply();
    EXPECT_EQ(Names(), (std::vector<std::string>{"dan", "Bob", "ann", "eve", "FAY", "ivy", "hal", "gus"}));
    ExpectTheFilesLoadAsTheLists();
    ExpectNoSnapshots();
}

TEST_F(HostConsoleAccounts, AnApplyThatAddsDeletesAndRenamesAmongManyAccountsCostsTheLoopLittle) {
    // The same paths at a fifth of the size under the sanitizers, whose slowness is not the loop's.
    constexpr int kAccounts = QF_SANITIZED ? 20000 : 100000;
    auto name = [](int i) {
        char n[16];
        std::snprintf(n, sizeof n, "u%06d", i);
        return std::string(n);
    };
    for (int i = 0; i < kAccounts; ++i) f.AddUser(name(i), {{"/srv/ftp/" + name(i), "RWL"}});
    f.AddGroup("crew", {{"/srv/crew", "RL"}});
    for (const std::string& member : {name(10), name(kAccounts / 2)}) {
        TQLFUserAcct* a = nullptr;
        ASSERT_TRUE(f.core.Users->GetAcctByAcctName(member, a));
        a->GroupMemberEnabled = true;
        a->GroupMemberValue = "crew";
    }
    ASSERT_TRUE(f.core.Users->Save());
    ASSERT_TRUE(f.core.Groups->Save());

    // Edits spread over the whole list.
    for (int i = 0; i < 5; ++i) {
        const std::string n = std::to_string(i);
        const int at = i * (kAccounts / 5);
        Create(Kind::User, "new" + n, {{"folders", json::array({{{"dir", "/srv/new" + n}, {"rights", "RL"}}})}});
        Delete(Kind::User, name(at + 1));
        Rename(Kind::User, name(at + 2), "renamed" + n);
        Change(Kind::User, name(at + 3), {{"requireTLS", true}});
    }
    Rename(Kind::Group, "crew", "team");
    Create(Kind::Group, "band");
    double cpuMs = 0;
    EXPECT_EQ(Apply(&cpuMs)["applied"], 22);
    std::printf("[ measured ] an apply of 5 adds, 5 deletes, 5 renames, 5 changes and 2 group edits over %d "
                "accounts: %.1f ms of the loop's CPU\n",
                kAccounts, cpuMs);
    // The loop queued the changed accounts' sections and keys: a bound in accounts, not in time.
    ExpectNoSnapshots();
    const TQLFWriteBehind::Received users = f.core.Writer->Count(f.core.Users->FileName);
    EXPECT_GT(users.sections, 0u);
    EXPECT_LE(users.sections + users.keys, 22u * 100u);
    ExpectTheFilesLoadAsTheLists();
}

}  // namespace
