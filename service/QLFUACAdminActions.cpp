/*
 * Carries out one request of the elevated helper. QLFUACAdminMain parses the arguments, checks the
 * output file's folder, finds the account that asked for elevation, consumes the password line
 * when one is expected, and refuses root-only requests when not root. It then dispatches through
 * Act to the service, firewall, autostart or account steps. A yes or no is written to the output
 * file by rename; any other outcome goes to stderr and leaves no answer. External tools run
 * through RunTool with a fixed environment, and the systemd location is resolved once per service
 * request by FindSystemd and passed to every service step.
 */
#include "service/QLFUACAdminActions.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/file_io.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/text.h"
#include "service/QLFUACAdmin.h"

namespace {

using Verb = TQLFUACAdminVerb;
using Command = TQLFUACAdminCommand;

// FindTool searches only these folders, in this order; the caller's PATH is never consulted.
constexpr const char* kToolDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
// Together with LC_ALL=C this is the whole environment of a spawned tool; the C locale keeps
// output such as the systemctl is-active word in the form ServiceCommand compares.
constexpr const char* kToolPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kSystemUnitDir = "/etc/systemd/system";
// Appending stops once 64 KiB are held, but the pipe is still read to its end; the password file
// is read up to kMaxInput bytes.
constexpr size_t kMaxToolOutput = 64 * 1024;
constexpr size_t kMaxInput = 64 * 1024;

// What the run comes to: an answer (yes/no) or an error code with its reason.
struct Outcome {
    // qlfuacExitYes or qlfuacExitNo make text the answer line; any other code makes text the
    // stderr message.
    int code = qlfuacExitYes;
    std::string text;
};
Outcome Yes(const std::string& t) { return {qlfuacExitYes, t}; }
Outcome No(const std::string& t) { return {qlfuacExitNo, t}; }
Outcome Error(int code, const std::string& t) { return {code, t}; }

// An unset variable and an empty one look the same to every caller.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// When found is false the other fields are zero or empty, so uid 0 then does not mean root.
struct Account {
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name, home, group;
};

// The fields are copied because the passwd entry points into the caller's buffer. group stays
// empty when the primary group has no entry or does not fit the 16 KiB buffer.
Account Lookup(const passwd* pw) {
    Account a;
    if (!pw) return a;
    a.found = true;
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
    a.name = pw->pw_name;
    a.home = pw->pw_dir;
    std::vector<char> buf(16384);
    group gr{};
    group* out = nullptr;
    if (getgrgid_r(pw->pw_gid, &gr, buf.data(), buf.size(), &out) == 0 && out) a.group = out->gr_name;
    return a;
}

// The return value is ignored: out stays null both for a missing name and for an error, and either
// gives found false.
Account AccountByName(const std::string& name) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &out);
    return Lookup(out);
}

Account AccountById(uid_t uid) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* out = nullptr;
    getpwuid_r(uid, &pw, buf.data(), buf.size(), &out);
    return Lookup(out);
}

// The account that asked for elevation: pkexec and sudo name it; a helper run
// by root itself has none.
Account Invoker() {
    // Only an effective root has an invoker, so an unprivileged run never chowns its answer and
    // keeps its own environment for autostart.
    if (geteuid() != 0) return {};
    for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
        const std::string v = Env(var);
        // A value is used only as 1 to 9 digits, so stoul cannot throw or overflow uid_t; a
        // malformed value moves on to the next variable. PKEXEC_UID is tried before SUDO_UID.
        if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 9) continue;
        const uid_t uid = uid_t(std::stoul(v));
        // The first well-formed variable decides: uid 0 gives no invoker, an unknown uid gives
        // found false, and SUDO_USER is then not read.
        return uid == 0 ? Account{} : AccountById(uid);
    }
    // Reached only when neither uid variable is usable; a name resolving to root also yields no
    // invoker.
    const std::string user = Env("SUDO_USER");
    const Account a = user.empty() ? Account{} : AccountByName(user);
    return a.found && a.uid != 0 ? a : Account{};
}

