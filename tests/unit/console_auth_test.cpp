// The console's administrators, tokens and sessions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "console/QLFConsoleAuth.h"
#include "platform/file_io.h"

namespace {

// The process id in the name keeps parallel test runs from sharing one file.
std::string TempFile(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(getpid()) + ".ini")).string();
}

TEST(TQLFConsoleAuth, PasswordsVerifyOnlyThemselvesAndStoredFormsAreChecked) {
    // The iteration count given appears in the stored prefix.
    const std::string h = TQLFConsoleAuth::HashPassword("right one", 1000);
    ASSERT_EQ(h.rfind("pbkdf2-sha256$1000$", 0), 0u) << h;
    EXPECT_TRUE(TQLFConsoleAuth::VerifyPassword(h, "right one"));
    EXPECT_NE(TQLFConsoleAuth::HashPassword("right one", 1000), h);  // salted
    // Refused forms: empty text, no scheme, another scheme, zero iterations, a count that is no
    // number with empty parts, and a valid hash cut short.
    for (const std::string& stored : {std::string(""), std::string("plain"), std::string("md5$1$a$b"),
                                      std::string("pbkdf2-sha256$0$AAAA$AAAA"), std::string("pbkdf2-sha256$x$$"),
                                      h.substr(0, h.size() - 4)})
        EXPECT_FALSE(TQLFConsoleAuth::VerifyPassword(stored, "right one")) << stored;
    // A password one character short must fail too.
    EXPECT_FALSE(TQLFConsoleAuth::VerifyPassword(h, "right on"));
    EXPECT_FALSE(TQLFConsoleAuth::VerifyPassword(h, ""));
}

TEST(TQLFConsoleAuth, NamesWithControlBytesOrFileSyntaxAreRefused) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {{"admin", true},           {"Jürgen", true},        {std::string("ad\0min", 6), false},
                 {"ad\x01min", false},      {"a\nb", false},         {"x=y", false},
                 {"[admin]", false},        {"a;b", false},          {" admin", false},
                 {"", false},               {std::string(65, 'a'), false}, {std::string(64, 'a'), true}};
    for (const Case& c : cases) EXPECT_EQ(TQLFConsoleAuth::ValidName(c.name), c.ok) << c.name;
}

TEST(TQLFConsoleAuth, AChangeByAnotherProcessIsSeenEvenWithinOneSecondAndOfTheSameSize) {
    // Removing the path first ensures a leftover file from an earlier run cannot supply admins.
    const std::string path = TempFile("qf-console-auth-");
    std::remove(path.c_str());
    // Two objects on one path play the running server and a separate writer.
    TQLFConsoleAuth running(path), sw(path);
    std::string err;
    // A missing file is no error; it means no administrators yet.
    ASSERT_TRUE(running.Refresh(&err)) << err;
    EXPECT_FALSE(running.HasAdmins());
    const std::string first = TQLFConsoleAuth::HashPassword("first password", 1000);
    ASSERT_TRUE(sw.SetStoredHash("admin", first, &err)) << err;
    ASSERT_TRUE(running.Refresh(&err));
    EXPECT_EQ(running.StoredHash("admin"), first);
    // Same length, same second: the file is replaced by a rename.
    const std::string second = TQLFConsoleAuth::HashPassword("other password", 1000);
    // The equal length, written within the same second, means Refresh cannot rely on size or
    // modification time alone to see the change.
    ASSERT_EQ(second.size(), first.size());
    ASSERT_TRUE(sw.SetStoredHash("admin", second, &err)) << err;
    ASSERT_TRUE(running.Refresh(&err));
    EXPECT_EQ(running.StoredHash("admin"), second);

    // A token is shown once and only its hash is kept.
    const std::string token = sw.NewToken("ci", &err);
    ASSERT_FALSE(token.empty()) << err;
    std::string text;
    ASSERT_TRUE(platform::ReadWholeFile(path, &text));
    // The token text must not appear anywhere in the file.
    EXPECT_EQ(text.find(token), std::string::npos);
    ASSERT_TRUE(running.Refresh(&err));
    EXPECT_TRUE(running.CheckToken(token));
    std::string other = token;
    // Changing only the last character checks that the whole token is compared.
    other.back() = other.back() == '0' ? '1' : '0';  // one character off, whichever it was
    EXPECT_FALSE(running.CheckToken(other));
    std::remove(path.c_str());
}

TEST(TQLFConsoleSessions, IdleSessionsExpireAndAPasswordChangeEndsAnAdministratorsSessions) {
    TQLFConsoleSessions s(1);  // one idle minute
    std::string a, b;
    const std::string csrf = s.Create("alice", &a, 0).csrf;
    s.Create("bob", &b, 0);
    // Times are in milliseconds, so the one idle minute is 60000. Alice at 59000 is within it, and
    // that use moves her idle start forward.
    ASSERT_NE(s.Find(a, 59000), nullptr);
    EXPECT_EQ(s.Find(a, 59000)->csrf, csrf);
    EXPECT_NE(s.Find(a, 118000), nullptr);  // each use restarts the idle time
    EXPECT_EQ(s.Find(b, 118000), nullptr);  // bob was idle too long
    // Neither an empty token nor one never issued finds a session.
    EXPECT_EQ(s.Find("", 0), nullptr);
    EXPECT_EQ(s.Find(std::string(64, '0'), 0), nullptr);
    s.RemoveAdmin("alice");
    // Alice's last use at 118000 is only 1 ms before, so only RemoveAdmin can have ended her
    // session.
    EXPECT_EQ(s.Find(a, 118001), nullptr);
}

}  // namespace
