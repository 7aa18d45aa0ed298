/*
 * Unit tests for the user account list: a full save and load round trip, sparse saving, lenient
 * reading of hand-edited files, error reports for broken sections, keeping the file on disk safe,
 * writing statistics only, setting fields by key name, unique names and IDs, deep copies, group
 * membership and home directories, and date text conversion. Most tests build a TQLFUserAcctList
 * over a users file inside a fresh temporary directory (Files), change accounts, save, and then
 * read the result back through a raw TQLFINIFile or a second list. SectionText renders one account
 * to INI text, so two accounts can be compared by everything they would write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "accounts/QLFTypesAccountsGroup.h"
#include "accounts/QLFTypesAccountsUser.h"
#include "platform/file_io.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// Every key of an account whose every value differs from its default, in the
// written order.
const std::vector<std::string> kAllUserKeys = {"UniqueID",
                                               "Enabled",
                                               "EnableLogin",
                                               "Login",
                                               "EnablePass",
                                               "Pass",
                                               "AllowChangePassword",
                                               "EnableGroup",
                                               "GroupName",
                                               "Hide hidden Files",
                                               "AllowNoop",
                                               "Home-IP",
                                               "RelativePath",
                                               "TimeOutEnabled",
                                               "Timeout",
                                               "By-Pass_MaxUser",
                                               "ExpireLoginByDateEnabled",
                                               "ExpireLoginByDateValue",
                                               "EnableMaxConPerIP",
                                               "MaxConPerIP",
                                               "EnableMaxUsers",
                                               "MaxUsers",
                                               "RatioEnabled",
                                               "RatioMethod",
                                               "RatioUp",
                                               "RatioDown",
                                               "RatioCredit",
                                               "QuotaEnabled",
                                               "MaxSpeedEnabled",
                                               "MaxSpeedRcv",
                                               "MaxSpeedSnd",
                                               "QuotaCurrent",
                                               "QuotaMax",
                                               "DefaultGroupRatioCredit",
                                               "DefaultGroupQuotaCredit",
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
                                               "UseGroupHomeDir",
                                               "Dir0",
                                               "Attr0",
                                               "Dir1",
                                               "Attr1",
                                               "IP0",
                                               "IP1",
                                               "BannedFile0",
                                               "Info_Name",
                                               "Info_Address",
                                               "Info_City",
                                               "Info_PhoneHome",
                                               "Info_PhoneWork",
                                               "Info_Fax",
                                               "Info_Email",
                                               "Info_Notes",
                                               "Stat_Login",
                                               "Stat_LastLogin",
                                               "Stat_LastIP",
                                               "Stat_KBUp",
                                               "Stat_KBDown",
                                               "Stat_FilesUp",
                                               "Stat_FilesDown",
                                               "Stat_FailedUp",
                                               "Stat_FailedDown"};

// Sets every persisted field to a value other than its default, so a save writes each key in
// kAllUserKeys. Some values test edges: 65535 is the 16-bit maximum, 5000000000 needs more than 32
// bits, 1e12 is a large double, and 2.5 and 45000.5 are exact in binary, so they can be compared
// with EXPECT_EQ.
void FillEveryField(TQLFUserAcct& a) {
    a.AccountName = "alice";
    a.AccountEnabled = false;
    a.LoginNameEnabled = false;
    a.LoginNameValue = "alice-login";
    a.LoginPasswdEnabled = false;
    a.LoginPasswdValue = "not-a-real-secret";
    a.AllowCmdSITEPASWD = true;
    a.GroupMemberEnabled = true;
    a.GroupMemberValue = "staff";
    a.TweakDontShowHiddenFiles = true;
    a.AllowCmdNOOP = false;
    a.TweakHomeIP = "10.0.0.1";
    a.TweakFilesShowRelativePath = true;
    a.TweakTimeOutEnabled = false;
    a.TweakTimeOutValue = 123;
    a.TweakBypassMaxNumberOfUsers = true;
    a.ExpireLoginByDateEnabled = true;
    a.ExpireLoginByDateValue = 45000.5;
    a.TweakMaxConnByIPEnabled = true;
    a.TweakMaxConnByIPValue = 7;
    a.TweakMaxConnByUserEnabled = true;
    a.TweakMaxConnByUserValue = 65535;
    a.PrivateP2PRatioEnabled = true;
    a.PrivateP2PRatioCountMethod = 3;
    a.PrivateP2PRatioUploadValue = 4;
    a.PrivateP2PRatioDownloadValue = 5;
    a.PrivateP2PRatioCreditValue = 2.5;
    a.DiskQuotaEnabled = true;
    a.SpeedLimitEnabled = true;
    a.SpeedLimitDownloadValue = 1000;
    a.SpeedLimitUploadValue = 2000;
    a.DiskQuotaUsage = 5000000000LL;
    a.DiskQuotaMax = 9000000000LL;
    a.fDefaultGroupRatioCredit = 1.25;
    a.iDefaultGroupQuotaCurrent = 77;
    a.TweakShowMOTDEnabled = true;
    a.TweakShowMOTDValue = "/etc/motd";
    a.TweakShowCWDEnabled = true;
    a.TweakShowCWDValue = "/etc/cwd";
    a.VFSSystemEnabled = true;
    a.VFSAddLinksFromFileValue = "/etc/links";
    a.VFSTreatAsLinksEnabled = true;
    a.VFSResolveLinkFilesEnabled = false;
    a.VFSAddLinksFromFileEnabled = true;
    a.VFSAutoAddHomeLinkEnabled = true;
    a.AllowCMDSITECHAT = true;
    a.AllowCMDSITEWHO = true;
    a.UseGroupHomeDir = true;
    // Two directories produce Dir0/Attr0 and Dir1/Attr1, two IP rules produce IP0 and IP1, and one
    // banned mask produces BannedFile0, which matches the numbered keys in kAllUserKeys.
    a.Directories.AddEntry({"/srv/ftp/alice/", TQLFDirAccessRights::GetAccessRightsAsSetList("RWDAMLSK")});
    a.Directories.AddEntry({"/srv/ftp/pub/", TQLFDirAccessRights::GetAccessRightsAsSetList("R----LS-")});
    a.slIPAccessDenyList.Items = {"+10.0.0.*", "-*"};
    a.BannedFileList.Items = {"-*.exe"};
    // Fills the fields in the order of the Info_ keys: name, address, city, home phone, work
    // phone, fax, email and notes. The notes hold a semicolon and double quotes to check that INI
    // writing and reading keep such text whole.
    a.UserInf = {"Alice A", "1 Road", "Town", "111", "222", "333", "a@example.org", "note; with \"quotes\""};
    a.Stat.Login = 12;
    a.Stat.LastLogin = 45000.25;
    a.Stat.LastKnownIP = "192.0.2.7";
    a.Stat.KBUp = 1e12;
    a.Stat.KBDown = 3;
    a.Stat.FilesUp = 4;
    a.Stat.FilesDown = 5;
    a.Stat.FailedUp = 6;
    a.Stat.FailedDown = 7;
}

// Saves one account into an in-memory INI with an empty path and returns the text. Two equal
// results mean the two accounts write the same keys and values.
std::string SectionText(const TQLFUserAcct& a) {
    TQLFINIFile ini("");
    a.Save(ini);
    return ini.SaveToText();
}

// dir is declared before users so that it is constructed first, because users is built from dir's
// path.
struct Files {
    TempDir dir;
    std::string users = dir / "qfftpserver-users.ini";
};

// Round trip: saves a fully filled account, checks the key names and their order in the file, then
// loads the file into a second list and compares.
TEST(TQLFUserAcctList, EveryKeySurvivesSaveAndLoad) {
    Files f;
    TQLFUserAcctList list(false, f.users);
    auto a = std::make_unique<TQLFUserAcct>(&list);
    FillEveryField(*a);
    // The text is captured before the account is moved into the list on the next line, because a
    // is empty after the move.
    const std::string before = SectionText(*a);
    ASSERT_TRUE(list.AddAcctToList(std::move(a)));
    ASSERT_TRUE(list.Save());

    TQLFINIFile onDisk(f.users);
    // Comparing vectors checks the order and the number of keys as well as the names.
    EXPECT_EQ(onDisk.SectionKeys("alice"), kAllUserKeys);

    TQLFUserAcctList again(false, f.users);
    std::vector<std::string> errors;
    ASSERT_TRUE(again.Load(&errors)) << errors.size();
    ASSERT_EQ(again.Count(), 1);
    const TQLFUserAcct& b = *again.GetAcctByIndex(0);
    // Equal text covers every written key; the checks below look at the typed values that a text
    // conversion would most easily damage.
    EXPECT_EQ(SectionText(b), before);
    EXPECT_EQ(b.PrivateP2PRatioCreditValue, 2.5);
    EXPECT_EQ(b.DiskQuotaUsage, 5000000000LL);
    EXPECT_EQ(b.UserInf.Notes, "note; with \"quotes\"");
    EXPECT_EQ(b.Stat.KBUp, 1e12);
    EXPECT_FALSE(b.VFSResolveLinkFilesEnabled);
    EXPECT_EQ(b.ExpireLoginByDateValue, 45000.5);
}

// A new account with no owning list writes only the keys whose values differ from the defaults
// used when loading.
TEST(TQLFUserAcctList, SaveIsSparse) {
    TQLFUserAcct fresh(nullptr);
    fresh.AccountName = "bob";
    TQLFINIFile ini("");
    fresh.Save(ini);
    // Changed keys only where the new account differs from the load default
    // (its time-out switch), no empty strings, nothing for a non-member.
    const std::vector<std::string> expected = {
        "UniqueID",      "Home-IP",        "TimeOutEnabled", "Timeout",        "ExpireLoginByDateValue",
        "MaxConPerIP",   "MaxUsers",       "RatioMethod",    "RatioUp",        "RatioDown",
        "RatioCredit",   "MaxSpeedRcv",    "MaxSpeedSnd",    "QuotaCurrent",   "QuotaMax",
        "Info_Name",     "Info_Address",   "Info_City",      "Info_PhoneHome", "Info_PhoneWork",
        "Info_Fax",      "Info_Email",     "Info_Notes",     "Stat_Login",     "Stat_LastLogin",
        "Stat_LastIP",   "Stat_KBUp",      "Stat_KBDown",    "Stat_FilesUp",   "Stat_FilesDown",
        "Stat_FailedUp", "Stat_FailedDown"};
    EXPECT_EQ(ini.SectionKeys("bob"), expected);
    std::string v;
    ASSERT_TRUE(ini.ReadValue("bob", "Stat_LastLogin", &v));
    // The fresh last-login time is written as date text; in the QLFDateTime test below, this date
    // is serial 29221.
    EXPECT_EQ(v, "1980-01-01 00:00:00");

    // After these switches differ from the fresh values, a second Save into the same INI writes
    // both keys, so ResolveLNK appears as "0" and TreatLinksAs as "1".
    fresh.VFSResolveLinkFilesEnabled = false;
    fresh.VFSTreatAsLinksEnabled = true;
    fresh.Save(ini);
    ASSERT_TRUE(ini.ReadValue("bob", "ResolveLNK", &v));
    EXPECT_EQ(v, "0");
    ASSERT_TRUE(ini.ReadValue("bob", "TreatLinksAs", &v));
    EXPECT_EQ(v, "1");
}

// The hand-written file has a comment line, a key before any section, padded keys and values, a
// hex number, an out-of-range number, bad numbers, lowercase attributes, a gap in the Dir
// numbering, an empty banned mask and two sections with the same UniqueID.
TEST(TQLFUserAcctList, HandWrittenFile) {
    Files f;
    testfiles::Write(f.users,
                     "; written by hand\r\n"
                     "stray = line\r\n"
                     "[carol]\r\n"
                     "  Hide Hidden Files = 1 \r\n"
                     "TimeOut=0x1F\r\n"
                     "MaxConPerIp=70000\r\n"
                     "RatioUp=0\r\n"
                     "RatioDown=$2\r\n"
                     "QuotaMax=not a number\r\n"
                     "ExpireLoginByDateValue=2024-02-29\r\n"
                     "Stat_LastLogin=45000.75\r\n"
                     "Dir0=/srv/ftp/carol\r\n"
                     "Attr0=rwdamlsk\r\n"
                     "Dir1=  /srv/ftp/pub/  \r\n"
                     "Attr1=R----LS-\r\n"
                     "Dir3=/srv/never\r\n"
                     "IP0=-10.*\r\n"
                     "BannedFile0=-*.exe\r\n"
                     "BannedFile1=\r\n"
                     "BannedFile2=-*.bat\r\n"
                     "[dave]\r\n"
                     "UniqueID=SAMEID01\r\n"
                     "Login=dave-login\r\n"
                     "ExpireLoginByDateValue=2024-02-29 13:14:15\r\n"
                     "[erin]\r\n"
                     "UniqueID=SAMEID01\r\n");
    TQLFUserAcctList list(false, f.users);
    ASSERT_TRUE(list.Load());
    // Three accounts, one for each section; the stray key before the first section creates none.
    ASSERT_EQ(list.Count(), 3);
    TQLFUserAcct *c, *d, *e;
    // The uppercase lookup finds the section named carol, so account names compare without regard
    // to case.
    ASSERT_TRUE(list.GetAcctByAcctName("CAROL", c));
    ASSERT_TRUE(list.GetAcctByAcctName("dave", d));
    ASSERT_TRUE(list.GetAcctByAcctName("erin", e));

    EXPECT_TRUE(c->TweakDontShowHiddenFiles);  // key names ignore case
    // "TimeOut=0x1F" is matched to the Timeout key despite the different case, and the hex text
    // 0x1F gives 31.
    EXPECT_EQ(c->TweakTimeOutValue, 31);
    // 70000 does not fit in 16 bits; 70000 - 65536 = 4464 is what is kept.
    EXPECT_EQ(c->TweakMaxConnByIPValue, 70000 - 65536);  // truncated to 16 bits
    EXPECT_EQ(c->PrivateP2PRatioUploadValue, 1);         // 0 loads as 1
    // The text "$2" is accepted and loads as 2.
    EXPECT_EQ(c->PrivateP2PRatioDownloadValue, 2);
    // Text that is not a number loads as 0 rather than failing the load.
    EXPECT_EQ(c->DiskQuotaMax, 0);
    EXPECT_TRUE(c->TweakTimeOutEnabled);  // missing: the load default
    // With no Login key, the login name takes the section name.
    EXPECT_EQ(c->LoginNameValue, "carol");
    // A value with a date but no time loads as midnight of that day.
    EXPECT_EQ(QLFDateTimeToStr(c->ExpireLoginByDateValue), "2024-02-29 00:00:00");
    // A plain serial number is also accepted: 45000.75 is 2023-03-15 plus 0.75 of a day, which is
    // 18:00.
    EXPECT_EQ(QLFDateTimeToStr(c->Stat.LastLogin), "2023-03-15 18:00:00");
    EXPECT_EQ(c->Stat.LastKnownIP, "0.0.0.0");
    // Dir0 gets a trailing slash added and Dir1 has its padding trimmed. Dir3 is never read,
    // because reading stops at the first missing index.
    ASSERT_EQ(c->Directories.GetEntryCount(), 2);  // stops at the missing Dir2
    EXPECT_EQ(c->Directories.Entries[0].sDir, "/srv/ftp/carol/");
    // Lowercase rights letters give an empty set of rights, so the Attr text is matched with case.
    EXPECT_TRUE(c->Directories.Entries[0].QLFAccessRights.Empty());
    EXPECT_EQ(c->Directories.Entries[1].sDir, "/srv/ftp/pub/");
    EXPECT_EQ(c->slIPAccessDenyList.Items, std::vector<std::string>{"-10.*"});
    EXPECT_EQ(c->BannedFileList.Items, std::vector<std::string>{"-*.exe"});  // ends at the empty one

    EXPECT_EQ(d->LoginNameValue, "dave-login");
    EXPECT_EQ(d->UniqueID, "SAMEID01");
    EXPECT_EQ(QLFDateTimeToStr(d->ExpireLoginByDateValue), "2024-02-29 13:14:15");
    // dave and erin both have SAMEID01 in the file; dave, who comes first, keeps it and erin gets
    // a new 8-character ID.
    EXPECT_NE(e->UniqueID, "SAMEID01");  // the second holder of an ID gets a new one
    EXPECT_EQ(e->UniqueID.size(), 8u);

    // The IDs assigned while loading are on disk afterwards.
    TQLFINIFile onDisk(f.users);
    // carol had no UniqueID in the file and erin's was replaced, yet both IDs are now on disk, so
    // Load writes the IDs it assigned back to the file.
    std::string id;
    ASSERT_TRUE(onDisk.ReadValue("carol", "UniqueID", &id));
    EXPECT_EQ(id, c->UniqueID);
    ASSERT_TRUE(onDisk.ReadValue("erin", "UniqueID", &id));
    EXPECT_EQ(id, e->UniqueID);
}

// The sections are: a valid one with a password, one with a relative directory, one with an empty
// name, and a valid last one.
TEST(TQLFUserAcctList, BrokenSectionIsReportedAndLoadedClosed) {
    Files f;
    testfiles::Write(f.users,
                     "[first]\r\nPass=p1\r\n"
                     "[broken]\r\nDir0=/srv/ftp/ok\r\nDir1=relative/dir\r\nAttr1=RWDAMLSK\r\n"
                     "[]\r\nLogin=nobody\r\n"
                     "[last]\r\nDir0=/srv/ftp/last/\r\n");
    TQLFUserAcctList list(false, f.users);
    std::vector<std::string> errors;
    // Load reports failure but still loads every section; the count of 4 includes the section with
    // the empty name.
    EXPECT_FALSE(list.Load(&errors));
    ASSERT_EQ(list.Count(), 4);
    ASSERT_EQ(errors.size(), 2u);
    // The first error names the section in brackets and the bad directory, so a maintainer can
    // find it in the file.
    EXPECT_NE(errors[0].find("[broken]"), std::string::npos);
    EXPECT_NE(errors[0].find("relative/dir"), std::string::npos);
    EXPECT_EQ(errors[1].find("p1"), std::string::npos);  // never a password in a report
    TQLFUserAcct* a;
    ASSERT_TRUE(list.GetAcctByAcctName("broken", a));
    // The broken account is loaded disabled, while the accounts before and after it stay enabled.
    EXPECT_FALSE(a->AccountEnabled);
    EXPECT_EQ(a->Directories.GetEntryCount(), 2);  // kept, so a save does not lose it
    ASSERT_TRUE(list.GetAcctByAcctName("first", a));
    EXPECT_TRUE(a->AccountEnabled);
    ASSERT_TRUE(list.GetAcctByAcctName("last", a));
    EXPECT_TRUE(a->AccountEnabled);
    EXPECT_EQ(a->Directories.Entries[0].sDir, "/srv/ftp/last/");
}

// A file with mode 0 cannot be read except by root, so the test is skipped when running as root.
TEST(TQLFUserAcctList, UnreadableFileIsNeverOverwritten) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    Files f;
    testfiles::Write(f.users, "[keep]\r\nPass=x\r\n");
    chmod(f.users.c_str(), 0);
    TQLFUserAcctList list(false, f.users);
    std::vector<std::string> errors;
    // Load fails with exactly one error. Unlike a missing file, an unreadable one is not replaced:
    // after read access is restored, the content is byte for byte the same.
    EXPECT_FALSE(list.Load(&errors));
    EXPECT_EQ(errors.size(), 1u);
    chmod(f.users.c_str(), 0600);
    EXPECT_EQ(testfiles::Read(f.users), "[keep]\r\nPass=x\r\n");
}

// A missing file is not an error: Load returns true with no accounts and creates the file with
// mode 0600.
TEST(TQLFUserAcctList, MissingFileLoadsEmptyAndIsCreated) {
    Files f;
    TQLFUserAcctList list(false, f.users);
    EXPECT_TRUE(list.Load());
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(platform::FileExists(f.users));
    struct stat st {};
    ASSERT_EQ(stat(f.users.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // passwords live here
}

TEST(TQLFUserAcctList, SaveKeepsThePreviousFileAsBak) {
    Files f;
    testfiles::Write(f.users, "[old]\r\nStale=1\r\n");
    TQLFUserAcctList list(false, f.users);
    ASSERT_TRUE(list.Load());
    TQLFUserAcct* old;
    ASSERT_TRUE(list.GetAcctByAcctName("old", old));
    // The file is read after Load, because Load may already have written assigned IDs into it. The
    // backup is expected to match this text, not the text written at the start.
    const std::string loaded = testfiles::Read(f.users);
    old->LoginPasswdValue = "changed";
    ASSERT_TRUE(list.Save());
    // Save moves the previous file to the same name with ".BAK" added, and the backup keeps mode
    // 0600.
    EXPECT_EQ(testfiles::Read(f.users + ".BAK"), loaded);
    const std::string saved = testfiles::Read(f.users);
    // The new file is written from the accounts alone, so a key that no account field maps to,
    // such as Stale, is dropped.
    EXPECT_EQ(saved.find("Stale"), std::string::npos);  // a fresh file: no stale keys
    EXPECT_NE(saved.find("Pass=changed"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((f.users + ".BAK").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    // Only the users file and its .BAK remain in the temporary directory.
    for (const auto& e : std::filesystem::directory_iterator(f.dir.path)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 2);  // no temporary file left behind
}

TEST(TQLFUserAcctList, SaveRefusesTwoAccountsOfOneName) {
    Files f;
    TQLFUserAcctList list(false, f.users);
    for (const char* name : {"ivan", "judy"}) {
        auto a = std::make_unique<TQLFUserAcct>(&list);
        a->AccountName = name;
        ASSERT_TRUE(list.AddAcctToList(std::move(a)));
    }
    ASSERT_TRUE(list.Save());
    const std::string saved = testfiles::Read(f.users);
    // Changing the name directly skips the duplicate check in AddAcctToList. The next Save finds
    // that "IVAN" and "ivan" are the same name ignoring case, puts the name in err and leaves the
    // file as it was.
    list.GetAcctByIndex(1)->AccountName = "IVAN";  // renamed behind the list's back
    std::string err;
    EXPECT_FALSE(list.Save(&err));
    EXPECT_NE(err.find("IVAN"), std::string::npos);
    EXPECT_EQ(testfiles::Read(f.users), saved);
}

// SaveUserStats writes only the Stat_ keys into the existing file. Other changed fields and
// unknown keys stay as they are on disk, unlike the full Save above, which drops unknown keys.
TEST(TQLFUserAcctList, StatisticsAreWrittenOnTheirOwn) {
    Files f;
    testfiles::Write(f.users, "[u]\r\nPass=x\r\nCustom=kept\r\n");
    TQLFUserAcctList list(false, f.users);
    ASSERT_TRUE(list.Load());
    TQLFUserAcct* u;
    ASSERT_TRUE(list.GetAcctByAcctName("u", u));
    u->Stat.Login = 3;
    u->Stat.LastKnownIP = "198.51.100.1";
    u->LoginPasswdValue = "not written by a statistics save";
    // This account is in the list but not yet on disk; SaveUserStats must not create its section.
    auto unsaved = std::make_unique<TQLFUserAcct>(&list);
    unsaved->AccountName = "unsaved";
    ASSERT_TRUE(list.AddAcctToList(std::move(unsaved)));
    ASSERT_TRUE(list.SaveUserStats());

    TQLFINIFile onDisk(f.users);
    std::string v;
    ASSERT_TRUE(onDisk.ReadValue("u", "Stat_Login", &v));
    EXPECT_EQ(v, "3");
    ASSERT_TRUE(onDisk.ReadValue("u", "Stat_LastIP", &v));
    EXPECT_EQ(v, "198.51.100.1");
    ASSERT_TRUE(onDisk.ReadValue("u", "Pass", &v));
    EXPECT_EQ(v, "x");
    EXPECT_TRUE(onDisk.ValueExists("u", "Custom"));
    EXPECT_FALSE(onDisk.SectionExists("unsaved"));  // would load as a new account

    // ResetUserStats zeroes the counters and writes them, so the file shows Stat_Login as 0.
    ASSERT_TRUE(list.ResetUserStats());
    TQLFINIFile reset(f.users);
    ASSERT_TRUE(reset.ReadValue("u", "Stat_Login", &v));
    EXPECT_EQ(v, "0");
}

// The overload of SetValueByFieldName is chosen by the type of the value, and the name must match
// a file key exactly.
TEST(TQLFUserAcct, SetValueByFieldNameVocabulary) {
    TQLFUserAcct a(nullptr);
    a.SetValueByFieldName("Login", "x");
    EXPECT_EQ(a.LoginNameValue, "x");
    a.SetValueByFieldName("Stat_LastIP", std::string("203.0.113.9"));
    EXPECT_EQ(a.Stat.LastKnownIP, "203.0.113.9");
    a.SetValueByFieldName("RatioDown", int32_t(300));
    // The ratio is stored in one byte, so 300 becomes 300 - 256 = 44.
    EXPECT_EQ(a.PrivateP2PRatioDownloadValue, 300 - 256);  // byte width
    a.SetValueByFieldName("MaxUsers", int32_t(65537));
    // The user limit is stored in 16 bits, so 65537 becomes 65537 - 65536 = 1.
    EXPECT_EQ(a.TweakMaxConnByUserValue, 1);
    a.SetValueByFieldName("RatioCredit", int32_t(4));  // the integer overload also sets the credit
    EXPECT_EQ(a.PrivateP2PRatioCreditValue, 4.0);
    a.SetValueByFieldName("RatioCredit", 2.5);
    EXPECT_EQ(a.PrivateP2PRatioCreditValue, 2.5);
    // 2^40 needs the int64 overload; an int32 could not carry it.
    a.SetValueByFieldName("QuotaMax", int64_t(1) << 40);
    EXPECT_EQ(a.DiskQuotaMax, int64_t(1) << 40);
    a.SetValueByFieldName("Hide hidden Files", true);
    EXPECT_TRUE(a.TweakDontShowHiddenFiles);
    a.SetValueByFieldName("Stat_LastLogin", TQLFDateTime{45000});
    EXPECT_EQ(a.Stat.LastLogin, 45000);

    // Each bad call must throw std::logic_error with the exact message below; ADD_FAILURE is
    // reached only when nothing is thrown. The cases are: a key differing only in case, a double
    // for an integer or a date field, a key that cannot be set by name, and an unknown key.
    struct Bad {
        std::function<void()> call;
        const char* name;
    } bad[] = {
        {[&] { a.SetValueByFieldName("Hide Hidden Files", true); }, "Hide Hidden Files"},  // exact case only
        {[&] { a.SetValueByFieldName("Timeout", 1.5); }, "Timeout"},
        {[&] { a.SetValueByFieldName("Stat_LastLogin", 1.5); }, "Stat_LastLogin"},
        {[&] { a.SetValueByFieldName("UniqueID", "x"); }, "UniqueID"},
        {[&] { a.SetValueByFieldName("Nope", int32_t(1)); }, "Nope"},
    };
    for (const Bad& b : bad) {
        try {
            b.call();
            ADD_FAILURE() << b.name << " was accepted";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(e.what(),
                      "ASSERT: SetValueByFieldName() sFieldName:[" + std::string(b.name) + "] is NOT HANDLED!!!!");
        }
    }
}

// The add helper leaves the account's own ID in place when none is passed and returns whether
// AddAcctToList accepted the account.
TEST(TQLFUserAcctList, NamesAndIDsStayUnique) {
    TQLFUserAcctList list;
    auto add = [&](const std::string& name, const std::string& id = "") {
        auto a = std::make_unique<TQLFUserAcct>(&list);
        a->AccountName = name;
        if (!id.empty()) a->UniqueID = id;
        return list.AddAcctToList(std::move(a));
    };
    EXPECT_TRUE(add("frank", "ABCDEFGH"));
    // "FRANK" is refused as a duplicate of frank, while "abcdefgh" is accepted next to "ABCDEFGH",
    // because IDs compare exactly.
    EXPECT_FALSE(add("FRANK"));              // names ignore case
    EXPECT_FALSE(add("grace", "ABCDEFGH"));  // IDs compare exactly
    EXPECT_TRUE(add("grace", "abcdefgh"));
    // An empty name and a name containing a newline are both refused.
    EXPECT_FALSE(add(""));
    EXPECT_FALSE(add("bad\nname"));
    EXPECT_TRUE(list.IsAcctExistByUniqueID("ABCDEFGH"));
    EXPECT_FALSE(list.IsAcctExistByUniqueID("AbCdEfGh"));
    int idx;
    // The index overload reports the position of the account, here 1 for the second account added,
    // and sets -1 when no account matches.
    EXPECT_TRUE(list.IsAcctExistByUniqueID("abcdefgh", idx));
    EXPECT_EQ(idx, 1);
    EXPECT_FALSE(list.IsAcctExistByUniqueID("none", idx));
    EXPECT_EQ(idx, -1);

    // A new ID is 8 characters long, all taken from this 63-character set.
    const std::string alphabet = "0123456789@ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string id = list.GetNewUniqueID();
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos);

    // Removal ignores case, so "GRACE" removes grace, and a second removal finds nothing to
    // remove.
    EXPECT_TRUE(list.RemoveAcctByAcctName("GRACE"));
    EXPECT_FALSE(list.RemoveAcctByAcctName("grace"));
    EXPECT_EQ(list.Count(), 1);
    // With one account left, index 1 is out of range and returns nullptr.
    EXPECT_EQ(list.GetAcctByIndex(1), nullptr);
}

// MakeCopy copies every written field, including UniqueID, but not the live connection count.
// Changing the copy's directories and banned list leaves the source unchanged, so these lists are
// deep copies.
TEST(TQLFUserAcctList, CopiesAreDeepAndKeepIDs) {
    TQLFUserAcctList source;
    auto a = std::make_unique<TQLFUserAcct>(&source);
    FillEveryField(*a);
    a->CurrentConnByUser = 4;
    ASSERT_TRUE(source.AddAcctToList(std::move(a)));
    TQLFUserAcctList copy;
    copy.MakeCopy(source);
    TQLFUserAcct* s = source.GetAcctByIndex(0);
    TQLFUserAcct* c = copy.GetAcctByIndex(0);
    EXPECT_EQ(SectionText(*c), SectionText(*s));
    EXPECT_EQ(c->CurrentConnByUser, 0);
    c->Directories.Entries[0].sDir = "/elsewhere/";
    c->BannedFileList.Items.clear();
    EXPECT_EQ(s->Directories.Entries[0].sDir, "/srv/ftp/alice/");
    EXPECT_EQ(s->BannedFileList.Count(), 1);

    // The copy keeps the source's ID until MakeUniqueID gives it a new one.
    c->MakeUniqueID();
    EXPECT_NE(c->UniqueID, s->UniqueID);
}

// Three members: h1 and h2 in "staff" and h3 in "Staff", each with its own home directory.
TEST(TQLFUserAcctList, GroupMembershipAndHome) {
    TQLFUserAcctList list;
    for (const char* name : {"h1", "h2", "h3"}) {
        auto a = std::make_unique<TQLFUserAcct>(&list);
        a->AccountName = name;
        a->GroupMemberValue = std::string(name) == "h3" ? "Staff" : "staff";
        a->Directories.AddEntry({std::string("/home/") + name + "/", {fRead}});
        ASSERT_TRUE(list.AddAcctToList(std::move(a)));
    }
    // Only the two exact matches of "staff" are renamed; h3's "Staff" stays, and a group with no
    // members makes the call return false.
    EXPECT_TRUE(list.ChangeGroupMembership("staff", "crew"));  // exact names only
    EXPECT_EQ(list.GetAcctByIndex(0)->GroupMemberValue, "crew");
    EXPECT_EQ(list.GetAcctByIndex(2)->GroupMemberValue, "Staff");
    EXPECT_FALSE(list.ChangeGroupMembership("nobody", "x"));

    TQLFGroupAcctList groups;
    auto g = std::make_unique<TQLFGroupAcct>();
    g->GroupName = "Crew";
    g->Directories.AddEntry({"/srv/crew/", {fRead}});
    ASSERT_TRUE(groups.AddAcctToList(std::move(g)));
    // The member's "crew" finds the group "Crew", so the group lookup ignores case, and the
    // group's first directory is the home.
    EXPECT_EQ(list.GetAcctByIndex(0)->GetHomeDIR(groups), "/srv/crew/");  // membership switch not consulted
    EXPECT_EQ(list.GetAcctByIndex(2)->GetHomeDIR(groups), "");            // names a missing group
    list.GetAcctByIndex(2)->GroupMemberValue.clear();
    // With no group named, the account's own first directory is the home.
    EXPECT_EQ(list.GetAcctByIndex(2)->GetHomeDIR(groups), "/home/h3/");
}

// Dates are serial days counted from 1899-12-30, with the fraction giving the time of day. For
// example 45000.5 is 2023-03-15 at 12:00, and -1.25 is one day back plus a quarter day, 1899-12-29
// at 06:00. 60.75 falls on 1900-02-28, because no 1900-02-29 exists in this count.
TEST(QLFDateTime, WrittenFormAndEveryReadForm) {
    struct Case {
        double dt;
        const char* text;
    } cases[] = {{0, "1899-12-30 00:00:00"},     {29221, "1980-01-01 00:00:00"}, {45000.5, "2023-03-15 12:00:00"},
                 {-1.25, "1899-12-29 06:00:00"}, {60.75, "1900-02-28 18:00:00"}, {2958465, "9999-12-31 00:00:00"}};
    for (const Case& c : cases) {
        EXPECT_EQ(QLFDateTimeToStr(c.dt), c.text) << c.dt;
        double back = -99;
        // back starts at -99, so a parse that returns true without writing a value would fail the
        // comparison.
        ASSERT_TRUE(QLFStrToDateTime(c.text, &back)) << c.text;
        EXPECT_DOUBLE_EQ(back, c.dt) << c.text;
    }
    struct Read {
        const char* text;
        bool ok;
        double dt;
    } reads[] = {{"2023-03-15", true, 45000},
                 {" 45000.5 ", true, 45000.5},
                 {"2024-02-29 23:59:59", true, 45351 + 86399 / 86400.0},
                 {"2023-02-29", false, 0},
                 {"2023-13-01", false, 0},
                 {"2023-03-15 24:00:00", false, 0},
                 {"2023-03-15 12:00", false, 0},
                 {"yesterday", false, 0},
                 {"1e300", false, 0}};
    for (const Read& r : reads) {
        double dt = -99;
        EXPECT_EQ(QLFStrToDateTime(r.text, &dt), r.ok) << r.text;
        if (r.ok) {
            EXPECT_DOUBLE_EQ(dt, r.dt) << r.text;
        }
    }
}

}  // namespace
