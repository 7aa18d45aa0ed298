/*
 * Tests how group accounts are saved, loaded, named and copied, and how a member account is merged
 * with its group into one TQLFSessionSettings. The save tests render a group to INI text with
 * SectionText and compare whole sections before and after a round trip. They also check the exact
 * ordered key list against kAllGroupKeys. The merge tests use the Member fixture, whose account
 * names its group, and set fields on one side or both to see which side each merged field comes
 * from. The last tests cover QLFApplyGroupMembership, QLFFindMemberGroup and QLFGetLoginPassword
 * on the same kind of account and group pair.
 */
#include <gtest/gtest.h>

#include <functional>

#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsMerge.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// Every key a fully filled group section holds, in the order it is written. The round-trip test
// compares SectionKeys against this whole vector, so adding, removing or reordering a saved key
// means editing it here. Only index 0 of the numbered Dir, Attr, IP and BannedFile keys appears,
// because FillEveryField puts one entry in each of those lists.
const std::vector<std::string> kAllGroupKeys = {"Enabled",
                                                "EnablePass",
                                                "Pass",
                                                "Hide Hidden Files",
                                                "AllowNoop",
                                                "RelativePath",
                                                "TimeOutEnabled",
                                                "TimeOut",
                                                "By-Pass_MaxUser",
                                                "EnableMaxUsers",
                                                "MaxUsers",
                                                "EnableMaxConPerIP",
                                                "MaxConPerIp",
                                                "RatioEnabled",
                                                "RatioCredit",
                                                "RatioUp",
                                                "RatioDown",
                                                "RatioMethod",
                                                "QuotaEnabled",
                                                "QuotaMax",
                                                "QuotaCurrent",
                                                "MaxSpeedEnabled",
                                                "MaxSpeedRcv",
                                                "MaxSpeedSnd",
                                                "ShowLoginMsg",
                                                "LoginMsgFile",
                                                "ShowChangeDirMsg",
                                                "ChgDirMsgFile",
                                                "AddLinks",
                                                "LinksFile",
                                                "TreatLinksAs",
                                                "ResolveLNK",
                                                "AddLinkFromFile",
                                                "AddHomeLink",
                                                "EnableSITECHAT",
                                                "EnableSITEWHO",
                                                "Notes",
                                                "Stat_Login",
                                                "Stat_LastLogin",
                                                "Stat_LastIP",
                                                "Stat_KBUp",
                                                "Stat_KBDown",
                                                "Stat_FilesUp",
                                                "Stat_FilesDown",
                                                "Stat_FailedUp",
                                                "Stat_FailedDown",
                                                "Dir0",
                                                "Attr0",
                                                "IP0",
                                                "BannedFile0"};

