/*
 * Tests the debug tracer from outside: whether it logs at all given its arguments, how a full
 * trace file is rotated into a ZIP and numbering goes on, whether concurrent records stay whole,
 * and how secrets in settings text are masked. Records splits a trace file by its framing: each
 * payload follows an eight-byte header of a fixed marker word and a little-endian length. Unzip
 * reads back the single entry of a rotated archive, so every check is made on files on disk.
 */
#include "monitor/QLFLoggingDebug.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <thread>

#include "platform/file_io.h"
#include "test_files.h"

namespace {

using testfiles::TempDir;

// Splits a trace file into its records; false when the framing is broken.
bool Records(const std::string& data, std::vector<std::string>* out) {
    size_t p = 0;
    // Reads four bytes as little-endian, the byte at at+3 ending up most significant: bytes 04 00
    // 00 7F give 0x7F000004.
    auto le32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(data[at + size_t(i)]);
        return v;
    };
    while (p < data.size()) {
        // A header that does not fit, or whose first word is not the marker, fails the whole
        // parse; an empty input gives true with no records.
        if (p + 8 > data.size() || le32(p) != 0x7F000004) return false;
        uint32_t len = le32(p + 4);
        // A length that runs past the end of the data means a cut-off record.
        if (p + 8 + len > data.size()) return false;
        out->push_back(data.substr(p + 8, len));
        p += 8 + len;
    }
    return true;
}

std::string Unzip(const std::string& zipPath) {
    int err = 0;
    // On any open failure the empty string comes back, which Records accepts as zero records, so
    // callers also check that records were found.
    zip_t* z = zip_open(zipPath.c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &err);
    if (!z) return "";
    zip_stat_t st;
    std::string data;
    // Only an archive with exactly one entry is read; the string is sized first so zip_fread
    // writes straight into it, and bytes not read stay zero.
    if (zip_get_num_entries(z, 0) == 1 && zip_stat_index(z, 0, 0, &st) == 0) {
        data.resize(st.size);
        zip_file_t* f = zip_fopen_index(z, 0, 0);
        if (f) {
            zip_fread(f, data.data(), st.size);
            zip_fclose(f);
        }
    }
    zip_close(z);
    return data;
}

TEST(TQLFLoggingDebug, OffUnlessAskedFor) {
    TempDir dir;
    // Unrelated arguments leave tracing off; when asked for, the given name gets a two-digit
    // number, so trace.csl is written as trace-01.csl.
    TQLFLoggingDebug off(true, false, nullptr, {"-other"});
    EXPECT_FALSE(off.IsLogging());
    TQLFLoggingDebug on(true, false, nullptr, {"-DEBUG", "debug-log=" + dir / "t/trace.csl"});
    EXPECT_TRUE(on.IsLogging());
    EXPECT_EQ(on.CurrentFile(), dir / "t/trace-01.csl");
}

TEST(TQLFLoggingDebug, AFullFileRotatesIntoAZipAndTheNextContinues) {
    TempDir dir;
    std::vector<std::string> notices;
    std::string current;
    {
        // Sixty records of more than 100 bytes each pass the 4096 given last several times, so at
        // least two files must rotate.
        TQLFLoggingDebug t(true, true, nullptr, {"debug-log=" + dir / "trace.csl"}, 4096);
        t.OnInfoOrError = [&](const std::string& m) { notices.push_back(m); };
        for (int i = 0; i < 60; ++i) t.Send("TTest.Run()::line", std::string(100, char('a' + i % 26)));
        current = t.CurrentFile();
    }
    auto numbered = [&](int n) { return dir / ("trace-0" + std::to_string(n) + ".csl"); };
    int files = 0;
    // Walks numbers 1, 2, … up to the file still open; each earlier number must exist only as its
    // .ZIP, holding well-framed records, and the cap of 9 matches the single digit numbered
    // builds.
    while (numbered(files + 1) != current) {
        ++files;
        ASSERT_LT(files, 9);
        EXPECT_FALSE(platform::FileExists(numbered(files))) << files;
        std::vector<std::string> recs;
        EXPECT_TRUE(Records(Unzip(numbered(files) + ".ZIP"), &recs)) << files;
        EXPECT_FALSE(recs.empty()) << files;
    }
    EXPECT_GE(files, 2);
    std::vector<std::string> last;
    ASSERT_TRUE(Records(testfiles::Read(current), &last));
    EXPECT_NE(last.back().find("TTest.Run()::line"), std::string::npos);
    EXPECT_NE(std::find_if(notices.begin(), notices.end(),
                           [](const std::string& s) { return s.find("surpassed. Rotating") != std::string::npos; }),
              notices.end());
    // A new run compresses what the last one left and takes the next free number.
    TQLFLoggingDebug again(true, true, nullptr, {"debug-log=" + dir / "trace.csl"}, 4096);
    // The number after the one the last run left open, since that file is now taken by its
    // archive.
    EXPECT_EQ(again.CurrentFile(), numbered(files + 2));
    EXPECT_TRUE(platform::FileExists(current + ".ZIP"));
}

TEST(TQLFLoggingDebug, RecordsFromTwoThreadsNeverInterleave) {
    TempDir dir;
    // Installs a process-wide tracer so that QLFTrace from both threads goes through the same
    // file.
    QLFSetGlobalTracer(std::make_unique<TQLFLoggingDebug>(true, true, nullptr,
                                                          std::vector<std::string>{"debug-log=" + dir / "t.csl"}));
    ASSERT_TRUE(QLFTraceOn());
    auto work = [](char c) {
        for (int i = 0; i < 2000; ++i) QLFTrace("T.Thread()::", std::string(200, c));
    };
    std::thread a(work, 'a'), b(work, 'b');
    a.join();
    b.join();
    const std::string file = QLFGlobalTracer()->CurrentFile();
    QLFSetGlobalTracer(nullptr);
    EXPECT_FALSE(QLFTraceOn());
    std::vector<std::string> recs;
    ASSERT_TRUE(Records(testfiles::Read(file), &recs));
    int as = 0, bs = 0;
    for (const std::string& r : recs) {
        bool hasA = r.find(std::string(200, 'a')) != std::string::npos;
        bool hasB = r.find(std::string(200, 'b')) != std::string::npos;
        // A record holding both runs would mean two writes were interleaved inside one frame.
        EXPECT_FALSE(hasA && hasB);
        as += hasA;
        bs += hasB;
    }
    // Exact counts show no record was lost or split across frames.
    EXPECT_EQ(as, 2000);
    EXPECT_EQ(bs, 2000);
}

TEST(TQLFLoggingDebug, SettingsFilesAreTracedWithSecretsMasked) {
    // Values under SMTPLoginPass, LastData1 and Password, in any section, become exactly five
    // asterisks whatever their length, while SMTPServer and the section headers pass unchanged.
    const std::string ini = "[SMTP]\r\nSMTPLoginPass=[0x01][0x02]\r\nSMTPServer=mail\r\n[LastData]\r\nLastData1=[0xAA]\r\n"
                            "[bob]\r\nPassword=plain\r\n";
    const std::string masked = QLFMaskIniSecrets(ini);
    EXPECT_EQ(masked, "[SMTP]\r\nSMTPLoginPass=*****\r\nSMTPServer=mail\r\n[LastData]\r\nLastData1=*****\r\n"
                      "[bob]\r\nPassword=*****\r\n");
}

}  // namespace
