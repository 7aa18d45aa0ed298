#include "config/QLFTypesEncrypt.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const uint8_t kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFE};
const uint8_t kSalt[8] = {'S', 'A', 'L', 'T', '1', '2', '3', '4'};
const uint8_t kIV[8] = {'I', 'V', '0', '1', 'I', 'V', '0', '2'};

std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += char(b);
    return s;
}

// Derived with the openssl command line, not with the code under test:
//   KEY=00112233445566778899AABBCCDDEEFE SALT=53414C5431323334 IV=4956303149563032
//   DK=$(echo -n $SALT$KEY | xxd -r -p | openssl dgst -sha512 -binary | xxd -p -c 64 | cut -c1-48)
//     -> 3b7f45be33bb2520a22ee57e64d2d6dfeef09b402432e0ce
//   printf 'Hello, W' | openssl enc -des-ede3-cbc -K $DK -iv $IV -nopad | xxd -p
//     -> cfd098c01e39ae1a  (the one full block)
//   echo -n cfd098c01e39ae1a | xxd -r -p | openssl enc -des-ede3 -K $DK -nopad | xxd -p
//     -> bf0491f20ef49e6b  (ECB of the last cipher block, for the 6-byte tail)
//   python3 -c "print(bytes(a^b for a,b in zip(b'orld!\x00',bytes.fromhex('bf0491f20ef49e6b'))).hex())"
//     -> d076fd962ff4
// and the text form is salt || IV || cfd098c01e39ae1a || d076fd962ff4.
const char kHelloWorld[] =
    "[0x53][0x41][0x4C][0x54][0x31][0x32][0x33][0x34]"
    "[0x49][0x56][0x30][0x31][0x49][0x56][0x30][0x32]"
    "[0xCF][0xD0][0x98][0xC0][0x1E][0x39][0xAE][0x1A]"
    "[0xD0][0x76][0xFD][0x96][0x2F][0xF4]";

// No full block, so the IV itself is enciphered for the tail:
//   echo -n $IV | xxd -r -p | openssl enc -des-ede3 -K $DK -nopad | xxd -p -> f11bd935e20fed08
//   "Hi\0" XOR f11bd9 -> b972d9
const char kHi[] =
    "[0x53][0x41][0x4C][0x54][0x31][0x32][0x33][0x34]"
    "[0x49][0x56][0x30][0x31][0x49][0x56][0x30][0x32]"
    "[0xB9][0x72][0xD9]";

TEST(TQLFEncrypt, KnownAnswers) {
    struct Case {
        std::string plain;
        const char* text;
    } cases[] = {{"Hello, World!", kHelloWorld}, {"Hi", kHi}};
    for (const Case& c : cases) {
        std::string text, back;
        ASSERT_TRUE(TQLFEncrypt::EncryptWithSaltAndIV(kKey, kSalt, kIV, c.plain, text));
        EXPECT_EQ(text, c.text) << c.plain;
        ASSERT_TRUE(TQLFEncrypt::DecryptWithKey(kKey, c.text, back));
        EXPECT_EQ(back, c.plain);

        TQLFEncrypt e(qlfencryptDCP, TQLFEncrypt::BinToHexStr(kKey, sizeof kKey));
        ASSERT_TRUE(e.DecryptString(c.text, back));
        EXPECT_EQ(back, c.plain);
    }
}

TEST(TQLFEncrypt, DcpRoundTrips) {
    const std::string hi = Bytes({0x80, 0xC3, 0xA9, 0xFF, 0x7F, 0x01});
    const std::vector<std::string> texts = {"", "a", "1234567", "12345678", "123456789",
                                            "0123456789abcdef", std::string(100, 'x'), hi};
    TQLFEncrypt e(qlfencryptDCP, "");
    TQLFEncrypt same(qlfencryptDCP, e.EntropyKeyAsHEXSTR());
    for (const std::string& t : texts) {
        std::string enc, dec;
        ASSERT_TRUE(e.EncryptString(t, enc)) << t.size();
        EXPECT_EQ(enc.size(), 6 * (8 + 8 + t.size() + 1)) << t.size();
        ASSERT_TRUE(same.DecryptString(enc, dec)) << t.size();
        EXPECT_EQ(dec, t);
    }
}