// Gives a group values in every saved field so one round trip covers all keys in kAllGroupKeys.
// The credit 12.75 has a fractional part, so a load that rounded or truncated it would fail the
// direct check in the round-trip test.
void FillEveryField(TQLFGroupAcct& g) {
    g.GroupName = "staff";
    g.GroupEnabled = false;
    g.LoginPasswdEnabled = true;
    g.LoginPasswdValue = "group-secret";
    g.TweakBypassMaxNumberOfUsers = true;
    g.TweakDontShowHiddenFiles = true;
    g.TweakTimeOutEnabled = false;
    g.TweakTimeOutValue = 300;
    g.TweakMaxConnByUserEnabled = true;
    g.TweakMaxConnByUserValue = 9;
    g.TweakMaxConnByIPEnabled = true;
    g.TweakMaxConnByIPValue = 3;
    g.TweakShowMOTDEnabled = true;
    g.TweakShowMOTDValue = "/etc/gmotd";
    g.TweakShowCWDEnabled = true;
    g.TweakShowCWDValue = "/etc/gcwd";
    g.TweakFilesShowRelativePath = true;
    g.AllowCmdNOOP = false;
    g.AllowCMDSITECHAT = true;
    g.AllowCMDSITEWHO = true;
    g.VFSSystemEnabled = true;
    g.VFSAddLinksFromFileEnabled = true;
    g.VFSAddLinksFromFileValue = "/etc/glinks";
    g.VFSResolveLinkFilesEnabled = false;
    g.VFSAutoAddHomeLinkEnabled = true;
    g.VFSTreatAsLinksEnabled = true;
    g.PrivateP2PRatioEnabled = true;
    g.PrivateP2PRatioCountMethod = 2;
    g.PrivateP2PRatioCreditValue = 12.75;
    g.PrivateP2PRatioDownloadValue = 3;
    g.PrivateP2PRatioUploadValue = 2;
    g.DiskQuotaEnabled = true;
    g.DiskQuotaUsage = 10;
    g.DiskQuotaMax = 20;
    g.SpeedLimitEnabled = true;
    g.SpeedLimitDownloadValue = 1000;
    g.SpeedLimitUploadValue = 2000;
    // One directory entry, with rights parsed from their text form by GetAccessRightsAsSetList. It
    // becomes the Dir0 and Attr0 keys.
    g.Directories.AddEntry({"/srv/staff/", TQLFDirAccessRights::GetAccessRightsAsSetList("RWDAMLSK")});
    g.Notes = "shared";
    // One rule in each list, so each yields exactly the IP0 and BannedFile0 keys.
    g.slIPAccessDenyList.Items = {"-192.0.2.*"};
    g.BannedFileList.Items = {"-*.bat"};
    g.Stat.Login = 5;
    // LastLogin holds a number here. The hand-written file test reads date text into the same
    // field and prints it back with QLFDateTimeToStr.
    g.Stat.LastLogin = 45000;
    g.Stat.LastKnownIP = "192.0.2.1";
}

// Renders one group as INI text by saving it into a TQLFINIFile with an empty name and serializing
// that. Comparing two such strings checks every saved key and value at once.
std::string SectionText(const TQLFGroupAcct& g) {
    TQLFINIFile ini("");
    g.Save(ini);
    return ini.SaveToText();
}

// Fills one group, saves it through a list backed by a temporary file and checks the written keys.
// It then loads the file into a second list and requires the re-rendered section to match the text
// captured before saving. A second save must leave the earlier file contents in a .BAK copy.
TEST(TQLFGroupAcctList, EveryKeySurvivesSaveAndLoad) {
    TempDir dir;
    const std::string file = dir / "qfftpserver-groups.ini";
    TQLFGroupAcctList list(file);
    auto g = std::make_unique<TQLFGroupAcct>();
    FillEveryField(*g);
    // Captured before AddAcctToList takes ownership, because g is moved-from after that call.
    const std::string before = SectionText(*g);
    ASSERT_TRUE(list.AddAcctToList(std::move(g)));
    ASSERT_TRUE(list.Save());
    // The section is found under the group name as given, "staff".
    EXPECT_EQ(TQLFINIFile(file).SectionKeys("staff"), kAllGroupKeys);

    TQLFGroupAcctList again(file);
    ASSERT_TRUE(again.Load());
    ASSERT_EQ(again.Count(), 1);
    EXPECT_EQ(SectionText(*again.GetAcctByIndex(0)), before);
    // Checked directly as well as through the section text, so a credit altered on load fails here
    // even if both renderings agreed.
    EXPECT_EQ(again.GetAcctByIndex(0)->PrivateP2PRatioCreditValue, 12.75);
    EXPECT_TRUE(again.GetAcctByIndex(0)->LoginPasswdEnabled);

    // Saving again keeps the previous file as ".BAK".
    const std::string first = testfiles::Read(file);
    // Changing a field makes the second save differ from the first, so the .BAK comparison can
    // tell old contents from new.
    again.GetAcctByIndex(0)->Notes = "changed";
    ASSERT_TRUE(again.Save());
    EXPECT_EQ(testfiles::Read(file + ".BAK"), first);
}

