// The facts of MLST and MLSD (RFC 3659) a session may choose with OPTS MLST:
// their names, the FEAT line and the reply to OPTS. The host writes the lines.
#pragma once

#include <cstdint>
#include <string>

enum QFTP_TMlstFact : uint8_t {
    QFTP_factType,
    QFTP_factSize,
    QFTP_factModify,
    QFTP_factPerm,
    QFTP_factUnique,
    QFTP_factUnixMode,
    QFTP_factCount,
};

// A set of facts, one bit each.
using QFTP_TMlstFacts = uint8_t;
inline constexpr QFTP_TMlstFacts QFTP_kAllMlstFacts = (1u << QFTP_factCount) - 1;
inline constexpr bool QFTP_HasFact(QFTP_TMlstFacts set, QFTP_TMlstFact f) { return set & (1u << f); }

// As written in lines and in FEAT: "type", "size", "modify", "perm", "unique", "unix.mode".
const char* QFTP_MlstFactName(QFTP_TMlstFact f);
// "MLST type*;size*;...;": every fact, the selected ones starred.
std::string QFTP_MlstFeature(QFTP_TMlstFacts selected);
// OPTS MLST's argument ("type;size;", any case): the facts it names; others are ignored.
QFTP_TMlstFacts QFTP_ParseMlstFacts(const std::string& list);
// "type;size;": the selected facts as OPTS MLST's reply lists them.
std::string QFTP_MlstFactList(QFTP_TMlstFacts selected);