// stat follows links, so a link to a regular executable counts; "" when no folder holds one.
std::string FindTool(const std::string& name) {
    for (const char* dir : kToolDirs) {
        const std::string path = std::string(dir) + "/" + name;
        struct stat st{};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Runs a tool with its output (both streams) collected; its exit code, or -1
// when it could not be started.
int RunTool(const std::vector<std::string>& argv, std::string* output) {
    // Cleared first so the caller sees only this run's text, or strerror when the spawn fails.
    output->clear();
    int fds[2];
    // Both pipe ends close on exec; the child keeps only the dup2 copies on 1 and 2, and closefrom
    // 3 closes any other inherited descriptor.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    char* envp[] = {const_cast<char*>(kToolPath), const_cast<char*>("LC_ALL=C"), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    // stdin is /dev/null, so a tool that reads input gets end of file at once.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with no blocked signals and every signal at its default action, whatever
    // the helper inherited.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: argv[0] must already be an absolute path, as FindTool
    // returns.
    const int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed before reading, or read would never see end of file
    // after the child exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        *output = strerror(rc);
        return -1;
    }
    char buf[4096];
    // Reads until end of file; EINTR retries, any other error stops reading.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (output->size() < kMaxToolOutput) output->append(buf, size_t(n));
    }
    close(fds[0]);
    int code = -1, err = 0;
    // -1 also covers a tool that ended other than by exiting, such as by a signal; callers treat
    // every nonzero value as failure.
    return platform::WaitProcess(pid, -1, &code, &err) == platform::WaitStatus::Exited ? code : -1;
}

// "systemctl ... failed: <its last line>".
std::string ToolFailure(const std::vector<std::string>& argv, int code, const std::string& output) {
    // Example: argv {"/usr/bin/systemctl","--no-ask-password","start","x"}, code 5, output
    // "a\nFailed to start x.\n" gives "systemctl --no-ask-password start x failed (exit 5): Failed
    // to start x.".
    std::string cmd = platform::ExtractFileName(argv[0]);
    for (size_t i = 1; i < argv.size(); ++i) cmd += " " + argv[i];
    std::vector<std::string> lines = platform::text::Lines(platform::text::Trim(output));
    const std::string last = lines.empty() ? "" : platform::text::Trim(lines.back());
    return cmd + (code < 0 ? " could not be run" : " failed (exit " + std::to_string(code) + ")") +
           (last.empty() ? "" : ": " + last);
}

// --- the communication file ---------------------------------------------------------

bool DirOf(const std::string& path, std::string* dir) {
    *dir = platform::ExtractFileDir(path);
    // An empty folder is taken as "/". dir is set even when false is returned, so the caller can
    // name it.
    if (dir->empty()) *dir = "/";
    struct stat st{};
    return stat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The password line the caller left; never kept, shown or logged: Linux
// starts a service as an account without its password. The line is cut from
// the file at once, so that no failure later leaves it there; only in the
// caller's own file (one link, its owner), never through a planted link.
int ReadAndForgetPassword(const std::string& path, uid_t owner, std::string* why) {
    // O_NOFOLLOW refuses a symlink at the name; O_NONBLOCK keeps open from waiting on a FIFO,
    // which the S_ISREG check then rejects.
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        *why = "the output file holds no password line";
        return qlfuacExitParamMissing;
    }
    std::string data(kMaxInput, '\0');
    size_t got = 0;
    for (ssize_t n; got < data.size() && (n = read(fd, &data[got], data.size() - got)) > 0;) got += size_t(n);
    // Only the prefix is checked; the password itself is never parsed, and the whole buffer is
    // zeroed right after.
    const bool ok = std::string_view(data.data(), got).starts_with("--service-pass=");
    explicit_bzero(data.data(), data.size());
    // Truncation needs a single link and the expected owner (the invoker, else the effective
    // user), so a hard link to another file is never emptied.
    const bool cut = ok && st.st_nlink == 1 && st.st_uid == owner && ftruncate(fd, 0) == 0;
    close(fd);
    (void)cut;  // not cut: the caller still removes the file after the run
    if (!ok) {
        *why = "the output file holds no password line";
        return qlfuacExitParamMissing;
    }
    return qlfuacExitYes;
}

