/*
 * Builds per-user and machine-wide folder paths from environment variables, falling back to the
 * password database and fixed paths.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/file_io.h"
#include "platform/system.h"

namespace platform {

namespace {
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Uses HOME first, then the effective user's password entry, and "/" when that lookup fails.
std::string HomeDir() {
    std::string h = Env("HOME");
    if (!h.empty()) return h;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out) return out->pw_dir;
    return "/";
}

std::string NoTrailingSlash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}
}  // namespace

std::string UserDataHome() {
    std::string x = Env("XDG_DATA_HOME");
    return NoTrailingSlash(x.empty() ? HomeDir() + "/.local/share" : x);
}

std::string CommonDataDir() {
    std::string x = Env("QFFTPSERVER_COMMON_DATA_DIR");
    return NoTrailingSlash(x.empty() ? "/var/lib" : x);
}

std::string DesktopDir() {
    std::string x = Env("XDG_DESKTOP_DIR");
    // The variable is used only when it names an existing folder.
    if (!x.empty() && DirectoryExists(x)) return NoTrailingSlash(x);
    std::string d = HomeDir() + "/Desktop";
    return DirectoryExists(d) ? d : "";
}

std::string ProgramFilesDir() { return "/opt"; }

std::string CurrentUserName() {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    // Names the effective user, which may differ from the login user.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out) return out->pw_name;
    return "UNKNOWN";
}

std::string CurrentUserDomain() { return LocalHostName(); }

bool IsAdministrator() { return geteuid() == 0; }

unsigned EffectiveUserId() { return unsigned(geteuid()); }
long ProcessId() { return long(getpid()); }

}  // namespace platform
