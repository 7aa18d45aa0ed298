/*
 * Keeps the MLST fact names in one table indexed by the fact's enum value, and converts between a
 * bit set of facts and the FEAT line, the OPTS argument and the OPTS reply. All three walk the
 * facts in enum order.
 */
#include "ftp/qftp_facts.h"

#include "platform/text.h"

namespace {

constexpr const char* kNames[QFTP_factCount] = {"type", "size", "modify", "perm", "unique", "unix.mode"};

}  // namespace

// A value past the table gives "" instead of reading beyond it.
const char* QFTP_MlstFactName(QFTP_TMlstFact f) { return f < QFTP_factCount ? kNames[f] : ""; }

std::string QFTP_MlstFeature(QFTP_TMlstFacts selected) {
    std::string s = "MLST ";
    for (int f = 0; f < QFTP_factCount; ++f) {
        s += kNames[f];
        // For example, type and size selected (bits 0 and 1) give "MLST
        // type*;size*;modify;perm;unique;unix.mode;".
        if (QFTP_HasFact(selected, QFTP_TMlstFact(f))) s += '*';
        s += ';';
    }
    return s;
}

QFTP_TMlstFacts QFTP_ParseMlstFacts(const std::string& list) {
    QFTP_TMlstFacts set = 0;
    // Each word is trimmed and compared without case, so "Size ; foo" sets only the size bit. A
    // fact named twice sets the same bit once.
    for (const std::string& word : platform::text::Split(list, ';'))
        for (int f = 0; f < QFTP_factCount; ++f)
            if (platform::text::SameText(platform::text::TrimBlanks(word), kNames[f])) set |= uint8_t(1u << f);
    return set;
}

std::string QFTP_MlstFactList(QFTP_TMlstFacts selected) {
    std::string s;
    for (int f = 0; f < QFTP_factCount; ++f)
        if (QFTP_HasFact(selected, QFTP_TMlstFact(f))) s += std::string(kNames[f]) + ';';
    return s;
}
