#include "accounts/QLFPermFacts.h"

#include "platform/file_io.h"

namespace {

struct TFileGrants {
    bool bAppend, bDelete, bRead, bWrite;
};

// RNFR of a file asks for the delete and the read right (see the host's rename check).
std::string FileLetters(const TFileGrants& g) {
    std::string s;
    if (g.bAppend) s += 'a';
    if (g.bDelete) s += 'd';
    if (g.bDelete && g.bRead) s += 'f';
    if (g.bRead) s += 'r';
    if (g.bWrite) s += 'w';
    return s;
}

}  // namespace

std::string QLFFilePermFacts(const TQLFAccessChecks& checks, const std::string& sFile) {
    return FileLetters({checks.CheckAPPEFile(sFile), checks.CheckDELEFile(sFile), checks.CheckRETRFile(sFile),
                        checks.CheckSTORFile(sFile)});
}

std::string QLFFolderPermFacts(const TQLFAccessChecks& checks, const std::string& sDir) {
    const std::string dir = platform::IncludeTrailingSlash(sDir);
    const bool removable = checks.CheckDELEDir(dir);
    std::string s;
    if (checks.CheckChildFile(dir, fWrite)) s += 'c';
    if (removable) s += 'd';
    if (checks.CheckDIRAccess(dir)) s += 'e';
    if (removable) s += 'f';  // RNFR of a folder asks what RMD asks
    if (checks.CheckLIST(dir)) s += 'l';
    if (checks.CheckChildDir(dir, dMake)) s += 'm';
    if (checks.CheckChildFile(dir, fDelete) || checks.CheckChildDir(dir, dDelete)) s += 'p';
    return s;
}