// First shows that a fresh group's save leaves out false booleans but still writes MaxUsers. Then
// it reads a hand-written file with differently cased keys, 64-bit and date values, a gap in the
// directory entries and one faulty section.
TEST(TQLFGroupAcctList, SparseSaveAndHandWrittenFile) {
    TQLFGroupAcct fresh;
    fresh.GroupName = "plain";
    TQLFINIFile ini("");
    fresh.Save(ini);
    EXPECT_FALSE(ini.ValueExists("plain", "EnablePass"));  // false is the load default
    EXPECT_FALSE(ini.ValueExists("plain", "TimeOutEnabled"));
    // MaxUsers is written even at its default, unlike the false booleans above.
    EXPECT_TRUE(ini.ValueExists("plain", "MaxUsers"));

    TempDir dir;
    const std::string file = dir / "groups.ini";
    // In [crew] the key names differ in case from the saved ones, so keys must match without
    // regard to case. RatioDown=0 is expected to load as 1, QuotaCurrent needs more than 32 bits,
    // and Stat_LastLogin is date text. Dir1 is empty and Dir2 follows it, yet only one directory
    // is expected, so reading numbered entries stops at the first empty one. [odd] has a directory
    // with no leading slash.
    testfiles::Write(file,
                     "[crew]\r\nhide hidden files=1\r\ntimeout=90\r\nmaxconperip=4\r\nRatioDown=0\r\n"
                     "QuotaCurrent=123456789012\r\nStat_LastLogin=2020-01-02 03:04:05\r\n"
                     "Dir0=/srv/crew\r\nAttr0=R----LS-\r\nDir1=\r\nDir2=/srv/unreached/\r\n"
                     "[odd]\r\nDir0=srv/odd\r\n");
    TQLFGroupAcctList list(file);
    std::vector<std::string> errors;
    // Load returns false when any section produced an error, yet it keeps every section, as the
    // count of 2 shows.
    EXPECT_FALSE(list.Load(&errors));
    ASSERT_EQ(list.Count(), 2);
    TQLFGroupAcct* crew;
    // Group names are matched without regard to case: the section is [crew] and the lookup uses
    // CREW.
    ASSERT_TRUE(list.GetAcctByAcctName("CREW", crew));
    EXPECT_TRUE(crew->TweakDontShowHiddenFiles);
    EXPECT_EQ(crew->TweakTimeOutValue, 90);
    EXPECT_EQ(crew->TweakMaxConnByIPValue, 4);
    EXPECT_EQ(crew->PrivateP2PRatioDownloadValue, 1);
    EXPECT_EQ(crew->DiskQuotaUsage, 123456789012LL);
    EXPECT_EQ(QLFDateTimeToStr(crew->Stat.LastLogin), "2020-01-02 03:04:05");
    ASSERT_EQ(crew->Directories.GetEntryCount(), 1);
    // The directory written as /srv/crew comes back with a trailing slash.
    EXPECT_EQ(crew->GetHomeDIR(), "/srv/crew/");
    // The file has no Enabled key for crew, so the loaded group is enabled.
    EXPECT_TRUE(crew->GroupEnabled);
    ASSERT_EQ(errors.size(), 1u);
    // The error text names the faulty section in brackets.
    EXPECT_NE(errors[0].find("[odd]"), std::string::npos);
    TQLFGroupAcct* odd;
    // The group with the rejected directory is still in the list.
    ASSERT_TRUE(list.GetAcctByAcctName("odd", odd));
    EXPECT_FALSE(odd->GroupEnabled);  // refuses its members until fixed

    // A missing file is not an error: Load succeeds and the list stays empty.
    TQLFGroupAcctList missing(dir / "none.ini");
    EXPECT_TRUE(missing.Load());
    EXPECT_EQ(missing.Count(), 0);
}

