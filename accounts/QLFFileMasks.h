// Wildcard masks as the server's rules write them: "*" any run of
// characters, "?" one character, "[a-z]" one of a set or range, "[!...]"
// one character not in it. Letters compare without regard to case.
#pragma once

#include <string>

bool QLFMatchesMask(const std::string& text, const std::string& mask);
