/*
 * Checks the ratio and quota rules as pure functions. They decide whether a download may start
 * given the credit, how transfers move that credit, and which status lines clients see. A ratio is
 * a method followed by two numbers, shown as a to b. Methods 0 and 2 count bytes, and 1 and 3
 * count files. Methods 0 and 1 speak of the current connection, 2 and 3 of the account. The other
 * methods shown neither refuse nor charge.
 */
#include "accounts/QLFTypesRatioQuota.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// The upload still needed is what is left to send minus the credit, scaled by a over b. At 2 to 1,
// with credit 1500 and a 1501-byte file, that is (1501 - 1500) × 2 = 2 bytes.
TEST(QLFRatio, DownloadDecisions) {
    struct Case {
        TQLFRatio ratio;
        double credit;
        int64_t size, restart;
        bool allowed;
        const char* need;
    } cases[] = {
        // bytes: what is left to send must fit the credit
        {{2, 2, 1}, 1500, 1501, 0, false, "You need to Upload : 2 byte(s)."},
        {{2, 2, 1}, 1500, 1500, 0, true, ""},
        {{0, 1, 1}, 4000, 5000, 1000, true, ""},  // a resumed download needs only the rest
        {{0, 1, 1}, 3999, 5000, 1000, false, "You need to Upload : 1 byte(s)."},
        {{0, 1, 1}, -10, 0, 0, false, "You need to Upload : 10 byte(s)."},  // a debt blocks even empty files
        {{2, 1, 4}, 0, 6LL << 30, 0, false, "You need to Upload : 1610612736 byte(s)."},  // over 4 GiB
        {{0, 1, 1}, double(5LL << 30), 5LL << 30, 0, true, ""},
        // files: the credit truncated must be above zero
        {{1, 3, 1}, 0.5, 10, 0, false, "You need to Upload : 3 file(s)."},
        {{3, 1, 3}, 0, 10, 0, false, "You need to Upload : 1 file(s)."},  // at least one
        {{3, 1, 1}, 1.0, 10, 0, true, ""},
        {{3, 1, 1}, -2, 10, 0, false, "You need to Upload : 1 file(s)."},
        // an unknown method refuses nothing
        {{7, 1, 1}, -100, 10, 0, true, ""},
        // a zero in the ratio counts as one rather than dividing by zero
        {{0, 0, 0}, 0, 10, 0, false, "You need to Upload : 10 byte(s)."},
    };
    for (const Case& c : cases) {
        const TQLFRatioDownloadDecision d = QLFRatioCheckDownload(c.ratio, c.credit, c.size, c.restart);
        EXPECT_EQ(d.Allowed, c.allowed) << int(c.ratio.Method) << " credit " << c.credit << " size " << c.size;
        EXPECT_EQ(d.NeedText, c.need) << int(c.ratio.Method) << " credit " << c.credit << " size " << c.size;
    }
}

// An upload adds its bytes times b over a, so 3000 bytes at 2 to 1 give 1500. File methods add b
// over a per upload and take one per download. Undoing the upload must restore the starting
// credit.
TEST(QLFRatio, CreditMovesWithTransfers) {
    struct Case {
        TQLFRatio ratio;
        double before;
        int64_t uploaded;
        double afterUpload, afterDownload;
    } cases[] = {
        {{2, 2, 1}, 0, 3000, 1500, 1500},  // bytes were charged block by block
        {{0, 1, 3}, 10, 100, 310, 310},
        {{0, 1, 1}, 0, 6LL << 30, double(6LL << 30), double(6LL << 30)},
        {{1, 3, 1}, 0, 5, 1.0 / 3.0, 1.0 / 3.0 - 1},  // one upload, whatever its size
        {{3, 1, 2}, 1, 0, 3, 2},
        {{9, 1, 1}, 4, 100, 4, 4},
        {{0, 0, 1}, 0, 100, 100, 100},  // no division by zero
    };
    for (const Case& c : cases) {
        const double up = QLFRatioCreditAfterUpload(c.ratio, c.before, c.uploaded);
        EXPECT_DOUBLE_EQ(up, c.afterUpload) << int(c.ratio.Method);
        EXPECT_TRUE(std::isfinite(up));
        EXPECT_DOUBLE_EQ(QLFRatioCreditAfterDownload(c.ratio, up), c.afterDownload) << int(c.ratio.Method);
        EXPECT_DOUBLE_EQ(QLFRatioCreditUndoUpload(c.ratio, up, c.uploaded), c.before) << int(c.ratio.Method);
    }
}