// Covers name checks on add, deep copies, resetting the per-group user counter, and removal by
// name.
TEST(TQLFGroupAcctList, NamesAndCopies) {
    TQLFGroupAcctList list;
    // Each group gets CurrentUser 3, so the copy and reset checks have a nonzero count to clear.
    auto add = [&](const std::string& name) {
        auto g = std::make_unique<TQLFGroupAcct>();
        g->GroupName = name;
        g->CurrentUser = 3;
        return list.AddAcctToList(std::move(g));
    };
    EXPECT_TRUE(add("crew"));
    // Rejected as a duplicate of crew, because names compare without regard to case. Names holding
    // a square bracket, and the empty name, are refused too; the name is used as the INI section
    // header on save.
    EXPECT_FALSE(add("CREW"));
    EXPECT_FALSE(add("a[b"));
    EXPECT_FALSE(add("a]b"));
    EXPECT_FALSE(add(""));
    TQLFGroupAcctList copy;
    // MakeCopy gives the copy its own group objects with CurrentUser reset to 0. Renaming the
    // copied group leaves the source's name unchanged.
    copy.MakeCopy(list);
    EXPECT_EQ(copy.GetAcctByIndex(0)->CurrentUser, 0);
    copy.GetAcctByIndex(0)->GroupName = "renamed";
    EXPECT_EQ(list.GetAcctByIndex(0)->GroupName, "crew");
    // ResetALLCurrentUser clears the counter on the source list's groups.
    list.ResetALLCurrentUser();
    EXPECT_EQ(list.GetAcctByIndex(0)->CurrentUser, 0);
    // Removal by name ignores case as well.
    EXPECT_TRUE(list.RemoveAcctByAcctName("Crew"));
    EXPECT_EQ(list.Count(), 0);
}

// --- the merge -----------------------------------------------------------------------

struct Member {
    // Built with a null list pointer, so this account belongs to no user list. The merge calls
    // take the account and group directly.
    TQLFUserAcct acct{nullptr};
    TQLFGroupAcct group;
    // The account names its group as g, and Merge passes the group object itself, so no group list
    // is needed.
    Member() {
        acct.AccountName = "m";
        acct.GroupMemberEnabled = true;
        acct.GroupMemberValue = "g";
        group.GroupName = "g";
        // Start both sides with every switch off, so each row sets what it needs.
        acct.AllowCmdNOOP = group.AllowCmdNOOP = false;
        acct.TweakTimeOutEnabled = group.TweakTimeOutEnabled = false;
    }
    // Merges with the group passed. Passing nullptr instead gives the non-member result used in
    // several tests.
    TQLFSessionSettings Merge() { return QLFMergeSessionSettings(acct, &group); }
};

// For each switch, tries all four on/off pairs: bit 0 of bits sets the account side and bit 1 the
// group side. The merged switch must be on when either side is on; for example, bits 2 (account
// off, group on) gives true. Without a group, only the account's value counts.
TEST(QLFMergeSessionSettings, SwitchesThatEitherSideTurnsOn) {
    // Accessors for one same-named boolean in each type, so the loop can set and read a field
    // without naming it.
    struct Row {
        const char* name;
        std::function<bool&(TQLFUserAcct&)> a;
        std::function<bool&(TQLFGroupAcct&)> g;
        std::function<bool(const TQLFSessionSettings&)> s;
    };
// Expands to a Row whose name is the field's text and whose three lambdas return that field from
// the account, the group and the merged settings.
#define ROW(field)                                                                                                    \
    Row {                                                                                                             \
#field, [](TQLFUserAcct &                                                                                     \
                   x) -> bool& { return x.field; }, [](TQLFGroupAcct &                                                \
                                                       x) -> bool& { return x.field; }, [](const TQLFSessionSettings& \
                                                                                               x) { return x.field; } \
    }
    const Row rows[] = {ROW(TweakDontShowHiddenFiles), ROW(AllowCmdNOOP),    ROW(TweakFilesShowRelativePath),
                        ROW(AllowCMDSITECHAT),         ROW(AllowCMDSITEWHO), ROW(PrivateP2PRatioEnabled),
                        ROW(DiskQuotaEnabled)};
#undef ROW
    for (const Row& r : rows)
        for (int bits = 0; bits < 4; ++bits) {
            // A fresh Member for each pair, so no earlier setting leaks into this check.
            Member m;
            r.a(m.acct) = bits & 1;
            r.g(m.group) = bits & 2;
            EXPECT_EQ(r.s(m.Merge()), bits != 0) << r.name << " " << bits;
            EXPECT_EQ(r.s(QLFMergeSessionSettings(m.acct, nullptr)), bool(bits & 1)) << r.name << " non-member";
        }
}

