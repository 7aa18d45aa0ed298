/*
 * Prepares a new installation. QLFApplyNewInstallDefaults turns on relative paths only when
 * neither the settings nor the users file says anything yet. QLFSeedExampleConfiguration, on a
 * storage without accounts, creates two sample folders, an anonymous read-only account and a named
 * account with a random password. It then saves the users and, when no certificate is configured,
 * makes a self-signed FTPS certificate.
 */
#include "app/QLFFirstRun.h"

#include <openssl/rand.h>

#include "accounts/QLFTypesAccountsUser.h"
#include "accounts/QLFTypesAuth.h"
#include "app/QLFSelfSigned.h"
#include "platform/file_io.h"

namespace {

std::string NewPassword() {
    // The 56 characters leave out look-alikes such as l, o, I, O, 0 and 1.
    static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char raw[14];
    // Throws rather than produce a password from a failed random source.
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random source");
    std::string pw;
    // Each of the 14 random bytes picks one character by its remainder modulo 56, giving a
    // 14-character password.
    for (unsigned char c : raw) pw += kAlphabet[c % (sizeof kAlphabet - 1)];
    return pw;
}

// Any section at all: an account (read before the accounts are loaded). A
// "[" that starts a line; reading stops there, so a large file costs no more
// than its first header.
bool HoldsAccounts(const std::string& path) {
    const int fd = platform::FileOpen(path, platform::FileOpenMode::Read, nullptr);
    // A missing or unreadable file counts as holding no accounts.
    if (fd < 0) return false;
    char buf[65536];
    char before = '\n';  // the file's start is a line start
    bool found = false;
    // before carries the last byte of the previous chunk, so a "[" at the start of a chunk is
    // judged against the byte that really precedes it.
    for (long n; !found && (n = platform::FileRead(fd, buf, sizeof buf)) > 0; before = buf[n - 1])
        for (long i = 0; i < n && !found; ++i) found = buf[i] == '[' && (i > 0 ? buf[i - 1] : before) == '\n';
    platform::FileClose(fd);
    return found;
}

}  // namespace

void QLFApplyNewInstallDefaults(TFQLFDM_SettingsAndFiles& dm) {
    TQLFSettings& set = dm.QLFSettings();
    // A settings file that already has the key keeps its value.
    if (set.INIValueExists("FtpServer", "ShowRelativePath")) return;
    if (HoldsAccounts(dm.QLFFiles().GetFilePath(QLFFileSettingsUsers, QLFFileLocationAPPDATA))) return;
    set.SetOptionsShowRelativePath(true);
}

bool QLFSeedExampleConfiguration(TFQLFDM_SettingsAndFiles& dm, std::string* password, std::string* root,
                                 std::string* fingerprint) {
    TQLFFiles& files = dm.QLFFiles();
    TQLFUserAcctList users(false, files.GetFilePath(QLFFileSettingsUsers, QLFFileLocationAPPDATA));
    if (platform::FileExists(users.FileName)) {
        users.Load();
        // Load's result is not checked; a file that yields no accounts is seeded like a missing
        // one.
        if (users.Count() > 0) return false;
    }
    const std::string base = files.StorageDir() + "example-ftp/";
    const std::string pub = base + "pub/", own = base + "ftpuser/";
    // Both folders must exist before any account refers to them.
    if (!platform::ForceDirectories(pub) || !platform::ForceDirectories(own)) return false;
    platform::WriteFileAtomic(pub + "README.txt",
                              "Welcome to Quillfort FTP Server.\r\nThis folder is shared read-only with anonymous users.\r\n",
                              0644);
    auto anon = std::make_unique<TQLFUserAcct>(&users);
    anon->AccountName = "anonymous";
    anon->LoginNameEnabled = false;  // neither name nor password: the anonymous account
    anon->LoginPasswdEnabled = false;
    anon->TweakFilesShowRelativePath = true;  // whatever the server-wide setting says later
    anon->Directories.AddEntry(TQLFDirAccessRights(pub, TQLFAccessRights{fRead, dList, dSubDir}));
    // Each account gets its ID from the list before it is handed to it.
    anon->UniqueID = users.GetNewUniqueID();
    users.AddAcctToList(std::move(anon));
    *password = NewPassword();
    auto named = std::make_unique<TQLFUserAcct>(&users);
    named->AccountName = "ftpuser";
    named->LoginNameValue = "ftpuser";
    named->LoginPasswdValue = QLFPasswordHashNew(*password);
    named->TweakFilesShowRelativePath = true;
    named->Directories.AddEntry(TQLFDirAccessRights(
        own, TQLFAccessRights{fRead, fWrite, fDelete, fAppend, dMake, dList, dDelete, dSubDir}));
    named->UniqueID = users.GetNewUniqueID();
    users.AddAcctToList(std::move(named));
    *root = base;
    // A failed save returns false after the folders and README were already made.
    if (!users.Save()) return false;
    // FTPS from the first run, on a certificate of its own (never one shipped with the program).
    TQLFSettings& set = dm.QLFSettings();
    const std::string tls = files.StorageDir() + "ftps/";
    std::string error;
    fingerprint->clear();
    // A configured certificate is never replaced; if making one fails, the seed still succeeds
    // with an empty fingerprint.
    if (set.FtpsCertificateFile().empty() && platform::ForceDirectories(tls) &&
        QLFMakeSelfSignedCertificate(tls + "certificate.pem", tls + "private-key.pem", fingerprint, &error)) {
        set.SetFtpsCertificateFile(tls + "certificate.pem");
        set.SetFtpsPrivateKeyFile(tls + "private-key.pem");
    }
    return true;
}