// Byte credit is shown in MBytes only above 1 MiB and in Kbytes only above 1024 bytes, truncated,
// so 1500 shows 1 Kbytes. The bytes and Files units are followed by two spaces.
TEST(QLFRatio, StatusTexts) {
    struct Case {
        TQLFRatio ratio;
        double credit;
        const char* text;
    } cases[] = {
        {{0, 2, 1}, 3 * 1048576.0 + 1,
         "INFO: Private P2P: Using P2P-Ratio of 2 to 1. Credit is 3 MBytes for current connection."},
        {{0, 2, 1}, 1048576, "INFO: Private P2P: Using P2P-Ratio of 2 to 1. Credit is 1024 Kbytes for current connection."},
        {{0, 2, 1}, 1024, "INFO: Private P2P: Using P2P-Ratio of 2 to 1. Credit is 1024 bytes  for current connection."},
        {{1, 1, 1}, 2, "INFO: Private P2P: Using P2P-Ratio of 1 to 1. Credit is 2 Files  for current connection."},
        {{2, 1, 1}, 1500, "INFO: Private P2P: Using P2P-Ratio of 1 to 1. Credit is 1 Kbytes for ftp-account."},
        {{2, 1, 1}, -5, "INFO: Private P2P: Using P2P-Ratio of 1 to 1. Credit is -5 bytes  for ftp-account."},
        {{3, 4, 1}, 0, "INFO: Private P2P: Using P2P-Ratio of 4 to 1. Credit is 0 Files  for ftp-account."},
        {{4, 1, 1}, 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(QLFRatioStatusText(c.ratio, c.credit), c.text);
}

// Sizes stay in MiBytes however large, so 5 GiB shows 5120 MiBytes, and Available is the maximum
// less the usage.
TEST(QLFQuota, StatusTextAndLimit) {
    EXPECT_EQ(QLFQuotaStatusText(20000, 2097152),
              "INFO: Disk Quota: Current Status is 20 KiBytes (Max:2 MiBytes) Available:2 MiBytes");
    EXPECT_EQ(QLFQuotaStatusText(9999, 9999),
              "INFO: Disk Quota: Current Status is 9999 Bytes (Max:10 KiBytes) Available:0 Bytes");
    EXPECT_EQ(QLFQuotaStatusText(5LL << 30, 6LL << 30),
              "INFO: Disk Quota: Current Status is 5120 MiBytes (Max:6144 MiBytes) Available:1024 MiBytes");

    // Exceeding means the usage plus the block goes past the maximum: 1040000 + 8576 equals
    // 1048576 and fits, while one byte more does not. A maximum of zero refuses any byte, and the
    // sum near INT64_MAX must not wrap.
    struct Case {
        int64_t usage, block, max;
        bool exceeds;
    } cases[] = {
        {1040000, 8576, 1048576, false}, {1040000, 8577, 1048576, true}, {0, 0, 0, false},
        {0, 1, 0, true},                 {INT64_MAX - 1, 4096, INT64_MAX, true},  // no overflow near the top
        {5LL << 30, 1, 5LL << 30, true},
    };
    for (const Case& c : cases) EXPECT_EQ(QLFQuotaWouldExceed(c.usage, c.block, c.max), c.exceeds) << c.usage << "+" << c.block;
}

}  // namespace