// Checks which side supplies valued settings. With the account's time-out and speed limit off, the
// group's values are taken; once the account turns them on, its own values win. With both sides
// off, the limit reads off with values of -1. A message file comes from the account when it has
// one, and from the group when the account's own is empty.
TEST(QLFMergeSessionSettings, ValuesTakenFromOneSide) {
    Member m;
    m.group.TweakTimeOutEnabled = true;
    m.group.TweakTimeOutValue = 300;
    m.group.SpeedLimitEnabled = true;
    m.group.SpeedLimitDownloadValue = 1000;
    m.group.SpeedLimitUploadValue = 2000;
    m.acct.TweakShowMOTDEnabled = true;  // on, but no file: the group's file is used
    m.group.TweakShowMOTDEnabled = true;
    m.group.TweakShowMOTDValue = "/g/motd";
    m.acct.TweakShowCWDEnabled = true;
    m.acct.TweakShowCWDValue = "/a/cwd";
    m.group.TweakShowCWDEnabled = true;
    m.group.TweakShowCWDValue = "/g/cwd";
    m.acct.TweakMaxConnByUserEnabled = true;
    m.group.TweakMaxConnByUserEnabled = false;
    TQLFSessionSettings s = m.Merge();
    EXPECT_TRUE(s.bGroupMember);
    EXPECT_TRUE(s.TweakTimeOutEnabled);  // own time-out off: the group's 300 seconds
    EXPECT_EQ(s.TweakTimeOutValue, 300);
    EXPECT_TRUE(s.SpeedLimitEnabled);
    EXPECT_EQ(s.SpeedLimitDownloadValue, 1000);
    EXPECT_EQ(s.SpeedLimitUploadValue, 2000);
    EXPECT_EQ(s.sLoginMsgFile, "/g/motd");
    EXPECT_EQ(s.sChangeDirMsgFile, "/a/cwd");
    EXPECT_TRUE(s.TweakMaxConnByUserEnabled);  // always the account's

    // Turning the account's own limits on switches every value to the account's.
    m.acct.TweakTimeOutEnabled = true;
    m.acct.TweakTimeOutValue = 100;
    m.acct.SpeedLimitEnabled = true;
    m.acct.SpeedLimitDownloadValue = 10;
    m.acct.SpeedLimitUploadValue = 20;
    s = m.Merge();
    EXPECT_EQ(s.TweakTimeOutValue, 100);
    EXPECT_EQ(s.SpeedLimitDownloadValue, 10);
    EXPECT_EQ(s.SpeedLimitUploadValue, 20);

    // With every switch off on both sides, the speed values read -1 and the change-directory file
    // is empty, whatever either side stored.
    m.acct.TweakTimeOutEnabled = m.group.TweakTimeOutEnabled = false;
    m.acct.SpeedLimitEnabled = m.group.SpeedLimitEnabled = false;
    m.acct.TweakShowCWDEnabled = m.group.TweakShowCWDEnabled = false;
    s = m.Merge();
    EXPECT_FALSE(s.TweakTimeOutEnabled);
    EXPECT_FALSE(s.SpeedLimitEnabled);
    EXPECT_EQ(s.SpeedLimitDownloadValue, -1);
    EXPECT_EQ(s.SpeedLimitUploadValue, -1);
    EXPECT_EQ(s.sChangeDirMsgFile, "");

    // A non-member keeps its own limit values with the limit off.
    s = QLFMergeSessionSettings(m.acct, nullptr);
    // Passing nullptr marks the settings as non-member.
    EXPECT_FALSE(s.bGroupMember);
    EXPECT_FALSE(s.SpeedLimitEnabled);
    EXPECT_EQ(s.SpeedLimitDownloadValue, 10);
}

