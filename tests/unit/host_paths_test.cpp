/*
 * Exercises TQLFHostPaths, which maps client names to physical paths, decides how a path is shown
 * to the client, and answers the engine's hooks for changing folder, deleting, making folders,
 * listing and renaming. Each test opens a fresh session for ann over the fixture tree, sets
 * options such as relative paths, lower-casing or program-folder protection, and compares the
 * resulting path, error or allowed flag. Several tests seed that flag or error with a value unlike
 * the expected one, so a hook that writes nothing is caught.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "app/QLFHostPaths.h"
#include "host_fixture.h"
#include "platform/file_io.h"

namespace {

using hosttest::HostFixture;
using hosttest::HostSession;

// ann's home grants everything; below it one folder is read-only, one may be
// written but not cleared, one is closed; a second folder outside the home is
// read-only and a third has no entry at all.
class HostPaths : public ::testing::Test {
protected:
    HostFixture f;
    TQLFHostPaths paths{f.core};
    TQLFUserAcct& ann = f.AddUser("ann", {{"home", "RWDAMLSK"},
                                          {"home/ro", "R----LS-"},
                                          {"home/nodel", "RW-AMLS-"},
                                          {"home/secret", "--------"},
                                          {"shared", "R----LS-"}});

    // Pointing the core's ShownPath hook at paths means any core code asking how a path is shown
    // gets the object under test.
    HostPaths() {
        f.core.ShownPath = [this](QFTP_TFtpCtrlSocket* c, const std::string& p) { return paths.Shown(c, p); };
        for (const char* d : {"home/Sub", "home/ro/inner", "outside"}) f.Dir(d);
        for (const char* file : {"home/a.txt", "home/ro/r.txt", "home/nodel/n.txt", "home/secret/s.txt",
                                 "shared/d.txt", "outside/o.txt"})
            f.File(file);
    }

    // A name below the root; one starting with "/" stays as it is.
    std::string P(const std::string& rel) const { return rel.starts_with("/") ? rel : f.root + rel; }
    // BuildFilePath writes the mapped path into result and reports through link when a command
    // acts on a virtual folder itself; linkError is optional.
    std::string Build(HostSession& s, const std::string& dir, const std::string& name, bool* linkError = nullptr) {
        std::string result;
        bool link = false;
        paths.BuildFilePath(&s.client, dir, name, result, link);
        if (linkError) *linkError = link;
        return result;
    }
};

// tolower gets an unsigned char because a negative char is undefined for it; letters change one
// byte at a time.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Relative mode is on when either the global setting or the account's tweak is on; in it "/" maps
// to the home folder, otherwise to the disk root.
TEST_F(HostPaths, RelativeModeComesFromTheSettingOrTheAccount) {
    struct Case {
        bool setting, account, relative;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const Case& c : cases) {
        f.Settings().SetOptionsShowRelativePath(c.setting);
        ann.TweakFilesShowRelativePath = c.account;
        HostSession s(f, &ann);
        EXPECT_EQ(paths.RelativeMode(&s.client), c.relative) << c.setting << c.account;
        // "/" is the disk's root, or the home folder.
        EXPECT_EQ(Build(s, s.Home(), "/"), c.relative ? s.Home() : "/") << c.setting << c.account;
    }
}

// Physical mode resolves against the current folder, collapsing doubled slashes and "..", and may
// leave the home; relative mode treats the home as root, so "/" means home and ".." stops there.
// Example: from home/ro/, "../../.." ends at home/.
TEST_F(HostPaths, NamesMapToPhysicalPaths) {
    struct Case {
        bool relative;
        const char* dir;
        std::string name;
        std::string path;
    } cases[] = {
        {false, "home/", "a.txt", "home/a.txt"},
        {false, "home/", "ro", "home/ro/"},  // a folder gets its "/"
        {false, "home/", "ro//r.txt", "home/ro/r.txt"},
        {false, "home/ro/", "../a.txt", "home/a.txt"},
        // Physical names may climb out: the rights decide later.
        {false, "home/", "../outside/o.txt", "outside/o.txt"},
        {false, "home/", P("shared/d.txt"), "shared/d.txt"},
        {true, "home/", "/a.txt", "home/a.txt"},
        {true, "home/ro/", "/ro/r.txt", "home/ro/r.txt"},
        {true, "home/ro/", "r.txt", "home/ro/r.txt"},
        {true, "home/ro/", "../a.txt", "home/a.txt"},
        // Never above the home folder.
        {true, "home/", "..", "home/"},
        {true, "home/ro/", "../../..", "home/"},
        {true, "home/", "/../../outside/o.txt", "home/outside/o.txt"},
        {true, "home/ro/", "../../outside", "home/outside"},
        // A physical path is a name below the home folder too.
        {true, "home/", P("outside/o.txt"), "home/" + P("outside/o.txt").substr(1)},
    };
    for (const Case& c : cases) {
        f.Settings().SetOptionsShowRelativePath(c.relative);
        HostSession s(f, &ann);
        // P passes absolute names through, so the physical-path cases reach BuildFilePath
        // unchanged.
        EXPECT_EQ(Build(s, P(c.dir), c.name), P(c.path)) << c.relative << " " << c.dir << " " << c.name;
    }
}

// Shown drops a folder's trailing slash, removes the entry's folder in relative mode and
// lower-cases when asked; a path under no entry is shown unchanged.
TEST_F(HostPaths, WhatTheClientIsShown) {
    struct Case {
        bool relative, lower;
        const char* path;
        std::string shown;
    } cases[] = {
        {false, false, "home/", P("home")},
        {false, false, "home/Sub/", P("home/Sub")},
        {false, true, "home/Sub/", Lower(P("home/Sub"))},
        {true, false, "home/", "/"},
        {true, false, "home/Sub/", "/Sub"},
        {true, true, "home/Sub/x.TXT", "/sub/x.txt"},
        {true, false, "shared/d.txt", "/d.txt"},  // below its own entry
        {true, false, "outside/o.txt", P("outside/o.txt")},  // below none: as it is
    };
    for (const Case& c : cases) {
        f.Settings().SetOptionsShowRelativePath(c.relative);
        f.Settings().SetOptionsLowerCaseAllDirsAndFiles(c.lower);
        HostSession s(f, &ann);
        EXPECT_EQ(paths.Shown(&s.client, P(c.path)), c.shown) << c.relative << c.lower << " " << c.path;
    }
    // ".." climbs by the spelling before lower-casing, or it would miss mixed-case folders.
    f.Settings().SetOptionsShowRelativePath(true);
    f.Settings().SetOptionsLowerCaseAllDirsAndFiles(true);
    HostSession s(f, &ann);
    EXPECT_EQ(Build(s, P("home/Sub/"), "../Sub/x.TXT"), P("home/Sub/x.TXT"));
}

// A refusal leaves the directory unchanged; a missing folder reports NotFound and a folder without
// rights NoPermission. In physical mode the disk root and the fixture root can be entered; in
// relative mode an absolute outside path is sought below home, so it is not found.
TEST_F(HostPaths, ChangeDirectory) {
    struct Case {
        bool relative;
        const char* from;
        std::string to;
        bool allowed;
        QFTP_cwdError error;
        std::string now;  // the directory afterwards
    } cases[] = {
        {false, "home/", "ro", true, QFTP_cwdNoPermission, "home/ro/"},
        {false, "home/", "secret", false, QFTP_cwdNoPermission, "home/"},
        {false, "home/", "missing", false, QFTP_cwdNotFound, "home/"},
        {false, "home/", P("outside"), false, QFTP_cwdNoPermission, "home/"},
        // Clients that walk an absolute path from "/" pass the folders above an entry.
        {false, "home/", "/", true, QFTP_cwdNoPermission, "/"},
        {false, "home/", f.root, true, QFTP_cwdNoPermission, f.root},
        {true, "home/", "/", true, QFTP_cwdNoPermission, "home/"},
        {true, "home/ro/", "..", true, QFTP_cwdNoPermission, "home/"},
        {true, "home/", "..", true, QFTP_cwdNoPermission, "home/"},
        {true, "home/", "/secret", false, QFTP_cwdNoPermission, "home/"},
        {true, "home/", P("outside"), false, QFTP_cwdNotFound, "home/"},
    };
    for (const Case& c : cases) {
        f.Settings().SetOptionsShowRelativePath(c.relative);
        HostSession s(f, &ann);
        s.client.SetDirectory(P(c.from));
        bool allowed = true;  // as the engine asks: the hook only refuses
        // The error starts as the other kind, so a refusal that never sets it fails the check.
        QFTP_cwdError error = c.error == QFTP_cwdNoPermission ? QFTP_cwdNotFound : QFTP_cwdNoPermission;
        paths.ChangeDirectory(&s.client, c.to, allowed, error);
        EXPECT_EQ(allowed, c.allowed) << c.relative << " " << c.from << " " << c.to;
        if (!c.allowed) {
            EXPECT_EQ(error, c.error) << c.relative << " " << c.from << " " << c.to;
        }
        EXPECT_EQ(s.client.Directory(), P(c.now)) << c.relative << " " << c.from << " " << c.to;
    }
}

// Each case runs for ann's session and for a socket with no session. The stranger starts allowed
// and must end refused; ann's flag starts opposite to the expected verdict, so every hook must
// write its answer.
TEST_F(HostPaths, FileCommandsFollowTheRights) {
    enum Op { Dele, DeleDir, Mkd, List };
    struct Case {
        Op op;
        const char* path;
        bool allowed;
    } cases[] = {
        {Dele, "home/a.txt", true},
        {Dele, "home/ro/r.txt", false},
        {Dele, "home/nodel/n.txt", false},
        {Dele, "shared/d.txt", false},
        {Dele, "outside/o.txt", false},
        {DeleDir, "home/Sub/", true},
        {DeleDir, "home/ro/inner/", false},
        {DeleDir, "outside/", false},
        {Mkd, "home/new/", true},
        {Mkd, "home/ro/new/", false},
        {Mkd, "outside/new/", false},
        {List, "home/", true},
        {List, "shared/", true},
        {List, "home/secret/", false},
        {List, "outside/", false},
    };
    HostSession s(f, &ann);
    QFTP_TFtpCtrlSocket stranger(f.loop);  // no session: refused whatever the path
    for (const Case& c : cases) {
        for (QFTP_TFtpCtrlSocket* client : {&s.client, &stranger}) {
            std::string path = P(c.path);
            bool allowed = client == &s.client ? !c.allowed : true;
            switch (c.op) {
                case Dele: paths.ValidateDele(client, path, allowed); break;
                case DeleDir: paths.ValidateDeleDir(client, path, allowed); break;
                case Mkd: paths.MakeDirectory(client, path, allowed); break;
                case List: paths.ValidateListing(client, path, allowed); break;
            }
            EXPECT_EQ(allowed, client == &s.client && c.allowed) << c.op << " " << c.path;
        }
    }
    // Deciding is all: nothing was removed or made.
    EXPECT_TRUE(platform::FileExists(P("home/a.txt")));
    EXPECT_FALSE(platform::DirectoryExists(P("home/new")));
}

// With quota on, the DELE check subtracts the file's size from the usage before anything is
// deleted; the MDTM check leaves usage alone. The file is 10 bytes, so 100 becomes 90.
TEST_F(HostPaths, DeleteGivesBackQuotaButModificationTimeDoesNot) {
    const std::string file = f.File("home/ten.bin", "0123456789");
    ann.DiskQuotaEnabled = true;
    ann.DiskQuotaMax = 1000;
    struct Case {
        QFTP_TFtpCmdType cmd;
        int64_t usageAfter;
    } cases[] = {{QFTP_ftpcDELE, 90}, {QFTP_ftpcMDTM, 100}};
    for (const Case& c : cases) {
        ann.DiskQuotaUsage = 100;
        HostSession s(f, &ann);
        s.client.CurCmdType = c.cmd;
        std::string path = file;
        bool allowed = false;
        paths.ValidateDele(&s.client, path, allowed);
        EXPECT_TRUE(allowed) << c.cmd;
        EXPECT_EQ(ann.DiskQuotaUsage, c.usageAfter) << c.cmd;
    }
}

// RNFR needs an existing source its folder's rights allow to be moved; RNTO checks the source
// again, the target folder's rights and the banned-name list, so a.txt to a.exe is refused by
// "-*.exe". Renaming onto itself is allowed.
TEST_F(HostPaths, Rename) {
    ann.BannedFileList.Items = {"-*.exe"};
    struct Case {
        QFTP_TFtpCmdType cmd;
        const char* from;
        const char* to;
        bool allowed;
    } cases[] = {
        {QFTP_ftpcRNFR, "home/a.txt", "", true},
        {QFTP_ftpcRNFR, "home/ro/r.txt", "", false},  // may read, not delete
        {QFTP_ftpcRNFR, "home/nodel/n.txt", "", false},
        {QFTP_ftpcRNFR, "home/Sub", "", true},
        {QFTP_ftpcRNFR, "home/ro/inner", "", false},
        {QFTP_ftpcRNFR, "home/missing", "", false},
        {QFTP_ftpcRNTO, "home/a.txt", "home/b.txt", true},
        {QFTP_ftpcRNTO, "home/a.txt", "home/a.txt", true},
        {QFTP_ftpcRNTO, "home/a.txt", "home/ro/b.txt", false},
        // The target's folder may be written but nothing there replaced.
        {QFTP_ftpcRNTO, "home/a.txt", "home/nodel/b.txt", false},
        {QFTP_ftpcRNTO, "home/a.txt", "home/a.exe", false},
        {QFTP_ftpcRNTO, "home/ro/r.txt", "home/r.txt", false},
        {QFTP_ftpcRNTO, "home/Sub", "home/Sub2", true},
        {QFTP_ftpcRNTO, "home/Sub", "home/ro/Sub2", false},
    };
    for (const Case& c : cases) {
        HostSession s(f, &ann);
        s.client.CurCmdType = c.cmd;
        s.client.FromFileName = P(c.from);
        // An empty target stays empty, because P would turn it into the fixture root.
        s.client.ToFileName = *c.to ? P(c.to) : "";
        bool allowed = false;  // as the engine asks
        paths.ValidateRename(&s.client, allowed);
        EXPECT_EQ(allowed, c.allowed) << c.cmd << " " << c.from << " -> " << c.to;
    }
}

// The program folder gets full rights, so every refusal comes from the protection settings:
// protected, it can be neither listed nor entered, and with children included nothing can be made
// below it.
TEST_F(HostPaths, ProgramFolderIsProtected) {
    const std::string exe = platform::ExecutableDir();
    ann.Directories.AddEntry({exe, TQLFDirAccessRights::GetAccessRightsAsSetList("RWDAMLSK")});
    struct Case {
        bool protect, children;
        bool listFolder, makeBelow;
    } cases[] = {
        {true, true, false, false},
        {true, false, false, true},  // the folder only
        {false, true, true, true},
    };
    for (const Case& c : cases) {
        f.Settings().SetOptionsProtectInstallDir(c.protect);
        f.Settings().SetOptionsProtectInstallDirChildren(c.children);
        HostSession s(f, &ann);
        std::string path = exe;
        bool allowed = false;
        paths.ValidateListing(&s.client, path, allowed);
        EXPECT_EQ(allowed, c.listFolder) << c.protect << c.children;
        allowed = false;
        paths.MakeDirectory(&s.client, exe + "qf-never-made/", allowed);
        EXPECT_EQ(allowed, c.makeBelow) << c.protect << c.children;
        bool entered = true;
        QFTP_cwdError error = QFTP_cwdNotFound;
        paths.ChangeDirectory(&s.client, exe, entered, error);
        EXPECT_EQ(entered, !c.protect) << c.protect << c.children;
    }
}

// A links file in the home maps pub to the shared folder. Removing or renaming pub flags a link
// error and keeps the path home/pub, while entering pub or reading through it resolves to the
// target.
TEST_F(HostPaths, VirtualFolderItselfCannotBeRemovedOrRenamed) {
    f.File("home/links.txt", "pub|" + P("shared") + "\n");
    ann.VFSSystemEnabled = ann.VFSAddLinksFromFileEnabled = true;
    ann.VFSAddLinksFromFileValue = "links.txt";
    struct Case {
        QFTP_TFtpCmdType cmd;
        const char* name;
        bool linkError;
        const char* path;
    } cases[] = {
        {QFTP_ftpcRMD, "pub", true, "home/pub"},
        {QFTP_ftpcRNFR, "pub", true, "home/pub"},
        {QFTP_ftpcRNTO, "pub", true, "home/pub"},
        {QFTP_ftpcCWD, "pub", false, "shared/"},  // entered, it leads to its target
        {QFTP_ftpcRETR, "pub/d.txt", false, "shared/d.txt"},
        {QFTP_ftpcRMD, "Sub", false, "home/Sub/"},  // a real folder
    };
    for (const Case& c : cases) {
        HostSession s(f, &ann);
        s.client.CurCmdType = c.cmd;
        // Seeded opposite to the expectation, so BuildFilePath must set the flag either way.
        bool link = !c.linkError;
        EXPECT_EQ(Build(s, s.Home(), c.name, &link), P(c.path)) << c.cmd << " " << c.name;
        EXPECT_EQ(link, c.linkError) << c.cmd << " " << c.name;
    }
}

}  // namespace
