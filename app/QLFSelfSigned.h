// A self-signed certificate for a first run, so FTPS works before a real one is installed.
#pragma once

#include <string>

// An ECDSA P-256 key (written owner-only) and a one-year certificate for
// localhost and 127.0.0.1. False with *error set when either cannot be made.
bool QLFMakeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath, std::string* fingerprint,
                                  std::string* error);
