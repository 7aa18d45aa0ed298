// What the users file and the groups file share: the statistics record, the
// date form, one key table per file that loading, saving and
// SetValueByFieldName all read, the numbered lists, and the save that keeps
// the previous file as ".BAK".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "accounts/QLFTypesAccessRights.h"
#include "config/QLFTypesINIStorage.h"

// Lifetime statistics of an account or a group. KBUp and KBDown hold bytes.
struct TStatus {
    double LastLogin = 0;  // days since 30 December 1899
    std::string LastKnownIP;
    double Login = 0, FilesUp = 0, FilesDown = 0, KBUp = 0, KBDown = 0, FailedUp = 0, FailedDown = 0;

    void ResetStats() { Login = FilesUp = FilesDown = KBUp = KBDown = FailedUp = FailedDown = 0; }
    bool operator==(const TStatus&) const = default;
};

// A date-time value (days since 30 December 1899, the time as the fraction),
// typed apart from plain numbers so that an overload can take it.
struct TQLFDateTime {
    double Value = 0;
};

// Dates are written "yyyy-mm-dd hh:nn:ss" (local time, to the second) and
// read in that form, as "yyyy-mm-dd", or as the day number itself.
std::string QLFDateTimeToStr(double dt);
bool QLFStrToDateTime(std::string_view text, double* dt);

// --- key tables -------------------------------------------------------------------

enum class TQLFAcctKeyKind { Bool, Int, Int64, Float, Str, Date };
// Changed: only when the value differs from the load default; WhenMember:
// always for a group member, never otherwise.
enum class TQLFAcctKeyWrite { Always, Changed, NonEmpty, WhenMember };

using TQLFAcctValue = std::variant<bool, int32_t, int64_t, double, std::string, TQLFDateTime>;

template <class T>
using TQLFAcctField = std::variant<bool& (*)(T&), int32_t& (*)(T&), uint16_t& (*)(T&), uint8_t& (*)(T&),
                                   int64_t& (*)(T&), double& (*)(T&), std::string& (*)(T&)>;

// A field accessor for a key table row.
#define QLF_ACCT_FIELD(T, member) +[](T& a) -> decltype((a.member)) { return a.member; }

template <class T>
struct TQLFAcctKey {
    const char* key;
    TQLFAcctKeyKind kind;
    const char* def;  // the load default in its stored form
    TQLFAcctKeyWrite write;
    TQLFAcctField<T> field;
};

// Parses text of a kind; unparsable text gives def (which always parses).
TQLFAcctValue QLFParseAcctValue(TQLFAcctKeyKind kind, std::string_view text, std::string_view def);
// Whether a value of this type may be given for a key of this kind (the
// integer overload also sets the float "RatioCredit").
bool QLFAcctValueFits(TQLFAcctKeyKind kind, const char* key, const TQLFAcctValue& v);

// Sets the row's field; integers are truncated to a byte or 16-bit field's width.
template <class T>
void QLFAssignAcctValue(T& obj, const TQLFAcctKey<T>& row, TQLFAcctValue v) {
    std::visit(
        [&](auto get) {
            auto& field = get(obj);
            using F = std::remove_reference_t<decltype(field)>;
            std::visit(
                [&](auto& val) {
                    using V = std::decay_t<decltype(val)>;
                    if constexpr (std::is_same_v<V, TQLFDateTime>) {
                        if constexpr (std::is_same_v<F, double>) field = val.Value;
                    } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<F, std::string>) {
                        if constexpr (std::is_same_v<V, F>) field = std::move(val);
                    } else {
                        field = F(val);
                    }
                },
                v);
        },
        row.field);
}

// The field's value as written to the file.
template <class T>
std::string QLFStoredAcctValue(const T& obj, const TQLFAcctKey<T>& row) {
    std::string out;
    // The accessors only hand the field out; nothing is changed through them here.
    std::visit(
        [&](auto get) {
            const auto& field = get(const_cast<T&>(obj));
            using F = std::decay_t<decltype(field)>;
            if constexpr (std::is_same_v<F, std::string>)
                out = field;
            else if constexpr (std::is_same_v<F, bool>)
                out = QLFIni::BoolToStr(field);
            else if constexpr (std::is_same_v<F, double>)
                out = row.kind == TQLFAcctKeyKind::Date ? QLFDateTimeToStr(field) : QLFIni::FloatToStr(field);
            else
                out = std::to_string(field);
        },
        row.field);
    return out;
}

