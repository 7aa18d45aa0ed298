/*
 * Tests QFTP_TDigest over SHA-256, SHA-1, MD5 and CRC32, which hashes bytes fed through Update and
 * returns lowercase hex from HexFinal. It also tests the helpers that name the algorithms, build
 * the feature line and look an algorithm up by name. The last test runs QFTP_THashPool::Compute on
 * an open file over a start and length and checks the hex and error it writes back into the job.
 */
#include "ftp/qftp_hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ftp/qftp_hashpool.h"
#include "platform/file_io.h"
#include "test_files.h"

namespace {

// Feeds the whole string in a single Update, as the reference that the piecewise test compares
// against.
std::string Digest(QFTP_THashAlgo algo, const std::string& data) {
    QFTP_TDigest d(algo);
    d.Update(data.data(), data.size());
    return d.HexFinal();
}

// Published vectors of each algorithm.
TEST(QFTP_TDigest, KnownVectors) {
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    struct Case {
        QFTP_THashAlgo algo;
        std::string data, hex;
    } cases[] = {
        {QFTP_hashSHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {QFTP_hashSHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {QFTP_hashSHA1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {QFTP_hashSHA1, fox, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
        {QFTP_hashMD5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {QFTP_hashMD5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {QFTP_hashCRC32, "abc", "352441c2"},
        {QFTP_hashCRC32, fox, "414fa339"},
        {QFTP_hashCRC32, "", "00000000"},
        {QFTP_hashCRC32, "123456789", "cbf43926"},
    };
    // Empty input still gives full-length hex; for CRC32 that is eight zeros.
    for (const Case& c : cases) EXPECT_EQ(Digest(c.algo, c.data), c.hex) << QFTP_HashName(c.algo) << " " << c.data;
}

// Pieces of any length, at any alignment, give the digest of the whole: what a
// file read block by block relies on (CRC32 takes eight bytes a step).
TEST(QFTP_TDigest, PiecesMakeTheWhole) {
    std::string data;
    // 5000 bytes from a formula, wrapping through char, so the data has no short repeating
    // pattern.
    for (int i = 0; i < 5000; ++i) data += char(i * 131 + (i >> 3));
    // Walks every algorithm by casting each index below QFTP_hashCount.
    for (int a = 0; a < QFTP_hashCount; ++a) {
        const auto algo = QFTP_THashAlgo(a);
        QFTP_TDigest d(algo);
        // Piece lengths run 1, 2, …, 13 and then start over (13 % 13 + 1 = 1), so pieces begin at
        // every alignment. std::min cuts the last piece to what remains.
        for (size_t at = 0, n = 1; at < data.size(); at += n, n = n % 13 + 1)
            d.Update(data.data() + at, std::min(n, data.size() - at));
        EXPECT_EQ(d.HexFinal(), Digest(algo, data)) << QFTP_HashName(algo);
    }
}

TEST(QFTP_HashNames, NamesFeatureAndLookup) {
    // All four names appear in a fixed order, and the star marks the algorithm passed in.
    EXPECT_EQ(QFTP_HashFeature(QFTP_hashSHA256), "HASH SHA-256*;SHA-1;MD5;CRC32");
    EXPECT_EQ(QFTP_HashFeature(QFTP_hashCRC32), "HASH SHA-256;SHA-1;MD5;CRC32*");
    struct Case {
        const char* name;
        bool known;
        QFTP_THashAlgo algo;
    } cases[] = {
        {"SHA-256", true, QFTP_hashSHA256}, {"sha-1", true, QFTP_hashSHA1}, {"Md5", true, QFTP_hashMD5},
        {"crc32", true, QFTP_hashCRC32},    {"SHA256", false, {}},          {"SHA-512", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        // Preset to an out-of-range value; it is compared only for the names that are known.
        QFTP_THashAlgo got = QFTP_hashCount;
        // Lookup ignores case but needs the hyphen: "sha-1" is found, "SHA256" is not, and neither
        // is an empty name.
        EXPECT_EQ(QFTP_HashByName(c.name, &got), c.known) << c.name;
        if (c.known) {
            EXPECT_EQ(got, c.algo) << c.name;
        }
    }
}

// A job reads only its range, and says so when the file ends before the range does.
TEST(QFTP_THashPool, ComputeReadsTheRangeAndNoticesAShortFile) {
    testfiles::TempDir dir;
    // A ten-byte file, so a range ending past byte 10 runs off its end.
    testfiles::Write(dir / "f", "0123456789");
    struct Case {
        int64_t start, length;
        std::string hex;
        int error;
    } cases[] = {
        {0, 10, Digest(QFTP_hashMD5, "0123456789"), 0},
        {3, 4, Digest(QFTP_hashMD5, "3456"), 0},
        {0, 0, Digest(QFTP_hashMD5, ""), 0},
        {8, 5, "", EIO},  // the file shrank since the range was checked
    };
    for (const Case& c : cases) {
        QFTP_THashJob job;
        int err = 0;
        job.file = platform::FileOpen(dir / "f", platform::FileOpenMode::Read, &err);
        job.algo = QFTP_hashMD5;
        job.start = c.start;
        job.length = c.length;
        // Compute is static and writes its results only into the job's hex and error.
        QFTP_THashPool::Compute(job);
        EXPECT_EQ(job.hex, c.hex) << c.start << "+" << c.length;
        EXPECT_EQ(job.error, c.error) << c.start << "+" << c.length;
    }
}

}  // namespace