TEST(TQLFEncrypt, FreshSaltEachTime) {
    TQLFEncrypt e(qlfencryptDCP, "");
    std::string a, b;
    ASSERT_TRUE(e.EncryptString("secret", a));
    ASSERT_TRUE(e.EncryptString("secret", b));
    EXPECT_NE(a, b);
}

TEST(TQLFEncrypt, TenCharactersGive162) {
    TQLFEncrypt e(qlfencryptDCP, "");
    std::string enc;
    ASSERT_TRUE(e.EncryptString("0123456789", enc));
    EXPECT_EQ(enc.size(), 162u);
}

TEST(TQLFEncrypt, OtherKeyDoesNotRecoverText) {
    TQLFEncrypt a(qlfencryptDCP, ""), b(qlfencryptDCP, "");
    ASSERT_NE(a.EntropyKeyAsHEXSTR(), b.EntropyKeyAsHEXSTR());
    const std::string plain = "correct horse battery staple";
    std::string enc, dec;
    ASSERT_TRUE(a.EncryptString(plain, enc));
    bool ok = b.DecryptString(enc, dec);
    EXPECT_TRUE(!ok || dec != plain);
}

TEST(TQLFEncrypt, DecryptRejectsBadInput) {
    TQLFEncrypt e(qlfencryptDCP, "");
    std::string out;
    EXPECT_FALSE(e.DecryptString("", out));
    EXPECT_FALSE(e.DecryptString(TQLFEncrypt::BinToHexStr(kKey, 15), out));  // shorter than salt + IV
    std::string sixteen = TQLFEncrypt::BinToHexStr(kKey, 16);
    ASSERT_TRUE(e.DecryptString(sixteen, out));  // salt and IV alone: empty text
    EXPECT_EQ(out, "");
}

TEST(TQLFEncrypt, TextForm) {
    EXPECT_EQ(TQLFEncrypt::BinToHexStr(Bytes({0x00, 0x1F, 0xAB, 0xFF})), "[0x00][0x1F][0xAB][0xFF]");
    EXPECT_EQ(TQLFEncrypt::BinToHexStr(kKey, 16).size(), 96u);

    struct Case {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"[0x1F]", Bytes({0x1F})},
        {"[0x00][0xFF][0x7A]", Bytes({0x00, 0xFF, 0x7A})},
        {"[0x1F", Bytes({0x1F})},             // last piece without its "]"
        {"[0x1F]]", Bytes({0x1F, 0x00})},     // only one empty last piece is dropped
        {"]", Bytes({0x00})},
        {"abc", Bytes({0x00})},
        {"[0x123]", Bytes({0x00})},           // wrong length
        {"[1x1F]", Bytes({0x00})},            // wrong prefix
        {"[0X1F]", Bytes({0x00})},
        {"[0xZZ]", Bytes({0x00})},            // reading stops at once
        {"[0x1f]", Bytes({0x01})},            // lower case stops reading
        {"[0x 5]", Bytes({0x05})},            // characters below '0' are skipped
        {"[0x5 ]", Bytes({0x05})},
        {"[0x1F][0x2", Bytes({0x1F, 0x00})},
        {"[0x41]xx][0x42]", Bytes({0x41, 0x00, 0x42})},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(TQLFEncrypt::HexStrToBin(c.text, out)) << c.text;
        EXPECT_EQ(out, c.bytes) << c.text;
    }
    std::string out = "junk";
    EXPECT_FALSE(TQLFEncrypt::HexStrToBin("", out));
}