// Writes a single-line value: a line break would split the file's line.
void QLFWriteAcctString(TQLFINIFile& ini, const std::string& section, const std::string& key, const std::string& value);

template <class T, size_t N>
void QLFWriteAcctKeys(TQLFINIFile& ini, const std::string& section, const T& obj, const TQLFAcctKey<T> (&rows)[N],
                      bool bMember = false) {
    for (const TQLFAcctKey<T>& row : rows) {
        std::string v = QLFStoredAcctValue(obj, row);
        bool write = row.write == TQLFAcctKeyWrite::Always ||
                     (row.write == TQLFAcctKeyWrite::Changed && v != row.def) ||
                     (row.write == TQLFAcctKeyWrite::NonEmpty && !v.empty()) ||
                     (row.write == TQLFAcctKeyWrite::WhenMember && bMember);
        if (write) QLFWriteAcctString(ini, section, row.key, v);
    }
}

template <class T>
TQLFAcctValue QLFReadAcctValue(const TQLFINIFile& ini, std::string_view section, const TQLFAcctKey<T>& row,
                               std::string_view def) {
    std::string_view text;
    if (!ini.ReadValue(section, row.key, &text)) text = def;
    return QLFParseAcctValue(row.kind, text, def);
}

template <class T, size_t N>
void QLFReadAcctKeys(const TQLFINIFile& ini, const std::string& section, T& obj, const TQLFAcctKey<T> (&rows)[N]) {
    for (const TQLFAcctKey<T>& row : rows) QLFAssignAcctValue(obj, row, QLFReadAcctValue(ini, section, row, row.def));
}

// The nine statistics keys, in their written order.
extern const TQLFAcctKey<TStatus> kQLFStatKeys[9];

// --- numbered lists and directories --------------------------------------------------

// Key + n for n = 0, 1, ...: trimmed values up to the first empty or missing one.
TQLFStringList QLFReadNumberedKeys(const TQLFINIFile& ini, const std::string& section, const std::string& prefix);
// Empty items are left out: one would end the list for the next load.
void QLFWriteNumberedKeys(TQLFINIFile& ini, const std::string& section, const std::string& prefix,
                          const TQLFStringList& list);
// "Dir"n with "Attr"n; a path gets a trailing "/". A path that is not
// absolute is kept (it grants nothing) and reported in sErr; false then.
bool QLFReadDirEntries(const TQLFINIFile& ini, const std::string& section, TQLFDirAccessRightsList& dirs,
                       std::string* sErr);
void QLFWriteDirEntries(TQLFINIFile& ini, const std::string& section, const TQLFDirAccessRightsList& dirs);

// --- whole files -------------------------------------------------------------------

// The file in memory; a missing file gives an empty one. False with a message
// when the file exists but cannot be read: it must then never be written back.
bool QLFOpenAccountsFile(const std::string& sFileName, std::unique_ptr<TQLFINIFile>* ini, std::string* sErr);
// Keeps the current file as sFileName + ".BAK", then replaces sFileName with
// the content atomically (never a moment without the file). False with a
// message when the file could not be written; a failed backup is reported
// in sErr but does not stop the save.
bool QLFSaveAccountsFile(const std::string& sFileName, const TQLFINIFile& content, std::string* sErr);

// Writes only the nine statistics keys of each named section that exists in
// the file (a new section would load as a new account); nothing else changes.
bool QLFSaveStatsFile(const std::string& sFileName, const std::vector<std::pair<std::string, const TStatus*>>& stats,
                      std::string* sErr);

// Accounts by name without regard to case; the keys view names the accounts hold.
template <class T>
using TQLFNameIndex = std::unordered_map<std::string_view, T*, QLFIni::FoldHash, QLFIni::FoldEqual>;
// A name held twice (without regard to case), which one section cannot hold.
bool QLFFindDuplicateName(const std::vector<std::string>& names, std::string* sDuplicate);
