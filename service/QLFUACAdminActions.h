// The elevated helper's work on this machine: the systemd unit, the firewall,
// the autostart entry, and the answer in the communication file.
//
// It runs as root (directly, through pkexec or through sudo), so it never
// runs a shell and never takes a program from $PATH: systemctl, nft and ufw
// are looked for in /usr/sbin, /usr/bin, /sbin and /bin only, and run with
// argument vectors and an environment of their own.
//
// QFFTPSERVER_UNIT_DIR, an absolute folder, replaces /etc/systemd/system.
// It is a test aid: with it the helper never calls systemctl, so a test can
// install and query a unit without touching the machine's services.
#pragma once

#include <string>
#include <vector>

// The whole program: parses args (without the program's name), carries the
// request out, writes the answer, and returns the exit code. Errors are told
// on stderr, without the password or any other value given.
int QLFUACAdminMain(const std::vector<std::string>& args);