// Virtual-folder settings come as one block. When the account's folders are on, its links file and
// resolve switch are used. Otherwise, when the group's are on, the group's links file, resolve and
// treat-as-links switches are used. With both off, the links file is empty and both switches are
// false. For example, the second row (account off, group on) yields /g/links, resolve false and
// treat-as-links true.
TEST(QLFMergeSessionSettings, VirtualFoldersComeWholeFromOneSide) {
    struct Row {
        bool accountOn, groupOn;
        const char* linksFile;
        bool resolve;
    } rows[] = {{true, true, "/a/links", true}, {false, true, "/g/links", false}, {false, false, "", false}};
    for (const Row& r : rows) {
        Member m;
        m.acct.VFSSystemEnabled = r.accountOn;
        m.acct.VFSResolveLinkFilesEnabled = true;
        m.acct.VFSAddLinksFromFileValue = "/a/links";
        m.group.VFSSystemEnabled = r.groupOn;
        m.group.VFSResolveLinkFilesEnabled = false;
        m.group.VFSTreatAsLinksEnabled = true;
        m.group.VFSAddLinksFromFileValue = "/g/links";
        TQLFSessionSettings s = m.Merge();
        EXPECT_EQ(s.VFSSystemEnabled, r.accountOn || r.groupOn) << r.linksFile;
        EXPECT_EQ(s.VFSAddLinksFromFileValue, r.linksFile);
        EXPECT_EQ(s.VFSResolveLinkFilesEnabled, r.resolve) << r.linksFile;
        EXPECT_EQ(s.VFSTreatAsLinksEnabled, !r.accountOn && r.groupOn) << r.linksFile;
    }
}

// The account's rules come first and the group's after them, none dropped or reordered.
TEST(QLFMergeSessionSettings, RulesAreConcatenated) {
    Member m;
    m.acct.slIPAccessDenyList.Items = {"+10.*"};
    m.group.slIPAccessDenyList.Items = {"-*"};
    m.acct.BannedFileList.Items = {"+*.zip"};
    m.group.BannedFileList.Items = {"-*.exe"};
    TQLFSessionSettings s = m.Merge();
    EXPECT_EQ(s.slIPAccessDenyList.Items, (std::vector<std::string>{"+10.*", "-*"}));
    EXPECT_EQ(s.BannedFileList.Items, (std::vector<std::string>{"+*.zip", "-*.exe"}));
}

// Shorthand that turns a rights text into the set type used in directory entries.
TQLFAccessRights Rights(const char* text) { return TQLFDirAccessRights::GetAccessRightsAsSetList(text); }

// Account entries come first with their own rights. A group entry is dropped when the account
// already has that folder, even when spelled with a doubled slash and no trailing slash. Names
// differing only in case are kept apart, so of four group entries only /srv/g/ and /srv/Data/
// remain, four in all. With UseGroupHomeDir the group's first entry goes to the front with the
// group's rights.
TEST(QLFCreateDirectoryList, AccountEntriesWinExceptTheGroupHome) {
    Member m;
    m.acct.Directories.AddEntry({"/srv/a/", Rights("R-------")});
    m.acct.Directories.AddEntry({"/srv/data/", Rights("R-------")});
    m.group.Directories.AddEntry({"/srv/g/", Rights("RWDAMLSK")});
    m.group.Directories.AddEntry({"/srv//data", Rights("RWDAMLSK")});  // the same folder, spelled otherwise
    m.group.Directories.AddEntry({"/srv/Data/", Rights("RWDAMLSK")});  // another folder on Linux
    m.group.Directories.AddEntry({"/srv/a/", Rights("RWDAMLSK")});

    TQLFDirAccessRightsList l = m.Merge().Directories;
    ASSERT_EQ(l.GetEntryCount(), 4);
    EXPECT_EQ(l.Entries[0], TQLFDirAccessRights("/srv/a/", Rights("R-------")));
    EXPECT_EQ(l.Entries[1], TQLFDirAccessRights("/srv/data/", Rights("R-------")));
    EXPECT_EQ(l.Entries[2].sDir, "/srv/g/");
    EXPECT_EQ(l.Entries[3].sDir, "/srv/Data/");

    m.acct.UseGroupHomeDir = true;
    l = m.Merge().Directories;
    ASSERT_EQ(l.GetEntryCount(), 4);
    EXPECT_EQ(l.Entries[0], TQLFDirAccessRights("/srv/g/", Rights("RWDAMLSK")));  // the group's home first
    EXPECT_EQ(l.Entries[1].sDir, "/srv/a/");
    EXPECT_EQ(l.Entries[3].sDir, "/srv/Data/");

    // With an empty group list, members and non-members alike end up with just the account's list.
    m.group.Directories.ClearEntries();
    EXPECT_EQ(m.Merge().Directories, m.acct.Directories);
    EXPECT_EQ(QLFMergeSessionSettings(m.acct, nullptr).Directories, m.acct.Directories);
}