// Replaces the file with the answer: a new file (0600) beside it, renamed over
// it, so a link planted at the name is replaced, never followed. A root helper
// hands it to the account that asked, which reads and removes it.
bool WriteAnswer(const std::string& path, const std::string& line, const Account& invoker, std::string* why) {
    std::string dir;
    DirOf(path, &dir);
    // The temporary file sits in the same folder, so rename stays within one filesystem and swaps
    // the name in one step; mkostemp fills in the six X's.
    std::string tmpl = platform::IncludeTrailingSlash(dir) + ".qfftpserver-uacadmin-XXXXXX";
    const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        *why = "the answer could not be written in " + dir + ": " + strerror(errno);
        return false;
    }
    // Mode, full write and fsync, then the chown below, all happen before rename, so the name only
    // ever shows a complete file.
    bool ok = fchmod(fd, 0600) == 0 && platform::FileWrite(fd, line.data(), long(line.size())) == long(line.size()) &&
              fsync(fd) == 0;
    if (ok && invoker.found && geteuid() == 0) ok = fchown(fd, invoker.uid, invoker.gid) == 0;
    // errno is saved before close can change it; it names the failing step when ok is false.
    const int err = errno;
    close(fd);
    // rename replaces whatever is at path, a symlink included, without following it; on any
    // failure the temporary file is unlinked.
    if (ok && rename(tmpl.c_str(), path.c_str()) == 0) return true;
    *why = "the answer could not be written to " + path + ": " + strerror(ok ? errno : err);
    unlink(tmpl.c_str());
    return false;
}

// --- the service --------------------------------------------------------------------

struct Systemd {
    std::string unitDir;
    std::string unitPath;
    std::string systemctl;  // empty when it is not to be called
    std::string whyNot;     // then the reason
};

Outcome FindSystemd(Systemd* s) {
    // With QFFTPSERVER_UNIT_DIR set, units go to that absolute folder and systemctl is never run.
    // Trailing slashes are trimmed but "/" stays: "/tmp/units//" becomes "/tmp/units".
    const std::string over = Env("QFFTPSERVER_UNIT_DIR");
    if (!over.empty() && over[0] != '/')
        return Error(qlfuacExitParamIncorrect, "QFFTPSERVER_UNIT_DIR must be an absolute folder");
    s->unitDir = over.empty() ? kSystemUnitDir : over;
    while (s->unitDir.size() > 1 && s->unitDir.back() == '/') s->unitDir.pop_back();
    s->unitPath = s->unitDir + "/" + kQLFUACAdminUnitName;
    if (!over.empty()) {
        s->whyNot = "the unit folder is set by QFFTPSERVER_UNIT_DIR";
    } else if (!platform::DirectoryExists("/run/systemd/system")) {
        s->whyNot = "systemd is not running on this machine";
    } else {
        s->systemctl = FindTool("systemctl");
        if (s->systemctl.empty()) s->whyNot = "systemctl was not found";
    }
    return Yes("");
}

// Runs systemctl steps in order; the first failure ends them.
Outcome Systemctl(const Systemd& s, const std::vector<std::vector<std::string>>& steps, const std::string& done) {
    // done says what already happened, e.g. "the unit was written to …, but systemctl was not run:
    // systemctl was not found".
    if (s.systemctl.empty()) return Error(qlfuacExitActionFailed, done + ", but systemctl was not run: " + s.whyNot);
    for (const std::vector<std::string>& step : steps) {
        // --no-ask-password stops systemctl from prompting for authorisation.
        std::vector<std::string> argv = {s.systemctl, "--no-ask-password"};
        argv.insert(argv.end(), step.begin(), step.end());
        std::string output;
        const int code = RunTool(argv, &output);
        if (code != 0) return Error(qlfuacExitActionFailed, done + ", but " + ToolFailure(argv, code, output));
    }
    return Yes("");
}

// The first nonempty file wins: the shared folder beside the executable's parent, then the
// executable's own folder, else the compiled-in copy.
std::string UnitTemplate() {
    const std::string dir = platform::ExecutableDir();
    for (const std::string& path : {dir + "../share/qfftpserver/" + kQLFUACAdminUnitName,
                                    dir + kQLFUACAdminUnitName}) {
        std::string data;
        if (platform::ReadWholeFile(path, &data) && !data.empty()) return data;
    }
    return kQLFUACAdminUnitTemplate;
}

// The account a unit runs as; not found (an error) when it does not exist.
Outcome ServiceAccount(const TQLFUACAdminRequest& r, Account* a) {
    // None and LocalSystem leave the account not found, which makes the unit run as root.
    if (r.logon != TQLFUACAdminLogon::OSUser) return Yes("");
    // Example: user "ftp" with domain "." gives "ftp"; with domain "corp" it gives "ftp@corp",
    // which must then exist in the account database.
    const std::string name = QLFUACAdminAccountName(r.user, r.domain, platform::LocalHostName());
    *a = AccountByName(name);
    if (!a->found) return Error(qlfuacExitParamIncorrect, "there is no account " + platform::text::OneLine(name));
    if (!QLFUACAdminUnitNameOK(a->name) || !QLFUACAdminUnitNameOK(a->group))
        return Error(qlfuacExitParamIncorrect, "the account " + a->name + " or its group cannot be named in a unit");
    return Yes("");
}

