/*
 * Tests for TQLFHostTransfers, which polices data transfers. It covers the disk quota per upload
 * block, ratio credit per download block or finished file, and the status lines added to final
 * replies. It also covers the checks before STOR, APPE and RETR, and the clean-up after a transfer
 * closes. Where a test chains calls, it uses ValidatePut, then StorDataAvailable for each block,
 * then StorSessionClosed. State passes between these calls through the session's user record
 * (FUploadTargetExisted, FIsRequestedDownloadAFreeFile, FUploadReceived) and through ann's account
 * fields.
 */
#include <gtest/gtest.h>

#include "app/QLFHostTransfers.h"
#include "host_fixture.h"
#include "platform/file_io.h"

namespace {

using hosttest::HostFixture;
using hosttest::HostSession;

class HostTransfers : public ::testing::Test {
protected:
    HostFixture f;
    TQLFHostTransfers transfers{f.core};
    // Four folder entries with different rights strings. Which entry covers a path decides the
    // upload and download cases below.
    TQLFUserAcct& ann = f.AddUser("ann", {{"home", "RWDAMLSK"},
                                          {"home/ro", "R----LS-"},
                                          {"home/nodel", "RW-AMLS-"},
                                          {"home/secret", "--------"}});

    // Creates the targets the cases stat: Sub as a folder, n.txt for a replace without delete
    // rights, s.txt in the folder with no rights, and o.txt outside every folder entry.
    HostTransfers() {
        f.Dir("home/Sub");
        for (const char* file : {"home/a.txt", "home/nodel/n.txt", "home/secret/s.txt"}) f.File(file);
        f.File("outside/o.txt");
    }
    std::string P(const std::string& rel) const { return f.root + rel; }

