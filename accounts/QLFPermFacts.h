// The "perm" fact of MLST and MLSD (RFC 3659): what this session's rights let
// it do with a file or folder, as the letters the RFC defines, in alphabetical
// order. Each letter is the decision of the check its command asks, so the
// fact never promises what the command would refuse.
#pragma once

#include <string>

#include "accounts/QLFTypesAccessChecks.h"

// A file: a (APPE), d (DELE), f (RNFR), r (RETR), w (STOR).
std::string QLFFilePermFacts(const TQLFAccessChecks& checks, const std::string& sFile);
// A folder: c (STOR of a new file in it), d (RMD), e (CWD), f (RNFR), l (LIST),
// m (MKD in it), p (DELE or RMD of what is in it).
std::string QLFFolderPermFacts(const TQLFAccessChecks& checks, const std::string& sDir);