std::string RunsAs(const Account& a) { return a.found ? "runs as " + a.name : "runs as root"; }

Outcome WriteUnit(const Systemd& s, const std::string& unit) {
    int err = 0;
    if (!platform::WriteFileAtomic(s.unitPath, unit, 0644, &err))
        return Error(qlfuacExitActionFailed, "the unit could not be written to " + s.unitPath + ": " + strerror(err));
    return Yes("");
}

// Steps run in order: account, server program, unit text, write, daemon-reload, enable. A
// systemctl failure after the write returns an error, but the written unit stays.
Outcome Install(const TQLFUACAdminRequest& r, const Systemd& s) {
    Account a;
    if (Outcome o = ServiceAccount(r, &a); o.code) return o;
    const std::string server = platform::ExecutableDir() + kQLFUACAdminServerName;
    if (access(server.c_str(), X_OK) != 0)
        return Error(qlfuacExitNoExecutable, "the server program is not beside the helper: " + server);
    const std::string unit = QLFUACAdminUnitText(UnitTemplate(), server, a.name, a.group);
    if (unit.empty()) return Error(qlfuacExitActionFailed, "no unit can be made to start " + server);
    if (Outcome o = WriteUnit(s, unit); o.code) return o;
    const std::string done = "the unit was written to " + s.unitPath;
    if (Outcome o = Systemctl(s, {{"daemon-reload"}, {"enable", kQLFUACAdminUnitName}}, done); o.code) return o;
    return Yes("The service is installed and enabled (" + RunsAs(a) + "): " + s.unitPath);
}

Outcome ChangeCredentials(const TQLFUACAdminRequest& r, const Systemd& s) {
    Account a;
    if (Outcome o = ServiceAccount(r, &a); o.code) return o;
    std::string installed;
    if (!platform::ReadWholeFile(s.unitPath, &installed))
        return Error(qlfuacExitActionFailed, "the service is not installed: " + s.unitPath);
    // The installed unit serves as the template and no new server path is given; an empty result
    // is reported as a unit without ExecStart.
    const std::string unit = QLFUACAdminUnitText(installed, "", a.name, a.group);
    if (unit.empty()) return Error(qlfuacExitActionFailed, "the installed unit has no ExecStart: " + s.unitPath);
    if (Outcome o = WriteUnit(s, unit); o.code) return o;
    if (Outcome o = Systemctl(s, {{"daemon-reload"}}, "the unit was rewritten"); o.code) return o;
    // Only daemon-reload runs, so a running service keeps its old account until it is restarted.
    return Yes("The service " + RunsAs(a) + " from its next start");
}

Outcome Uninstall(const Systemd& s) {
    // A missing unit is a yes, so repeating an uninstall is answered the same way.
    if (!platform::FileExists(s.unitPath)) return Yes("The service was not installed");
    // Without systemctl the unit is deleted without being disabled; the daemon-reload below then
    // fails with the note that an enable link may remain.
    if (!s.systemctl.empty())
        if (Outcome o = Systemctl(s, {{"disable", "--now", kQLFUACAdminUnitName}}, "nothing was removed"); o.code)
            return o;
    int err = 0;
    if (!platform::DeleteFileAt(s.unitPath, &err))
        return Error(qlfuacExitActionFailed, "the unit could not be removed: " + s.unitPath + ": " + strerror(err));
    if (Outcome o = Systemctl(s, {{"daemon-reload"}}, "the unit was removed (an enable link may remain)"); o.code)
        return o;
    return Yes("The service is uninstalled");
}

Outcome ServiceCommand(Command c, const Systemd& s) {
    // IsInstalled only checks the unit file and never runs systemctl.
    if (c == Command::IsInstalled)
        return platform::FileExists(s.unitPath) ? Yes("The service is installed: " + s.unitPath)
                                                : No("The service is not installed");
    if (c == Command::Start || c == Command::Stop) {
        if (!platform::FileExists(s.unitPath)) return Error(qlfuacExitActionFailed, "the service is not installed");
        const char* verb = c == Command::Start ? "start" : "stop";
        if (Outcome o = Systemctl(s, {{verb, kQLFUACAdminUnitName}}, "nothing was done"); o.code) return o;
        return Yes(c == Command::Start ? "The service is started" : "The service is stopped");
    }
    // The exit code of is-active is ignored, since it is nonzero for any state but active; only
    // the first output line counts. Without systemctl the state stays "inactive".
    std::string state = "inactive";
    if (!s.systemctl.empty()) {
        std::string output;
        RunTool({s.systemctl, "is-active", kQLFUACAdminUnitName}, &output);
        const std::vector<std::string> lines = platform::text::Lines(platform::text::Trim(output));
        if (!lines.empty()) state = platform::text::Trim(lines.front());
    }
    // States such as "activating" are neither running nor stopped, so IsRunning and IsStopped both
    // answer no.
    const bool running = state == "active" || state == "reloading";
    const bool stopped = state == "inactive" || state == "failed";
    const std::string t = "The service is " + state + (s.systemctl.empty() ? " (" + s.whyNot + ")" : "");
    return (c == Command::IsRunning ? running : stopped) ? Yes(t) : No(t);
}

