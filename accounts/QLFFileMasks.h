// Wildcard masks as the server's rules write them: "*" any run of
// characters, "?" one character, "[a-z]" one of a set or range, "[!...]"
// one character not in it. Letters compare without regard to case.
#pragma once

#include <stdexcept>
#include <string>

bool QLFMatchesMask(const std::string& text, const std::string& mask);

// Raised for a file mask that cannot be compiled; the caller reports it.
class EQLFInvalidMask : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A file-name mask of the account rules: "*" any run, "?" one character
// (nothing when it directly follows "*"), every other character literal,
// letters without regard to case. More than 30 states after a "*" is invalid.
class TFileMask {
public:
    explicit TFileMask(const std::string& MaskValue);  // throws EQLFInvalidMask
    bool Matches(const std::string& Filename) const { return QLFMatchesMask(Filename, FMask); }
    int Size() const { return FSize; }

private:
    std::string FMask;  // the mask rewritten for QLFMatchesMask
    int FSize = 0;      // states: literals and "?"
};

// Path-aware match of a file against a mask that may name a folder
// ("/srv/ftp/tmp/*.tmp") or not ("*.exe", every folder). Both folders are
// compared resolved and case-sensitively, as the file system does; the name
// part ignores case. A path that cannot be resolved matches nothing.
bool QLFMatchesFileMask(const std::string& sFilePath, const std::string& sMask);
