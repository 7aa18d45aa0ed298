#include "config/QLFTypesFiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "platform/file_io.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// Points the per-user and machine-wide folders into a temporary directory.
struct Env {
    TempDir root;
    Env() {
        setenv("XDG_DATA_HOME", (root / "user").c_str(), 1);
        setenv("QFFTPSERVER_COMMON_DATA_DIR", (root / "common").c_str(), 1);
    }
    ~Env() {
        unsetenv("XDG_DATA_HOME");
        unsetenv("QFFTPSERVER_COMMON_DATA_DIR");
    }
};

TEST(QLFSwitches, ValueAndPresence) {
    const std::vector<std::string> args = {"-debug", "STORAGEPATH=/a=b", "--storagepath=/second", "/Import-Via-GUI"};
    std::string v;
    ASSERT_TRUE(QLFFindSwitchValue(args, "--storagepath", &v));
    EXPECT_EQ(v, "/a=b");  // the first match, everything after the first "="
    EXPECT_FALSE(QLFFindSwitchValue(args, "debug", &v));  // no "=": never a value
    EXPECT_TRUE(QLFHasParam(args, "/import-via-gui"));
    EXPECT_FALSE(QLFHasParam(args, "import-via-gui"));
}

TEST(TQLFCmdLineParams, SplitsAtBlanksHonouringQuotes) {
    TQLFCmdLineParams p("prog \"a b\"  c");
    ASSERT_EQ(p.GetParamCount(), 3);
    EXPECT_EQ(p.GetParamStr(0), "prog");
    EXPECT_EQ(p.GetParamStr(1), "\"a b\"");
    EXPECT_EQ(p.GetParamStr(3), "");
    EXPECT_THROW(TQLFCmdLineParams(nullptr), std::invalid_argument);
}

TEST(TQLFFiles, StorageDirectoryRules) {
    Env env;
    TQLFFiles plain({}, false);
    EXPECT_EQ(plain.GetFilePath(QLFFileSettingsMain, QLFFileLocationAPPDATA),
              env.root / "user/Quillfort Software/Quillfort FTP Server/qfftpserver.ini");
    EXPECT_FALSE(plain.IsStoragePathOverridden());

    // The override file moves it, with its name in any case, only to a directory that exists.
    ASSERT_TRUE(platform::ForceDirectories(env.root / "over"));
    ASSERT_TRUE(plain.SetStoragePathOverride(env.root / "over"));
    testfiles::Write(plain.GetStoragePathOverrideFileName(), "STORAGE=" + env.root / "over" + "\r\n");
    EXPECT_EQ(plain.StorageDir(), env.root / "over/");
    testfiles::Write(plain.GetStoragePathOverrideFileName(), "storage=" + env.root / "absent");
    EXPECT_EQ(plain.StorageDir(), env.root / "user/Quillfort Software/Quillfort FTP Server/");
    ASSERT_TRUE(plain.SetStoragePathOverride(env.root / "over"));

    // The switch wins over the file and creates its directory.
    TQLFFiles switched({"--storagepath=" + env.root / "data/deep"}, false);
    EXPECT_EQ(switched.StorageDir(), env.root / "data/deep/");
    EXPECT_TRUE(platform::DirectoryExists(env.root / "data/deep"));
    EXPECT_TRUE(plain.DelStoragePathOverride());
    EXPECT_FALSE(plain.IsStoragePathOverridden());
    EXPECT_TRUE(plain.DelStoragePathOverride());
}

TEST(TQLFFiles, KindsAndTheLogPathSetting) {
    Env env;
    TQLFFiles f({"--storagepath=" + env.root / "st"}, false);
    EXPECT_EQ(f.GetFilePath(QLFFileEXE, QLFFileLocationAPPDATA), platform::ExecutableDir());
    EXPECT_EQ(f.GetFilePath(QLFFileLogTransfers, QLFFileLocationAPPDATA), env.root / "st/qfftpserver-transfer.log");
    testfiles::Write(env.root / "st/qfftpserver.ini", "[LogFile]\r\nLogPath=" + env.root / "logs/main.log\r\n");
    EXPECT_EQ(f.GetFilePath(QLFFileLogTransfers, QLFFileLocationAPPDATA), env.root / "logs/qfftpserver-transfer.log");
    EXPECT_EQ(f.GetFilePath(QLFFileSettingsUsers, QLFFileLocationV2012LocalAPPData),
              env.root / "user/Quillfort Software/Quillfort FTP Server/2012/qfftpserver-users.ini");
    EXPECT_EQ(f.GetFilePath(QLFFileClassicSettingsMain, QLFFileLocationV23), "/opt/Quillfort FTP Server v2.3/ftpsrv.ini");
    std::string trace = f.GetFilePath(QLFFileLogDebug, QLFFileLocationAPPDATA);
    EXPECT_NE(trace.find("-debug-"), std::string::npos);
    EXPECT_EQ(trace.substr(trace.size() - 4), ".csl");
}

TEST(TQLFFiles, WriteAccessTestNamesEveryFailingFile) {
    Env env;
    TQLFFiles f({"--storagepath=" + env.root / "st"}, false);
    std::string err;
    EXPECT_TRUE(f.TestWriteAccess("", err));
    EXPECT_EQ(err, "");
    EXPECT_FALSE(platform::FileExists(env.root / "st/TEST.TXT"));  // probes leave nothing behind
    EXPECT_FALSE(f.TestWriteAccess(env.root / "nowhere", err));
    EXPECT_NE(err.find("nowhere"), std::string::npos);
    // A directory in a file's place cannot be written, not even by root.
    ASSERT_TRUE(platform::ForceDirectories(env.root / "st/qfftpserver-users.ini"));
    err.clear();
    EXPECT_FALSE(f.TestWriteAccess("", err));
    EXPECT_EQ(err, env.root / "st/qfftpserver-users.ini (Is a directory)\r\n");
}

TEST(TQLFFiles, RemoteDebugMarker) {
    Env env;
    TQLFFiles f({}, false);
    EXPECT_FALSE(f.IsRemoteDebugON());
    EXPECT_TRUE(f.SetRemoteDebug(true));
    EXPECT_TRUE(f.IsRemoteDebugON());
    EXPECT_TRUE(f.SetRemoteDebug(false));
    EXPECT_FALSE(f.IsRemoteDebugON());
}

}  // namespace
