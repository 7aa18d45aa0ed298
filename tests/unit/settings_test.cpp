/*
 * Checks the main settings store over a file in a temporary storage directory: defaults, values
 * with read rules of their own, the addresses chosen for listening, encrypted secrets, the banned
 * address list, the key table and install-directory protection. Tests change values through
 * setters or raw INI calls, then often reopen the same file with Make to see what a new run reads.
 */
#include "config/QLFTypesSettings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/file_io.h"
#include "platform/text.h"
#include "test_settings.h"

namespace {

using testfiles::TempDir;

using Fixture = testfiles::SettingsFixture;

TEST(TQLFSettings, FreshInstallReadsTheDefaults) {
    Fixture f;
    EXPECT_TRUE(f.s->IsNewInstall());
    EXPECT_EQ(f.s->SystemControlPort(), 21);
    EXPECT_EQ(f.s->PassivePortRangeStart(), 30000);
    EXPECT_EQ(f.s->PassivePortRangeEnd(), 30100);
    EXPECT_EQ(f.s->SystemMaxNumberOfUsers(), 0);
    EXPECT_EQ(f.s->SystemServerName(), "Quillfort FTP Server");
    EXPECT_TRUE(f.s->PassiveEnabled());
    EXPECT_TRUE(f.s->LogScrn_FTPClient_PROTOCOL());
    EXPECT_EQ(f.s->LogAdvanced_LogSyntax_Custom(),
              "%DATE_EX_YMD %TIME_24H - %RUNMODE - %PROTOCOL_DIR - %NAME %ID [%IP] - %LOG");
    // Only getters have run so far, so the settings file must still not exist.
    EXPECT_FALSE(platform::FileExists(f.s->FileName()));  // reads never write
}

TEST(TQLFSettings, ValuesWithRulesOfTheirOwn) {
    Fixture f;
    // A blank name and this one stored name both read back as the default; other names come back
    // with their outer spaces trimmed.
    for (const char* stored : {"   ", "Quillfort FTP Server2012"}) {
        f.s->SetSystemServerName(stored);
        EXPECT_EQ(f.s->SystemServerName(), "Quillfort FTP Server") << stored;
    }
    f.s->SetSystemServerName("  My Server ");
    EXPECT_EQ(f.s->SystemServerName(), "My Server");
    // The test expects 70000 to read back as 4464, which is 70000 − 65536.
    f.s->SetPassivePortRangeStart(70000);
    EXPECT_EQ(f.s->PassivePortRangeStart(), 4464);
    // Timer values outside the accepted range read back as 1.0, while 2.5 is kept as stored.
    for (auto [stored, read] : {std::pair{0.05, 1.0}, {2.5, 2.5}, {61.0, 1.0}}) {
        f.s->SetLogScreen_LogWatchUpdateTimer(stored);
        EXPECT_EQ(f.s->LogScreen_LogWatchUpdateTimer(), read) << stored;
    }
    f.s->SetLogScreen_UseCustomSyntax(true);
    // Switching on the screen log's custom syntax also clears the advanced standard-syntax flag,
    // so the two keys are not independent.
    EXPECT_FALSE(f.s->LogAdvanced_LogSyntax_UseStandardSyntax());
    EXPECT_EQ(f.s->LogOptions_PathToLogFile(), f.dir.path + "/qfftpserver.log");
    EXPECT_EQ(f.s->INIReadString("LogFile", "LogPath", ""), f.dir.path + "/qfftpserver.log");
    f.s->SetMultiIP_ListenOnlyOnSelectedIPs(true);
    TQLFStringList masks;
    masks.Add("203.0.113.*");
    f.s->SetMultiIP_IPMaskList(masks);
    // With a match hook that always fails, no mask matches an interface, so an IPv4 pattern alone
    // falls back to 127.0.0.1.
    f.s->IPMatchesMasks = [](const std::string&, const TQLFStringList&) { return false; };
    EXPECT_EQ(f.s->MultiIP_IPsToBind().Items, (std::vector<std::string>{"127.0.0.1"}));
    // IPv6 entries are bound as they are named; "::" (both families) alone.
    struct Case {
        std::vector<std::string> masks, bound;
    } cases[] = {
        {{"203.0.113.*", " ::1 "}, {"::1"}},
        {{"2001:DB8::1", "2001:db8::1", "::1", "fe80::1%nosuchif0"}, {"2001:db8::1", "::1"}},
        {{"::1", "0:0::0", "127.0.0.1"}, {"::"}},
        // Named loopback addresses are this machine's whether an interface shows them or not.
        {{"::ffff:127.0.0.2"}, {"127.0.0.2"}},
        {{"127.0.0.3", "::1", "127.0.0.2", "127.0.0.3"}, {"127.0.0.3", "127.0.0.2", "::1"}},
        {{"127.0.0.*", "10.1.2.3"}, {"127.0.0.1"}},  // a pattern or another address must be on an interface
    };
    // The cases show entries trimmed, IPv6 spellings folded to lower case without duplicates, an
    // address with an unknown scope dropped, '0:0::0' collapsing the whole list to '::', a mapped
    // loopback bound as plain IPv4, and first-seen order kept.
    for (const Case& c : cases) {
        masks.Items = c.masks;
        f.s->SetMultiIP_IPMaskList(masks);
        EXPECT_EQ(f.s->MultiIP_IPsToBind().Items, c.bound) << c.masks[0];
    }
    f.s->SetMultiIP_ListenOnlyOnSelectedIPs(false);
    EXPECT_EQ(f.s->MultiIP_IPsToBind().Items, (std::vector<std::string>{"0.0.0.0"}));
}

TEST(TQLFSettings, SecretsAreStoredEncryptedUnderAKeyMadeOnFirstUse) {
    Fixture f;
    EXPECT_EQ(f.s->SystemSMTPLoginPass(), "");
    // The key is made on its first read; the test expects 96 characters.
    const std::string key = f.s->InternalEntropyKey();
    EXPECT_EQ(key.size(), 96u);
    f.s->SetSystemSMTPLoginPass("hunter2");
    f.s->SetUACAutoStartWindowsSystemServiceOSPassword("svcpass");
    const std::string onDisk = testfiles::Read(f.s->FileName());
    EXPECT_EQ(onDisk.find("hunter2"), std::string::npos);
    EXPECT_EQ(onDisk.find("svcpass"), std::string::npos);
    auto again = f.Make();
    // A second store over the same file reads the same key and so decrypts both secrets.
    EXPECT_EQ(again->InternalEntropyKey(), key);
    EXPECT_EQ(again->SystemSMTPLoginPass(), "hunter2");
    EXPECT_EQ(again->UACAutoStartWindowsSystemServiceOSPassword(), "svcpass");
}

TEST(TQLFSettings, BannedAddressList) {
    Fixture f;
    // The older single-key form, separated by semicolons, is read; while IPs exists the numbered
    // IP0 entry is not.
    f.s->INIWriteString("BannedIP", "IPs", "10.0.0.*;192.168.1.1");
    f.s->INIWriteString("BannedIP", "IP0", "ignored");
    TQLFStringList l;
    f.s->BannedIPs_GetAsStringList(l);
    EXPECT_EQ(l.Items, (std::vector<std::string>{"10.0.0.*", "192.168.1.1"}));
    EXPECT_FALSE(f.s->BannedIPs_AddIPMask("10.0.0.*"));
    EXPECT_TRUE(f.s->BannedIPs_AddIPMask("!1.2.3.4"));
    EXPECT_FALSE(f.s->INIValueExists("BannedIP", "IPs"));  // rewritten in the numbered form
    EXPECT_EQ(f.s->BannedIPs_FindIPMask("!1.2.3.4"), 0);
    // This removes only the '!'-prefixed mask, as the final list shows, so a second call finds
    // nothing left to remove.
    EXPECT_TRUE(f.s->BannedIPs_RemoveIPMasksAddedViaAntiHammer());
    EXPECT_FALSE(f.s->BannedIPs_RemoveIPMasksAddedViaAntiHammer());
    EXPECT_TRUE(f.s->BannedIPs_DelIPMask("10.0.0.*"));
    EXPECT_FALSE(f.s->BannedIPs_DelIPMask("10.0.0.*"));
    auto again = f.Make();
    again->BannedIPs_GetAsStringList(l);
    EXPECT_EQ(l.Items, (std::vector<std::string>{"192.168.1.1"}));
}

TEST(TQLFSettings, KeyTableCoversEveryKeyOnce) {
    std::set<std::string> seen;
    for (const auto& k : TQLFSettings::Keys()) {
        // Lower-casing makes entries that differ only in case collide in the set.
        const std::string id = platform::text::ToLower(std::string(k.section) + "/" + k.key);
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
    EXPECT_GT(seen.size(), 120u);
}

TEST(TFQLFDM_SettingsAndFiles, ProtectsTheProgramDirectory) {
    TempDir dir;
    TFQLFDM_SettingsAndFiles dm({"--storagepath=" + dir.path}, false);
    // ExeDir ends in a slash; swapping that slash for 'x/' names a sibling that merely shares the
    // prefix, which must not count as inside.
    const std::string exe = dm.QLFFiles().ExeDir();
    EXPECT_TRUE(dm.QFEngine_IsInstallDirAndDoWeProtect(exe));
    EXPECT_TRUE(dm.QFEngine_IsInstallDirAndDoWeProtect(exe + "sub"));
    EXPECT_FALSE(dm.QFEngine_IsInstallDirAndDoWeProtect(exe.substr(0, exe.size() - 1) + "x/"));
    // Children and the directory itself have separate switches: the directory stays protected
    // until the second switch is off.
    dm.QLFSettings().SetOptionsProtectInstallDirChildren(false);
    EXPECT_FALSE(dm.QFEngine_IsInstallDirAndDoWeProtect(exe + "sub"));
    EXPECT_TRUE(dm.QFEngine_IsInstallDirAndDoWeProtect(exe));
    dm.QLFSettings().SetOptionsProtectInstallDir(false);
    EXPECT_FALSE(dm.QFEngine_IsInstallDirAndDoWeProtect(exe));
}

}  // namespace