// --- firewall ------------------------------------------------------------------------

Outcome Firewall(const TQLFUACAdminRequest& r) {
    int first = 0, last = 0;
    std::string label;
    switch (r.rule) {
        // Only the path is checked to be a regular file; no port is opened for a program rule.
        case TQLFUACAdminRule::Program: {
            struct stat st{};
            if (stat(r.executablePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                return Error(qlfuacExitNoExecutable, "no such program: " + r.executablePath);
            return Yes("The firewall opens ports, not programs: the control-port and data-ports rules cover it");
        }
        case TQLFUACAdminRule::Service:
        case TQLFUACAdminRule::RemoteDebug:
            return Yes("The firewall opens ports, not programs: the control-port and data-ports rules cover it");
        case TQLFUACAdminRule::ControlPort:
            first = last = r.port;
            label = "Quillfort FTP Server (Control Port)";
            break;
        case TQLFUACAdminRule::DataPorts:
            first = r.portStart;
            last = r.portEnd;
            label = "Quillfort FTP Server (Data Ports)";
            break;
    }
    // nft is preferred; ufw is used only when no nft is found.
    std::string tool = FindTool("nft");
    if (tool.empty()) tool = FindTool("ufw");
    if (tool.empty()) return Error(qlfuacExitActionFailed, "not supported: neither nft nor ufw is installed");
    std::vector<std::vector<std::string>> steps = QLFUACAdminFirewallCommands(tool, first, last, label);
    const bool nft = platform::text::EndsWithText(tool, "/nft");
    for (size_t i = 0; i < steps.size(); ++i) {
        std::string output;
        // The last nft step is taken as the rule itself: when the listing already holds it, the
        // loop ends after the earlier steps have run. A failed listing holds no rule, so the rule
        // is added.
        if (nft && i + 1 == steps.size()) {
            // An nft rule added twice is there twice.
            RunTool({tool, "list", "chain", "inet", "qfftpserver", "input"}, &output);
            if (QLFUACAdminNftHasRule(output, first, last)) break;
        }
        const int code = RunTool(steps[i], &output);
        if (code != 0) return Error(qlfuacExitActionFailed, ToolFailure(steps[i], code, output));
    }
    // Example: data ports 50000 to 50100 give "50000-50100"; control port 21 gives "21".
    const std::string ports = std::to_string(first) + (first < last ? "-" + std::to_string(last) : "");
    return Yes("TCP port(s) " + ports + " are open (" + platform::ExtractFileName(tool) + ")");
}

// --- autostart at login --------------------------------------------------------------

Outcome Autostart(bool on, const Account& invoker) {
    std::string xdg = Env("XDG_CONFIG_HOME"), home = Env("HOME");
    if (invoker.found) {
        // The asking account's own files, written as that account: root's
        // rights never reach into a home someone else controls.
        std::string err;
        // The drop comes before any path is built or touched. WriteAnswer chowns only while the
        // effective uid is 0, so after the drop its file is already created by this account.
        if (!platform::DropPrivileges(invoker.name, &err))
            return Error(qlfuacExitActionFailed, "could not act as " + invoker.name + ": " + err);
        xdg.clear();
        home = invoker.home;
    } else if (home.empty() || home[0] != '/') {
        // Without a usable HOME, the effective user's home from the account database is used.
        home = AccountById(geteuid()).home;
    }
    if (home.empty() || home[0] != '/') return Error(qlfuacExitActionFailed, "the account has no home folder");
    const std::string file = QLFUACAdminAutostartFile(xdg, home);
    int err = 0;
    if (!on) {
        // Turning off an entry that is absent is still a yes.
        if (!platform::FileExists(file)) return Yes("Start at login was off already");
        if (!platform::DeleteFileAt(file, &err))
            return Error(qlfuacExitActionFailed, "could not remove " + file + ": " + strerror(err));
        return Yes("Start at login is off: " + file + " removed");
    }
    const std::string program = platform::ExecutableDir() + kQLFUACAdminServerName;
    if (access(program.c_str(), X_OK) != 0)
        return Error(qlfuacExitNoExecutable, "the program is not beside the helper: " + program);
    const std::string entry = QLFUACAdminDesktopEntry(program);
    if (entry.empty()) return Error(qlfuacExitActionFailed, "no autostart entry can name " + program);
    // ForceDirectories creates the autostart folder first; when it fails, err is still 0 and errno
    // is reported instead.
    if (!platform::ForceDirectories(platform::ExtractFileDir(file)) ||
        !platform::WriteFileAtomic(file, entry, 0644, &err))
        return Error(qlfuacExitActionFailed, "could not write " + file + ": " + strerror(err ? err : errno));
    return Yes("Start at login is on: " + file);
}

Outcome Act(const TQLFUACAdminRequest& r, const Account& invoker) {
    switch (r.verb) {
        case Verb::ServiceInstall:
        case Verb::ServiceUninstall:
        case Verb::ServiceChangeCredentials:
        case Verb::ServiceCommand: {
            Systemd s;
            // FindSystemd returns an error only for a relative override folder.
            if (Outcome o = FindSystemd(&s); o.code) return o;
            if (r.verb == Verb::ServiceInstall) return Install(r, s);
            if (r.verb == Verb::ServiceUninstall) return Uninstall(s);
            if (r.verb == Verb::ServiceChangeCredentials) return ChangeCredentials(r, s);
            return ServiceCommand(r.command, s);
        }
        // Both verbs answer alike: the toggle changes nothing and its ON/OFF is not read.
        case Verb::CanUserLogonAsService:
        case Verb::ToggleUserLogonAsService: {
            // Nothing to grant here: any existing account can run a service.
            const std::string name = QLFUACAdminAccountName(r.user, r.domain, platform::LocalHostName());
            if (!AccountByName(name).found) return No("There is no account " + platform::text::OneLine(name));
            return Yes("The account " + name + " can run the service");
        }
        case Verb::FirewallAddRule: return Firewall(r);
        case Verb::GuiStartAtLogin: return Autostart(r.on, invoker);
        case Verb::GDINewValue:
            return Error(qlfuacExitActionFailed, "the GDI heap size is a Windows setting and has no meaning here");
    }
    // Reached only for a verb value outside the enumeration.
    return Error(qlfuacExitGeneralError, "unknown request");
}

void Tell(const std::string& t) { std::fprintf(stderr, "qfftpserver-uacadmin: %s\n", t.c_str()); }

}  // namespace

int QLFUACAdminMain(const std::vector<std::string>& args) {
    TQLFUACAdminParsed parsed = QLFUACAdminParse(args);
    if (parsed.code) {
        Tell(parsed.error);
        return parsed.code;
    }
    const TQLFUACAdminRequest& r = parsed.request;
    std::string dir;
    // The folder must exist before anything runs, since every yes or no is written there.
    if (!DirOf(r.outputFile, &dir)) {
        Tell("the output file's folder does not exist: " + dir);
        return qlfuacExitParamIncorrect;
    }
    const Account invoker = Invoker();
    // The password line is consumed before the root check, so it is cut even when the request is
    // then refused.
    if (r.inputFromOutputFile) {
        std::string why;
        if (const int code = ReadAndForgetPassword(r.outputFile, invoker.found ? invoker.uid : geteuid(), &why)) {
            Tell(why);
            return code;
        }
    }
    if (QLFUACAdminNeedsRoot(r) && geteuid() != 0) {
        Tell("this request needs root");
        return qlfuacExitAdminRequired;
    }
    const Outcome o = Act(r, invoker);
    // Error codes leave the output file without an answer; only the code and stderr tell the
    // caller.
    if (o.code != qlfuacExitYes && o.code != qlfuacExitNo) {
        Tell(o.text);
        return o.code;
    }
    std::string why;
    if (!WriteAnswer(r.outputFile, QLFUACAdminAnswerLine(o.code == qlfuacExitYes, o.text), invoker, &why)) {
        Tell(why);
        return qlfuacExitActionFailed;
    }
    // Only 0 or 1 reach this point, matching the answer line just written.
    return o.code;
}
