// Child programs: started from an argument vector, never through a shell,
// waited for and reaped. Also the temporary files exchanged with them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Starts argv[0] with argv and the current environment, in startDir when it
// is not empty. The child gets default signal handling, an empty signal mask
// and no descriptor above 2, so it inherits neither the loop's blocked
// signals nor the server's sockets. 0 and *pid, or the errno of the failure.
int SpawnProcess(const std::vector<std::string>& argv, const std::string& startDir, pid_t* pid);

enum class WaitStatus { Exited, Running, Failed };
// Waits up to timeoutMs (0: only look, -1: until it ends). A program that
// died by a signal exits with 128 + the signal.
WaitStatus WaitProcess(pid_t pid, int timeoutMs, int* exitCode, int* err);
// Takes over a child nobody waits for any more, so it never stays a zombie.
void ReapInBackground(pid_t pid);
// The system's description of an exit code made from a signal; "" otherwise.
std::string ExitSignalText(int exitCode);

enum class TargetKind { Missing, Executable, Document, Directory };
struct Target {
    TargetKind kind = TargetKind::Missing;
    std::string path;  // absolute when found
    int err = 0;       // errno when Missing
};
// A name with "/" is a path (relative to the current directory); a bare name
// is searched on PATH for an executable, then tried in the current directory.
Target LocateTarget(const std::string& name);
std::string FindOnPath(const std::string& name);  // "" when absent

enum class Elevation { Direct, Pkexec, Sudo };
// Already root: direct; else pkexec when on PATH; else "sudo -n".
Elevation ChooseElevation();
std::vector<std::string> ElevatedArgv(const std::vector<std::string>& argv, Elevation how,
                                      const std::string& pkexecPath = "pkexec");
// Whether "sudo -n" may run commands without asking for a password.
bool SudoWithoutPassword();

// The launcher's error codes, in the system's instance-code vocabulary:
// ENOENT 2, ENOTDIR/ELOOP/ENAMETOOLONG 3, EACCES/EPERM/ETXTBSY 5,
// ENOMEM/E2BIG/EAGAIN 8, ENOEXEC 11, EISDIR 14, ELIBBAD 20; any other errno
// 1000 + errno, which has no text of its own ("Unknown Error").
int LaunchErrorCode(int err);

// $TMPDIR when it names a directory, else /tmp.
std::string TempDirectory();
// Creates a new file of mode 0600 named dir/prefix+random+suffix, exclusively.
// The open descriptor (close-on-exec), or -1 with errno in *err.
int CreateTempFile(const std::string& dir, const std::string& prefix, const std::string& suffix,
                   std::string* path, int* err);

}  // namespace platform
