/*
 * Tests of the file-location service: command-line switch lookup and splitting, where the storage
 * directory comes from (default, override file or --storagepath switch), the paths for each file
 * kind, write-access probing, the remote-debug marker and sweeping of orphaned temporary files.
 * Env points the per-user and machine-wide data folders into a temporary directory through
 * environment variables, so every TQLFFiles built while it lives resolves paths there. StorageDir
 * reads the override file on each call, as the rewrites in StorageDirectoryRules show. Directories
 * made by one case are removed before the next.
 */
#include "config/QLFTypesFiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/file_io.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// Points the per-user and machine-wide folders into a temporary directory.
struct Env {
    TempDir root;
    // Overwrites any existing values; the destructor unsets them rather than restoring earlier
    // ones.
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
    // The name's leading dashes need not appear in the argument, and case is ignored, so
    // STORAGEPATH matches --storagepath.
    EXPECT_EQ(v, "/a=b");  // the first match, everything after the first "="
    EXPECT_FALSE(QLFFindSwitchValue(args, "debug", &v));  // no "=": never a value
    EXPECT_TRUE(QLFHasParam(args, "/import-via-gui"));
    // Presence compares the whole argument, prefix included, and ignores only case.
    EXPECT_FALSE(QLFHasParam(args, "import-via-gui"));
}

TEST(TQLFCmdLineParams, SplitsAtBlanksHonouringQuotes) {
    TQLFCmdLineParams p("prog \"a b\"  c");
    ASSERT_EQ(p.GetParamCount(), 3);
    EXPECT_EQ(p.GetParamStr(0), "prog");
    // Quotes keep blanks inside one parameter and stay part of it; a run of blanks separates only
    // once, giving 3 parameters.
    EXPECT_EQ(p.GetParamStr(1), "\"a b\"");
    // An index past the end gives an empty string.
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
    // Rewriting the file directly shows that the key is read without case and a trailing CR LF is
    // dropped; StorageDir adds a trailing slash.
    testfiles::Write(plain.GetStoragePathOverrideFileName(), "STORAGE=" + env.root / "over" + "\r\n");
    EXPECT_EQ(plain.StorageDir(), env.root / "over/");
    testfiles::Write(plain.GetStoragePathOverrideFileName(), "storage=" + env.root / "absent");
    // The override names a directory that does not exist, so the default is used.
    EXPECT_EQ(plain.StorageDir(), env.root / "user/Quillfort Software/Quillfort FTP Server/");
    // Puts the override back so the switch below is shown to win over an existing file.
    ASSERT_TRUE(plain.SetStoragePathOverride(env.root / "over"));

    // The switch wins over the file and creates its directory.
    TQLFFiles switched({"--storagepath=" + env.root / "data/deep"}, false);
    EXPECT_EQ(switched.StorageDir(), env.root / "data/deep/");
    EXPECT_TRUE(platform::DirectoryExists(env.root / "data/deep"));
    EXPECT_TRUE(plain.DelStoragePathOverride());
    EXPECT_FALSE(plain.IsStoragePathOverridden());
    // Deleting when there is no override still reports true.
    EXPECT_TRUE(plain.DelStoragePathOverride());
}

