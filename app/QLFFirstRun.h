// The example configuration a newcomer's first run starts from.
#pragma once

#include <string>

#include "config/QLFTypesSettings.h"

// Seeds a storage directory that holds no accounts yet: an anonymous
// read-only account on a sample folder and a named account with full rights
// on its own folder, whose generated password is returned once (it is stored
// hashed). False, and nothing touched, when accounts exist already.
// *fingerprint: of the self-signed FTPS certificate made with it; empty when none could be made.
bool QLFSeedExampleConfiguration(TFQLFDM_SettingsAndFiles& dm, std::string* password, std::string* root,
                                 std::string* fingerprint);

// A storage without accounts is a new installation: each account then sees its
// home folder as "/", as users of Linux FTP servers expect. A settings file that
// says either way keeps what it says.
void QLFApplyNewInstallDefaults(TFQLFDM_SettingsAndFiles& dm);
