// String cipher for stored account secrets. Encrypted values are kept as
// text ("[0xAB]" per byte) so they fit in the settings files unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum TQLFEncryptMethod { qlfencryptDCP, qlfencryptWINCRYPT };

class TQLFEncrypt {
public:
    // An empty or otherwise unreadable key text makes a fresh random key;
    // read it back with EntropyKeyAsHEXSTR() to store it.
    TQLFEncrypt(TQLFEncryptMethod method, const std::string& EntropyKeyAsHEXSTR);
    ~TQLFEncrypt();

    std::string EntropyKeyAsHEXSTR() const;
    bool EncryptString(const std::string& sPlainText, std::string& sEncryptedDataAsString);
    // The DCP method ends the text at its first zero byte.
    bool DecryptString(const std::string& sEncryptedDataAsStr, std::string& sUnencryptedText);

    TQLFEncryptMethod EncryptMethod;
    uint8_t EntropyKeyData[16];

    // File holding this machine's key for qlfencryptWINCRYPT; created on first use.
    static void SetMachineKeyPath(const std::string& path);
    static std::string MachineKeyPath();

    // Text form of binary data: "[0x" + two upper-case hex digits + "]" per byte.
    static std::string BinToHexStr(const uint8_t* data, size_t len);
    static std::string BinToHexStr(const std::string& data);
    // False only for an empty text; malformed pieces read as byte 0.
    static bool HexStrToBin(const std::string& text, std::string& data);

    // The qlfencryptDCP cipher with chosen salt and IV, so results can be checked.
    static bool EncryptWithSaltAndIV(const uint8_t key[16], const uint8_t salt[8], const uint8_t iv[8],
                                     const std::string& plain, std::string& textForm);
    static bool DecryptWithKey(const uint8_t key[16], const std::string& textForm, std::string& plain);
};
