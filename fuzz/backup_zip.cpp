// The check of an archive handed in to restore, over arbitrary bytes: only the four
// configuration files come out, each at most the size allowed, and a restore of what
// came out puts exactly that in place.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "migration/QLFBackup.h"

using qffuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr int64_t kMaxBytes = 1 << 20;
    const std::string dir = qffuzz::ScratchDir();
    const std::string archive = dir + "in.zip", storage = dir + "storage/";
    qffuzz::WriteFile(archive, std::string(reinterpret_cast<const char*>(data), size));
    std::map<std::string, std::string> files;
    std::string error;
    if (!QLFReadBackupArchive(archive, kMaxBytes, &files, &error)) {
        Check(!error.empty(), "an archive refused without a reason");
        return 0;
    }
    for (const auto& [name, text] : files) {
        bool known = false;
        for (const std::string& n : QLFBackupFileNames()) known = known || n == name;
        Check(known, "a file not of the configuration came out");
        Check(int64_t(text.size()) <= kMaxBytes, "a file larger than allowed came out");
    }
    std::filesystem::create_directories(storage);
    if (QLFRestoreFiles(storage, files, &error))
        for (const auto& [name, text] : files) Check(qffuzz::ReadFile(storage + name) == text, "restored otherwise");
    return 0;
}