    // Turns ratios on for ann with the given counting method and account credit. Cases that need
    // ratios off clear PrivateP2PRatioEnabled again afterwards.
    void Ratio(uint8_t method, double credit) {
        ann.PrivateP2PRatioEnabled = true;
        ann.PrivateP2PRatioCountMethod = method;
        ann.PrivateP2PRatioCreditValue = credit;
    }
    void Quota(int64_t usage, int64_t max) {
        ann.DiskQuotaEnabled = true;
        ann.DiskQuotaUsage = usage;
        ann.DiskQuotaMax = max;
    }
    // Searches every answer sent so far, not just the last one. Where a test does not clear the
    // list, the search spans all of its cases.
    bool Answered(const std::string& part) const {
        for (const std::string& a : f.answers)
            if (a.find(part) != std::string::npos) return true;
        return false;
    }
};

// StorDataAvailable adds each block's length to DiskQuotaUsage unless the sum would pass
// DiskQuotaMax. 900 + 100 reaches 1000 exactly and is accepted. 900 + 101 would make 1001, so the
// block is refused: QuotaError is set, the transfer is aborted and usage stays at 900. With the
// quota off there is no limit and usage is not counted.
TEST_F(HostTransfers, QuotaStopsTheBlockThatWouldPassIt) {
    struct Case {
        bool quota;
        int64_t usage, max;
        int32_t len;
        bool stopped;
        int64_t usageAfter;
    } cases[] = {
        {true, 900, 1000, 100, false, 1000},  // fills it exactly
        {true, 900, 1000, 101, true, 900},
        {true, 1000, 1000, 1, true, 1000},
        {true, 0, 1000, 1, false, 1},
        {false, 900, 1000, 5000, false, 900},
    };
    for (const Case& c : cases) {
        ann.DiskQuotaEnabled = c.quota;
        ann.DiskQuotaUsage = c.usage;
        ann.DiskQuotaMax = c.max;
        HostSession s(f, &ann);
        int32_t len = c.len;
        transfers.StorDataAvailable(&s.client, len);
        const std::string what = std::to_string(c.usage) + "+" + std::to_string(c.len);
        EXPECT_EQ(s.client.QuotaError, c.stopped) << what;
        EXPECT_EQ(s.client.AbortingTransfer(), c.stopped) << what;
        EXPECT_EQ(ann.DiskQuotaUsage, c.usageAfter) << what;
        // A stopped block is not written, so it does not count as received.
        EXPECT_EQ(s.user.FUploadReceived, c.stopped ? 0 : c.len) << what;
    }
}

// UpdateXfer charges bytes against credit only on RETR, with a data connection up, ratios on, a
// file that is not free and a method that counts bytes. Then 1000 - 300 leaves 700, in the session
// for BytesPerSession or in the account for BytesPerAccount. FStatsBytesDown counts the 300 on any
// RETR with a data connection, whether charged or not.
TEST_F(HostTransfers, DownloadBlocksTakeByteCreditOnlyForRetrOfAChargedFile) {
    struct Case {
        QFTP_TFtpCmdType cmd;
        bool dataUp, ratio, free;
        uint8_t method;
        double creditAfter;
        int64_t bytesDown;
    } cases[] = {
        {QFTP_ftpcRETR, true, true, false, QLFRatio_BytesPerSession, 700, 300},
        {QFTP_ftpcRETR, true, true, false, QLFRatio_BytesPerAccount, 700, 300},
        {QFTP_ftpcRETR, true, true, true, QLFRatio_BytesPerSession, 1000, 300},  // a free file
        {QFTP_ftpcRETR, true, true, false, QLFRatio_FilesPerSession, 1000, 300},  // charged per file at the end
        {QFTP_ftpcRETR, true, true, false, QLFRatio_FilesPerAccount, 1000, 300},
        {QFTP_ftpcRETR, true, false, false, QLFRatio_BytesPerSession, 1000, 300},
        {QFTP_ftpcLIST, true, true, false, QLFRatio_BytesPerSession, 1000, 0},
        {QFTP_ftpcRETR, false, true, false, QLFRatio_BytesPerSession, 1000, 0},  // no data connection
    };
    for (const Case& c : cases) {
        Ratio(c.method, 1000);
        ann.PrivateP2PRatioEnabled = c.ratio;
        HostSession s(f, &ann);
        if (c.dataUp) s.ConnectData();
        s.client.CurCmdType = c.cmd;
        s.user.FIsRequestedDownloadAFreeFile = c.free;
        transfers.UpdateXfer(&s.client, 300);
        // Session credit is read for methods numbered at or below FilesPerSession and account
        // credit otherwise, which assumes the per-session constants come first.
        const double credit = c.method <= QLFRatio_FilesPerSession ? s.user.FPrivateP2PRatioCreditValue
                                                                  : ann.PrivateP2PRatioCreditValue;
        const std::string what = std::to_string(c.cmd) + " data " + std::to_string(c.dataUp) + " ratio " +
                                 std::to_string(c.ratio) + " free " + std::to_string(c.free) + " method " +
                                 std::to_string(c.method);
        EXPECT_EQ(credit, c.creditAfter) << what;
        EXPECT_EQ(s.user.FStatsBytesDown, c.bytesDown) << what;
    }
}

// StatusLines gives one prefixed line per enabled feature, ratio first and quota second, joined by
// CRLF with no trailing separator. With neither feature on it is empty.
TEST_F(HostTransfers, StatusLinesBeforeTheFinalReply) {
    struct Case {
        bool ratio, quota;
        int lines;
    } cases[] = {{false, false, 0}, {true, false, 1}, {false, true, 1}, {true, true, 2}};
    for (const Case& c : cases) {
        ann.PrivateP2PRatioEnabled = c.ratio;
        ann.DiskQuotaEnabled = c.quota;
        ann.DiskQuotaMax = 1 << 20;
        ann.DiskQuotaUsage = 1024;
        HostSession s(f, &ann);
        std::string want;
        if (c.ratio) want = "226-" + transfers.RatioText(s.user);
        if (c.quota) want += std::string(want.empty() ? "" : "\r\n") + "226-" + transfers.QuotaText(s.user);
        EXPECT_EQ(transfers.StatusLines(s.user, "226-"), want) << c.ratio << c.quota;
        if (c.ratio) {
            EXPECT_NE(transfers.RatioText(s.user).find("Private P2P"), std::string::npos);
        }
        if (c.quota) {
            EXPECT_NE(transfers.QuotaText(s.user).find("Disk Quota"), std::string::npos);
        }
    }
    // With the quota off, QuotaText itself is empty.
    HostSession s(f, &ann);
    ann.DiskQuotaEnabled = false;
    s.Login(ann);
    EXPECT_EQ(transfers.QuotaText(s.user), "");
}

// ValidatePut refuses banned names, folders, paths where the covering entry lacks write rights,
// and paths outside the account's folders. A STOR over an existing file also needs delete rights,
// so home/nodel accepts a new file but not n.txt. APPE still accepts a.txt while a banned-file
// list is in place.
TEST_F(HostTransfers, WhatMayBeUploaded) {
    ann.BannedFileList.Items = {"-*.exe"};
    struct Case {
        bool append;
        const char* path;
        bool allowed;
    } cases[] = {
        {false, "home/new.txt", true},
        {false, "home/new.exe", false},  // banned type
        {false, "home/Sub", false},      // a folder
        {false, "home/ro/new.txt", false},
        {false, "home/nodel/new.txt", true},
        {false, "home/nodel/n.txt", false},  // replacing needs delete
        {false, "outside/new.txt", false},
        {true, "home/a.txt", true},  // with a banned-file list in place
        {true, "home/x.exe", false},
        {true, "home/Sub", false},
        {true, "home/ro/new.txt", false},
    };
    for (const Case& c : cases) {
        HostSession s(f, &ann);
        std::string path = P(c.path);
        // Preset to the opposite of the expected answer, so each case proves that ValidatePut
        // writes the flag.
        bool allowed = !c.allowed;
        transfers.ValidatePut(&s.client, path, allowed, c.append);
        EXPECT_EQ(allowed, c.allowed) << c.append << " " << c.path;
    }
    EXPECT_TRUE(Answered("550-file type is banned"));
    EXPECT_FALSE(platform::FileExists(P("home/new.txt")));  // deciding creates nothing
}

// AdvancedAllowXferDir 1 refuses uploads and 2 refuses downloads, each with a notice naming the
// mode; 0 allows both directions. Each mode is checked for both STOR and APPE.
TEST_F(HostTransfers, ServerModeRefusesOneDirection) {
    struct Case {
        int mode;
        bool get, put;
        const char* said;
    } cases[] = {{0, true, true, nullptr}, {1, true, false, "DOWNLOAD-ONLY"}, {2, false, true, "UPLOAD-ONLY"}};
    for (const Case& c : cases) {
        f.Settings().SetAdvancedAllowXferDir(c.mode);
        f.answers.clear();
        HostSession s(f, &ann);
        std::string path = P("home/a.txt");
        bool allowed = false;
        transfers.ValidateGet(&s.client, path, allowed);
        EXPECT_EQ(allowed, c.get) << c.mode;
        for (bool append : {false, true}) {
            allowed = false;
            transfers.ValidatePut(&s.client, path, allowed, append);
            EXPECT_EQ(allowed, c.put) << c.mode << append;
        }
        if (c.said) {
            EXPECT_TRUE(Answered(c.said)) << c.mode;
        }
    }
}

// When a STOR will replace a file, ValidatePut records that the target existed and takes the old
// size off the quota at once: 100 - 10 leaves 90. APPE keeps the existing bytes, so a second check
// as an append leaves 90.
TEST_F(HostTransfers, ReplacingAFileGivesBackItsQuota) {
    const std::string file = f.File("home/ten.bin", "0123456789");
    Quota(100, 1000);
    HostSession s(f, &ann);
    std::string path = file;
    bool allowed = false;
    transfers.ValidatePut(&s.client, path, allowed, false);
    EXPECT_TRUE(allowed);
    EXPECT_TRUE(s.user.FUploadTargetExisted);
    EXPECT_EQ(ann.DiskQuotaUsage, 90);
    // Appending keeps what is there.
    transfers.ValidatePut(&s.client, path, allowed, true);
    EXPECT_EQ(ann.DiskQuotaUsage, 90);
}

// A ratio download needs credit of at least the file size: 10 credit allows the 10-byte file, but
// 9 does not. Names matching the free-file list pass with no credit and set
// FIsRequestedDownloadAFreeFile. Files in the no-rights folder or outside the account are refused
// whether or not ratios are on.
TEST_F(HostTransfers, WhatMayBeDownloaded) {
    f.File("home/ten.bin", "0123456789");
    f.File("home/ten.free", "0123456789");
    TQLFStringList free;
    free.Items = {"*.free"};
    f.Settings().SetFreeFiles_ListOfFiles(free);
    struct Case {
        const char* path;
        bool ratio;
        double credit;
        bool allowed, free;
    } cases[] = {
        {"home/a.txt", false, 0, true, false},
        {"home/secret/s.txt", false, 0, false, false},
        {"outside/o.txt", false, 0, false, false},
        {"home/ten.bin", true, 10, true, false},
        {"home/ten.bin", true, 9, false, false},  // not enough credit
        {"home/ten.free", true, 0, true, true},
    };
    for (const Case& c : cases) {
        Ratio(QLFRatio_BytesPerSession, c.credit);
        ann.PrivateP2PRatioEnabled = c.ratio;
        f.answers.clear();
        HostSession s(f, &ann);
        std::string path = P(c.path);
        bool allowed = !c.allowed;
        transfers.ValidateGet(&s.client, path, allowed);
        EXPECT_EQ(allowed, c.allowed) << c.path << " " << c.credit;
        if (c.allowed) {
            EXPECT_EQ(s.user.FIsRequestedDownloadAFreeFile, c.free) << c.path;
        }
        // The notice about credits appears only when ratios are on and the download was refused.
        EXPECT_EQ(Answered("enough credits"), c.ratio && !c.allowed) << c.path << " " << c.credit;
    }
}

// With FilesPerSession, RetrSessionClosed takes one credit for a completed, charged RETR, so 3
// becomes 2. A free file, an aborted transfer or a LIST leaves 3. It sends exactly one reply:
// 226-, or 426- when aborted, followed by the ratio text with the credit that is left. It counts
// an aborted download as failed and clears the free-file flag in every case.
TEST_F(HostTransfers, FinishedDownloadChargesFileCredit) {
    struct Case {
        QFTP_TFtpCmdType cmd;
        bool free, aborted;
        double creditAfter;
        const char* replyStart;
    } cases[] = {
        {QFTP_ftpcRETR, false, false, 2, "226-"},
        {QFTP_ftpcRETR, true, false, 3, "226-"},
        {QFTP_ftpcRETR, false, true, 3, "426-"},  // a failed download costs nothing
        {QFTP_ftpcLIST, false, false, 3, "226-"},
    };
    for (const Case& c : cases) {
        Ratio(QLFRatio_FilesPerSession, 3);
        f.answers.clear();
        HostSession s(f, &ann);
        s.client.CurCmdType = c.cmd;
        s.client.FilePath = P("home/a.txt");
        s.client.SetAbortingTransfer(c.aborted);
        s.user.FIsRequestedDownloadAFreeFile = c.free;
        transfers.RetrSessionClosed(&s.client, 0);
        const std::string what = std::to_string(c.cmd) + " free " + std::to_string(c.free) + " aborted " +
                                 std::to_string(c.aborted);
        EXPECT_EQ(s.user.FPrivateP2PRatioCreditValue, c.creditAfter) << what;
        ASSERT_EQ(f.answers.size(), 1u) << what;
        // The status lines tell the credit that is left.
        EXPECT_EQ(f.answers[0], c.replyStart + transfers.RatioText(s.user)) << what;
        EXPECT_EQ(s.user.FStatsFailedDown, c.aborted ? 1 : 0) << what;
        EXPECT_FALSE(s.user.FIsRequestedDownloadAFreeFile) << what;
    }
}

// Each case stores a 10-byte block into a 10-byte file, starting from credit 0 and usage 100, so a
// kept upload ends with credit 10 and usage 110. Only an aborted upload with DeletePartialUploads
// on loses the file, and then credit and usage return to 0 and 100. A completed upload is kept
// even with the option on. Aborted uploads count as failed.
TEST_F(HostTransfers, FinishedUpload) {
    struct Case {
        bool aborted, deletePartial;
        bool kept;
        double creditAfter;
        int64_t usageAfter;
        const char* finalReply;
    } cases[] = {
        {false, false, true, 10, 110, "226 File received ok."},
        {false, true, true, 10, 110, "226 File received ok."},
        {true, false, true, 10, 110, "426 Connection closed; Transfer Aborted."},
        // A deleted partial upload earns nothing and gives its space back.
        {true, true, false, 0, 100, "426 Connection closed; Transfer Aborted."},
    };
    for (const Case& c : cases) {
        f.Settings().SetOptionsDeletePartialUploads(c.deletePartial);
        Ratio(QLFRatio_BytesPerSession, 0);
        Quota(100, 1000);
        f.answers.clear();
        // Recreated in each case because the delete case removes it.
        const std::string file = f.File("home/up.bin", "0123456789");
        HostSession s(f, &ann);
        s.client.CurCmdType = QFTP_ftpcSTOR;
        s.client.FilePath = file;
        int32_t len = 10;
        transfers.StorDataAvailable(&s.client, len);
        s.client.SetAbortingTransfer(c.aborted);
        transfers.StorSessionClosed(&s.client, 0);
        const std::string what = std::string("aborted ") + (c.aborted ? "1" : "0") + " delete " +
                                 (c.deletePartial ? "1" : "0");
        EXPECT_EQ(platform::FileExists(file), c.kept) << what;
        EXPECT_EQ(s.user.FPrivateP2PRatioCreditValue, c.creditAfter) << what;
        EXPECT_EQ(ann.DiskQuotaUsage, c.usageAfter) << what;
        ASSERT_FALSE(f.answers.empty()) << what;
        EXPECT_EQ(f.answers.back(), c.finalReply) << what;
        EXPECT_EQ(s.user.FStatsFailedUp, c.aborted ? 1 : 0) << what;
    }
}

// With usage already at 1000 of 1000, the first block sets QuotaError. StorSessionClosed then
// replies 452 with the quota text and counts a failed upload. The file is removed only if the
// target did not exist before the upload and is still empty. A file that existed, or one holding
// data, stays.
TEST_F(HostTransfers, UploadStoppedByTheQuota) {
    struct Case {
        bool existed;
        const char* data;
        bool kept;
    } cases[] = {
        {false, "", false},  // made for this upload and still empty: not left behind
        {true, "", true},
        {false, "part", true},
    };
    for (const Case& c : cases) {
        Quota(1000, 1000);
        f.answers.clear();
        const std::string file = f.File("home/full.bin", c.data);
        HostSession s(f, &ann);
        s.client.CurCmdType = QFTP_ftpcSTOR;
        s.client.FilePath = file;
        s.user.FUploadTargetExisted = c.existed;
        int32_t len = 10;
        transfers.StorDataAvailable(&s.client, len);
        ASSERT_TRUE(s.client.QuotaError);
        transfers.StorSessionClosed(&s.client, 0);
        EXPECT_EQ(platform::FileExists(file), c.kept) << c.existed << " " << c.data;
        ASSERT_FALSE(f.answers.empty());
        EXPECT_EQ(f.answers.back(), "452 " + transfers.QuotaText(s.user));
        EXPECT_EQ(s.user.FStatsFailedUp, 1);
    }
}

}  // namespace