// The help shows the storage directory without making it: the planned one must
// be the one a real start then uses, and no directory may appear meanwhile.
TEST(TQLFFiles, PlannedStorageDirIsTheOneUsedAndCreatesNothing) {
    Env env;
    const std::string deflt = env.root / "user/Quillfort Software/Quillfort FTP Server/";
    testfiles::Write(env.root / "file", "");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string overrideTo;  // written to the override file when not empty
        std::string want;
    } cases[] = {
        {"default", {}, "", deflt},
        {"switch to a new directory", {"--storagepath=" + env.root / "new/deep"}, "", env.root / "new/deep/"},
        {"switch that cannot be made", {"--storagepath=" + env.root / "file/sub"}, "", deflt},
        {"override file", {}, env.root / "over", env.root / "over/"},
        {"override file to a missing directory", {}, env.root / "absent", deflt},
    };
    // over exists for the override case and absent never does; file is a plain file, so nothing
    // can be made beneath it.
    ASSERT_TRUE(platform::ForceDirectories(env.root / "over"));
    // The override file lives under the machine-wide folder.
    const std::string overrideFile =
        env.root / "common/Quillfort Software/Quillfort FTP Server/qfftpserver-storagepath.txt";
    for (const Case& c : cases) {
        if (!c.overrideTo.empty()) {
            ASSERT_TRUE(platform::ForceDirectories(platform::ExtractFileDir(overrideFile)));
            testfiles::Write(overrideFile, "storage=" + c.overrideTo + "\r\n");
        }
        const TQLFFiles files(c.args, false);
        const std::string planned = files.PlannedStorageDir();
        // Asking for the planned directory must not create the default directory or the switch's
        // directory.
        EXPECT_FALSE(platform::DirectoryExists(env.root / "user")) << c.name;
        EXPECT_FALSE(platform::DirectoryExists(env.root / "new")) << c.name;
        EXPECT_EQ(planned, c.want) << c.name;
        // StorageDir may create the directory. The removals below undo that and delete the
        // override file, so the next case starts clean.
        EXPECT_EQ(files.StorageDir(), planned) << c.name;
        std::filesystem::remove_all(env.root / "user");
        std::filesystem::remove_all(env.root / "new");
        std::filesystem::remove_all(env.root / "common");
    }
}

TEST(PlatformDirs, CanForceDirectoriesJudgesWithoutMaking) {
    TempDir root;
    testfiles::Write(root / "file", "");
    struct Case {
        std::string path;
        bool can;
    } cases[] = {
        {root.path, true},
        {root / "a/b/c", true},
        {root / "file", false},      // a file has the name
        {root / "file/sub", false},  // under a file
        {"", false},
    };
    // Each path is judged without creating anything, as the check on a below confirms.
    for (const Case& c : cases) EXPECT_EQ(platform::CanForceDirectories(c.path), c.can) << c.path;
    EXPECT_FALSE(platform::DirectoryExists(root / "a"));
    if (geteuid() != 0) {  // root writes anywhere
        // With the root made read-only, a missing subtree cannot be made; the mode is restored
        // afterwards so the temporary directory can be removed.
        ASSERT_EQ(chmod(root.path.c_str(), 0500), 0);
        EXPECT_FALSE(platform::CanForceDirectories(root / "a/b"));
        chmod(root.path.c_str(), 0700);
    }
}

TEST(TQLFFiles, KindsAndTheLogPathSetting) {
    Env env;
    TQLFFiles f({"--storagepath=" + env.root / "st"}, false);
    // The executable kind ignores the storage location and gives the program's own directory.
    EXPECT_EQ(f.GetFilePath(QLFFileEXE, QLFFileLocationAPPDATA), platform::ExecutableDir());
    EXPECT_EQ(f.GetFilePath(QLFFileLogTransfers, QLFFileLocationAPPDATA), env.root / "st/qfftpserver-transfer.log");
    testfiles::Write(env.root / "st/qfftpserver.ini", "[LogFile]\r\nLogPath=" + env.root / "logs/main.log\r\n");
    // With a LogPath in the main settings, the transfer log moves to that path's directory but
    // keeps its own name; main.log's file name is not used.
    EXPECT_EQ(f.GetFilePath(QLFFileLogTransfers, QLFFileLocationAPPDATA), env.root / "logs/qfftpserver-transfer.log");
    EXPECT_EQ(f.GetFilePath(QLFFileSettingsUsers, QLFFileLocationV2012LocalAPPData),
              env.root / "user/Quillfort Software/Quillfort FTP Server/2012/qfftpserver-users.ini");
    EXPECT_EQ(f.GetFilePath(QLFFileClassicSettingsMain, QLFFileLocationV23), "/opt/Quillfort FTP Server v2.3/ftpsrv.ini");
    std::string trace = f.GetFilePath(QLFFileLogDebug, QLFFileLocationAPPDATA);
    EXPECT_NE(trace.find("-debug-"), std::string::npos);
    // The debug log name has a varying part, so only the -debug- marker and the .csl ending are
    // checked.
    EXPECT_EQ(trace.substr(trace.size() - 4), ".csl");
}

