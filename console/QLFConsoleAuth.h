// Who may use the console: administrator accounts of their own (never FTP
// accounts) and API tokens for scripts, kept in qfftpserver-console.ini
// (mode 0600). Passwords are stored as PBKDF2-SHA256 with 600,000 rounds and
// a random salt ("pbkdf2-sha256$rounds$salt$hash", base64); tokens as their
// SHA-256. Hashing takes a good part of a second, so it runs on a worker and
// never on the loop. A login makes a session: a random cookie value and a
// random CSRF token, forgotten after SessionMinutes without a request.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TQLFConsoleAuth {
public:
    static constexpr int kRounds = 600000;

    explicit TQLFConsoleAuth(std::string fileName) : FFileName(std::move(fileName)) {}

    const std::string& FileName() const { return FFileName; }
    // Reads the file again when it changed since the last look (another
    // process set a password or made a token). False when it cannot be read.
    bool Refresh(std::string* error = nullptr);
    bool HasAdmins() const { return !FAdmins.empty(); }
    std::vector<std::string> AdminNames() const;
    // The stored hash of an administrator, "" when there is none.
    std::string StoredHash(const std::string& name) const;
    // Stores a hash made by HashPassword; the file is written at once.
    bool SetStoredHash(const std::string& name, const std::string& hash, std::string* error);
    // A new token for scripts under a label; the token itself is returned once and never stored.
    std::string NewToken(const std::string& label, std::string* error);
    bool CheckToken(const std::string& token) const;

    // 1-64 bytes, no control bytes, none of "=[];", no blank at either end.
    static bool ValidName(const std::string& name);
    // Slow: for a worker thread.
    static std::string HashPassword(const std::string& password, int rounds = kRounds);
    static bool VerifyPassword(const std::string& stored, const std::string& password);
    static std::string RandomHex(size_t bytes);
    // 16 characters from an alphabet without look-alikes.
    static std::string GeneratePassword();
    static std::string Sha256Hex(const std::string& data);
    // Equal texts, compared in a time that does not depend on where they differ.
    static bool SameSecret(const std::string& a, const std::string& b);

private:
    bool Save(std::string* error);

    std::string FFileName;
    std::map<std::string, std::string> FAdmins;  // name -> stored hash
    std::map<std::string, std::string> FTokens;  // label -> sha256 hex
    std::string FLoadedVersion;  // platform::FileVersion of what was read
};

struct TQLFConsoleSession {
    std::string admin;
    std::string csrf;
    int64_t lastUsedMs = 0;
};

// The logged-in sessions, by cookie value.
class TQLFConsoleSessions {
public:
    explicit TQLFConsoleSessions(int idleMinutes) : FIdleMs(int64_t(idleMinutes > 0 ? idleMinutes : 20) * 60000) {}
    void SetIdleMinutes(int m) { FIdleMs = int64_t(m > 0 ? m : 20) * 60000; }
    // A new session; *cookie receives its value.
    const TQLFConsoleSession& Create(const std::string& admin, std::string* cookie, int64_t nowMs);
    // The live session of a cookie value (its idle time restarts), or null.
    TQLFConsoleSession* Find(const std::string& cookie, int64_t nowMs);
    void Remove(const std::string& cookie);
    // Every session of an administrator (a password change ends them).
    void RemoveAdmin(const std::string& admin);
    size_t Count() const { return FSessions.size(); }

private:
    int64_t FIdleMs;
    std::map<std::string, TQLFConsoleSession> FSessions;
};