TEST(TQLFEncrypt, EntropyKey) {
    TQLFEncrypt fresh(qlfencryptDCP, "");
    std::string text = fresh.EntropyKeyAsHEXSTR();
    ASSERT_EQ(text.size(), 96u);
    std::string bytes;
    ASSERT_TRUE(TQLFEncrypt::HexStrToBin(text, bytes));
    for (char b : bytes) EXPECT_NE(uint8_t(b), 0xFF);

    TQLFEncrypt again(qlfencryptWINCRYPT, text);
    EXPECT_EQ(again.EncryptMethod, qlfencryptWINCRYPT);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(again.EntropyKeyData), 16), bytes);

    // Other lengths: first 16 bytes, zero-padded.
    TQLFEncrypt shortKey(qlfencryptDCP, "[0x01][0x02]");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(shortKey.EntropyKeyData), 16),
              Bytes({1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    TQLFEncrypt longKey(qlfencryptDCP, text + "[0x77]");
    EXPECT_EQ(longKey.EntropyKeyAsHEXSTR(), text);
}

class Wincrypt : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qf-encrypt-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        keyPath_ = dir_ + "/.qfftpserver-machine.key";
        TQLFEncrypt::SetMachineKeyPath(keyPath_);
    }
    void TearDown() override {
        TQLFEncrypt::SetMachineKeyPath("");
        std::filesystem::remove_all(dir_);
    }
    std::string dir_, keyPath_;
};

TEST_F(Wincrypt, RoundTripWithKeyFileMadeOnce) {
    TQLFEncrypt a(qlfencryptWINCRYPT, "");
    const std::vector<std::string> texts = {"", "p", "password", std::string(100, 'y'),
                                            Bytes({0x00, 0x80, 0xFF})};
    std::vector<std::string> stored;
    for (const std::string& t : texts) {
        std::string enc;
        ASSERT_TRUE(a.EncryptString(t, enc));
        EXPECT_EQ(enc.size(), 6 * (12 + t.size() + 16));
        stored.push_back(enc);
    }
    struct stat st {};
    ASSERT_EQ(stat(keyPath_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);  // no temp file left

    TQLFEncrypt b(qlfencryptWINCRYPT, a.EntropyKeyAsHEXSTR());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string dec;
        ASSERT_TRUE(b.DecryptString(stored[i], dec));
        EXPECT_EQ(dec, texts[i]);
    }
}

TEST_F(Wincrypt, FailsWithOtherEntropyOrDamage) {
    TQLFEncrypt a(qlfencryptWINCRYPT, ""), other(qlfencryptWINCRYPT, "");
    std::string enc, dec;
    ASSERT_TRUE(a.EncryptString("secret", enc));
    EXPECT_FALSE(other.DecryptString(enc, dec));
    std::string bad = enc;
    bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';  // last tag byte
    EXPECT_FALSE(a.DecryptString(bad, dec));
    EXPECT_FALSE(a.DecryptString("", dec));
    EXPECT_FALSE(a.DecryptString(TQLFEncrypt::BinToHexStr(kKey, 16), dec));  // shorter than nonce + tag
}

TEST_F(Wincrypt, OtherMachineKeyFails) {
    TQLFEncrypt a(qlfencryptWINCRYPT, "");
    std::string enc, dec;
    ASSERT_TRUE(a.EncryptString("secret", enc));
    TQLFEncrypt::SetMachineKeyPath(dir_ + "/other.key");
    EXPECT_FALSE(a.DecryptString(enc, dec));
}

TEST_F(Wincrypt, WrongSizedKeyFileOrNoPathFails) {
    {
        std::FILE* f = std::fopen(keyPath_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("too short", f);
        std::fclose(f);
    }
    TQLFEncrypt a(qlfencryptWINCRYPT, "");
    std::string enc;
    EXPECT_FALSE(a.EncryptString("secret", enc));
    TQLFEncrypt::SetMachineKeyPath("");
    EXPECT_FALSE(a.EncryptString("secret", enc));
    EXPECT_FALSE(a.DecryptString("[0x00]", enc));
}

}  // namespace