TEST(TQLFFiles, WriteAccessTestNamesEveryFailingFile) {
    Env env;
    TQLFFiles f({"--storagepath=" + env.root / "st"}, false);
    std::string err;
    // An empty directory argument tests the storage directory's files; success leaves err empty.
    EXPECT_TRUE(f.TestWriteAccess("", err));
    EXPECT_EQ(err, "");
    EXPECT_FALSE(platform::FileExists(env.root / "st/TEST.TXT"));  // probes leave nothing behind
    EXPECT_FALSE(f.TestWriteAccess(env.root / "nowhere", err));
    EXPECT_NE(err.find("nowhere"), std::string::npos);
    // A directory in a file's place cannot be written, not even by root.
    ASSERT_TRUE(platform::ForceDirectories(env.root / "st/qfftpserver-users.ini"));
    // Cleared first so that only this call's message is compared.
    err.clear();
    EXPECT_FALSE(f.TestWriteAccess("", err));
    // Each failing file is reported as its path, the system's reason in parentheses and a CR LF.
    EXPECT_EQ(err, env.root / "st/qfftpserver-users.ini (Is a directory)\r\n");
}

TEST(TQLFFiles, RemoteDebugMarker) {
    Env env;
    TQLFFiles f({}, false);
    EXPECT_FALSE(f.IsRemoteDebugON());
    // The setter reports true on success, and the marker is read back after each change.
    EXPECT_TRUE(f.SetRemoteDebug(true));
    EXPECT_TRUE(f.IsRemoteDebugON());
    EXPECT_TRUE(f.SetRemoteDebug(false));
    EXPECT_FALSE(f.IsRemoteDebugON());
}

}  // namespace

TEST(PlatformFiles, TemporaryFilesOfWritersThatAreGoneAreSwept) {
    testfiles::TempDir dir;
    // The child exits at once, so its pid identifies a writer that is gone.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);  // reaped: no process has its number now
    const std::string dead = std::to_string(gone), me = std::to_string(getpid());
    struct Case {
        std::string name;
        bool swept;
    } cases[] = {
        {"qfftpserver.ini.tmp" + dead + "-0", true},
        {"users.ini.tmp" + dead + "-12", true},
        {"qfftpserver.ini.tmp" + me + "-0", false},  // this process is writing it
        {"qfftpserver.ini.tmp1-0", false},           // a live process's
        {"qfftpserver.ini.tmp" + dead + "-0.bak", false},
        {"qfftpserver.ini.tmp" + dead + "-", false},
        {"notes.tmp", false},
        {"qfftpserver.ini", false},
    };
    // Only names of the form name.tmp, a dead pid, a hyphen and a number with nothing after it are
    // swept. pid 1 always belongs to a live process.
    for (const Case& c : cases) testfiles::Write(dir / c.name, "x");
    std::filesystem::create_directory(dir / ("folder.tmp" + dead + "-0"));  // not a file: stays
    // Returns the count removed: the two files with a dead pid.
    EXPECT_EQ(platform::RemoveStaleTempFiles(dir.path), 2);
    for (const Case& c : cases) EXPECT_EQ(platform::FileExists(dir / c.name), !c.swept) << c.name;
    // Directories are left even when their name fits the pattern.
    EXPECT_TRUE(std::filesystem::is_directory(dir / ("folder.tmp" + dead + "-0")));
}
