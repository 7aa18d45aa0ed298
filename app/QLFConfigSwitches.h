// Switches that work on the storage directory's configuration and end:
// the mail password, the mail test, the backup and its restore.
#pragma once

#include <string>
#include <vector>

class TFQLFDM_SettingsAndFiles;

// The exit code when one of them is on the command line; -1 when none is.
int QLFRunConfigSwitch(const std::vector<std::string>& args, TFQLFDM_SettingsAndFiles& dm);