// Each row sets the account's ratio and quota modes and the group's count method, then checks
// credit, download value, usage, maximum and the account's ratio mode afterwards. The last row
// shows the merge rewrites the account's mode 2 to 1, which is why m is rebuilt on every pass. Any
// nonzero ratio mode takes the group's download value 7; mode 0 keeps the account's 1.
TEST(QLFMergeSessionSettings, RatioAndQuotaModes) {
    struct Row {
        uint8_t ratioMode, groupMethod, quotaMode;
        double credit;
        int64_t usage, max;
        uint8_t modeAfter;
    } rows[] = {
        {0, 0, 0, 1.5, 100, 1000, 0},  // the account's own values
        {1, 0, 1, 9.5, 100, 2000, 1},  // group values and credit, group maximum only
        {1, 2, 1, 1.5, 100, 2000, 1},  // counted over all sessions: the account's own credit
        {2, 0, 2, 9.5, 200, 2000, 1},  // group credit and usage; mode 2 becomes 1
    };
    for (const Row& r : rows) {
        Member m;
        m.acct.PrivateP2PRatioEnabled = true;
        m.acct.PrivateP2PRatioDownloadValue = 1;
        m.acct.PrivateP2PRatioCreditValue = 1.5;
        m.acct.DiskQuotaEnabled = true;
        m.acct.DiskQuotaUsage = 100;
        m.acct.DiskQuotaMax = 1000;
        m.group.PrivateP2PRatioEnabled = true;
        m.group.PrivateP2PRatioDownloadValue = 7;
        m.group.PrivateP2PRatioCountMethod = r.groupMethod;
        m.group.PrivateP2PRatioCreditValue = 9.5;
        m.group.DiskQuotaEnabled = true;
        m.group.DiskQuotaUsage = 200;
        m.group.DiskQuotaMax = 2000;
        m.acct.PrivateP2PRatioAsGroupMember = r.ratioMode;
        m.acct.DiskQuotaAsGroupMember = r.quotaMode;
        TQLFSessionSettings s = m.Merge();
        // Row index from the pointer difference, printed with each failure.
        const int row = int(&r - rows);
        EXPECT_EQ(s.PrivateP2PRatioCreditValue, r.credit) << row;
        EXPECT_EQ(s.PrivateP2PRatioDownloadValue, r.ratioMode ? 7 : 1) << row;
        EXPECT_EQ(s.DiskQuotaUsage, r.usage) << row;
        EXPECT_EQ(s.DiskQuotaMax, r.max) << row;
        EXPECT_EQ(m.acct.PrivateP2PRatioAsGroupMember, r.modeAfter) << row;
    }
}

