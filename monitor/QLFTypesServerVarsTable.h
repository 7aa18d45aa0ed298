// The table of server variables: one row per name, in the order the
// expansion and the variable list use. Internal to the expansion.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "monitor/QLFTypesServerVarsToStr.h"

struct TQLFServerVarRow {
    const char* name;
    bool multiLine;  // a text of lines (files, the user list); all others are one line
    // False when the value's source is missing: the name keeps its value.
    bool (*value)(const TQLFServerVarsToStr& s, std::string& v);
};

// The fixed names, in their order.
std::span<const TQLFServerVarRow> QLFServerVarFixedRows();
// Names first set while computing, listed behind the per-drive names.
std::span<const TQLFServerVarRow> QLFServerVarLateRows();
// "%DFREE" L "KB", "MB", "GB" and "%DFREE" L for each drive with free space,
// L running from C over the real file systems, the root first.
void QLFServerVarDriveValues(const TQLFServerVarsToStr& s, std::vector<std::pair<std::string, std::string>>& out);
// The connected users as %SITEWHO shows them.
std::string QLFServerVarSiteWho(const TQLFServerVarsToStr& s);