// Runs QLFApplyGroupMembership over four accounts and one group. Members of the group get ratio
// and quota modes of 1, or 2 with the init switch, and an account with its own ratio on keeps
// ratio mode 0. A member of a missing group loses its membership. With the init switch, the
// group's ratio and quota values are copied into the account along with the default credit and
// current quota. Accounts name the group crew while it is stored as Crew, so matching ignores
// case.
TEST(QLFApplyGroupMembership, ModesAndCopiedValues) {
    TQLFUserAcctList users;
    TQLFGroupAcctList groups;
    auto g = std::make_unique<TQLFGroupAcct>();
    g->GroupName = "Crew";
    g->PrivateP2PRatioEnabled = true;
    g->PrivateP2PRatioCreditValue = 4.5;
    g->PrivateP2PRatioDownloadValue = 6;
    g->PrivateP2PRatioCountMethod = 3;
    g->DiskQuotaEnabled = true;
    g->DiskQuotaUsage = 11;
    g->DiskQuotaMax = 22;
    ASSERT_TRUE(groups.AddAcctToList(std::move(g)));
    struct Row {
        const char* name;
        const char* group;
        bool ownRatio, init;
        bool stillMember;
        uint8_t ratioMode, quotaMode;
    } rows[] = {
        {"plain", "crew", false, false, true, 1, 1},
        {"init", "crew", false, true, true, 2, 2},
        {"ownratio", "crew", true, false, true, 0, 1},
        {"lost", "gone", false, false, false, 0, 0},
    };
    for (const Row& r : rows) {
        auto a = std::make_unique<TQLFUserAcct>(&users);
        a->AccountName = r.name;
        a->GroupMemberEnabled = true;
        a->GroupMemberValue = r.group;
        a->PrivateP2PRatioEnabled = r.ownRatio;
        a->InitUserAccountWithGroupValues = r.init;
        ASSERT_TRUE(users.AddAcctToList(std::move(a)));
    }
    QLFApplyGroupMembership(users, groups);
    // Index i matches rows[i] because the accounts were added in row order.
    for (int i = 0; i < users.Count(); ++i) {
        const TQLFUserAcct& a = *users.GetAcctByIndex(i);
        EXPECT_EQ(a.GroupMemberEnabled, rows[i].stillMember) << a.AccountName;
        EXPECT_EQ(a.PrivateP2PRatioAsGroupMember, rows[i].ratioMode) << a.AccountName;
        EXPECT_EQ(a.DiskQuotaAsGroupMember, rows[i].quotaMode) << a.AccountName;
    }
    const TQLFUserAcct& init = *users.GetAcctByIndex(1);
    EXPECT_EQ(init.PrivateP2PRatioCreditValue, 4.5);
    EXPECT_EQ(init.PrivateP2PRatioDownloadValue, 6);
    EXPECT_EQ(init.PrivateP2PRatioCountMethod, 3);
    EXPECT_EQ(init.DiskQuotaUsage, 11);
    EXPECT_EQ(init.DiskQuotaMax, 22);
    EXPECT_EQ(init.fDefaultGroupRatioCredit, 4.5);
    EXPECT_EQ(init.iDefaultGroupQuotaCurrent, 11);
    const TQLFUserAcct& plain = *users.GetAcctByIndex(0);
    EXPECT_EQ(plain.PrivateP2PRatioCreditValue, 0);  // nothing copied without the init switch
    EXPECT_EQ(plain.fDefaultGroupRatioCredit, -1);

    // QLFFindMemberGroup resolves the member's group name to the list's own object, and gives
    // nullptr when no group has that name.
    EXPECT_EQ(QLFFindMemberGroup(plain, groups), groups.GetAcctByIndex(0));
    EXPECT_EQ(QLFFindMemberGroup(*users.GetAcctByIndex(3), groups), nullptr);
}

// A new account's own password switch is on, so the first call uses "own". Only with that switch
// off does the group's password apply. With no group, the call returns false but still writes the
// account's stored password into pass.
TEST(QLFGetLoginPassword, GroupPasswordOnlyWithoutAnOwnOne) {
    Member m;
    m.acct.LoginPasswdValue = "own";
    m.group.LoginPasswdEnabled = true;
    m.group.LoginPasswdValue = "shared";
    std::string pass;
    EXPECT_TRUE(QLFGetLoginPassword(m.acct, &m.group, &pass));
    EXPECT_EQ(pass, "own");
    m.acct.LoginPasswdEnabled = false;
    EXPECT_TRUE(QLFGetLoginPassword(m.acct, &m.group, &pass));
    EXPECT_EQ(pass, "shared");
    EXPECT_FALSE(QLFGetLoginPassword(m.acct, nullptr, &pass));
    EXPECT_EQ(pass, "own");
}

}  // namespace
