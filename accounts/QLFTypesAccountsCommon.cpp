/*
 * Holds the shared plumbing of the account files: date values as day counts from day 0 with the
 * time of day as fraction, their text form "YYYY-MM-DD HH:MM:SS", typed parsing of key values with
 * a fallback to a default, and INI helpers for numbered keys and Dir/Attr pairs. Opening goes
 * through QLFOpenAccountsFile, which treats a missing file as an empty one, and saving through
 * QLFSaveAccountsFile, which first keeps a .BAK of the previous contents. QLFSaveStatsFile
 * combines the open with an in-place update of the statistics keys.
 */
#include "accounts/QLFTypesAccountsCommon.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/file_io.h"
#include "platform/text.h"

namespace {

// 1899-12-30 is day 0; 0001-01-01 and 9999-12-31 bound what a date may be.
constexpr int64_t kDaysFrom1899To1970 = 25569;
// The checks use dt < kMinDay and dt >= kMaxDay, so kMinDay itself is allowed and kMaxDay is not.
constexpr double kMinDay = -693593, kMaxDay = 2958466;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so a leap day falls at its end and doy needs no leap test;
    // era splits years into 400-year cycles of 146097 days, with floor division for negative
    // years.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int* y, unsigned* m, unsigned* d) {
    // Undoes the steps of DaysFromCivil in reverse order to get back year, month and day.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int(int64_t(yoe) + era * 400 + (*m <= 2));
}

unsigned DaysInMonth(int y, unsigned m) {
    // m must be 1 to 12; ParseDateForm tests that before the call.
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads exactly the digits [min, max] long at s[*i]; false otherwise.
bool Digits(const std::string& s, size_t* i, size_t min, size_t max, unsigned* out) {
    size_t start = *i;
    unsigned v = 0;
    while (*i < s.size() && *i - start < max && s[*i] >= '0' && s[*i] <= '9') v = v * 10 + unsigned(s[(*i)++] - '0');
    *out = v;
    return *i - start >= min;
}

bool ParseDateForm(const std::string& s, double* dt) {
    size_t i = 0;
    unsigned y, m, d, h = 0, n = 0, sec = 0;
    // The year takes exactly four digits, month and day one or two; a fifth year digit stays
    // unread and fails the following "-" test.
    if (!Digits(s, &i, 4, 4, &y) || i >= s.size() || s[i++] != '-' || !Digits(s, &i, 1, 2, &m) || i >= s.size() ||
        s[i++] != '-' || !Digits(s, &i, 1, 2, &d))
        return false;
    // The time part is optional but then complete: a space and H:N:S with one or two digits each,
    // and nothing after it.
    if (i < s.size()) {
        if (s[i++] != ' ' || !Digits(s, &i, 1, 2, &h) || i >= s.size() || s[i++] != ':' || !Digits(s, &i, 1, 2, &n) ||
            i >= s.size() || s[i++] != ':' || !Digits(s, &i, 1, 2, &sec) || i != s.size())
            return false;
    }
    // m is range-checked before DaysInMonth indexes with it; a 30th of February, or a 29th in a
    // non-leap year, is refused here.
    if (y < 1 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(int(y), m) || h > 23 || n > 59 || sec > 59) return false;
    double day = double(DaysFromCivil(y, m, d) + kDaysFrom1899To1970);
    double time = (h * 3600.0 + n * 60.0 + sec) / 86400.0;
    *dt = day < 0 ? day - time : day + time;  // before day 0 the fraction still counts forward
    return true;
}

}  // namespace

std::string QLFDateTimeToStr(double dt) {
    // Non-finite or out-of-range values print as day 0 at midnight.
    if (!std::isfinite(dt) || dt < kMinDay || dt >= kMaxDay) dt = 0;
    double day = std::trunc(dt);
    // The fraction is taken as a magnitude, matching the forward-counting fraction of negative
    // days: -1.25 prints as 06:00:00 of day -1.
    int64_t secs = std::llround(std::fabs(dt - day) * 86400.0);
    int64_t days = int64_t(day) - kDaysFrom1899To1970;
    // Rounding to whole seconds can reach 86400, as for 0.9999999, which then prints as 00:00:00
    // of the next day.
    if (secs >= 86400) {
        secs -= 86400;
        ++days;
    }
    int y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", y, m, d, int(secs / 3600), int(secs / 60 % 60),
                  int(secs % 60));
    return buf;
}

bool QLFStrToDateTime(std::string_view text, double* dt) {
    std::string s = platform::text::Trim(text);
    // The date form is tried first; otherwise a plain number counts as a day value if it lies
    // within the same bounds.
    if (ParseDateForm(s, dt)) return true;
    double v;
    if (!QLFIni::StrToFloat(s, &v) || v < kMinDay || v >= kMaxDay) return false;
    *dt = v;
    return true;
}

TQLFAcctValue QLFParseAcctValue(TQLFAcctKeyKind kind, std::string_view text, std::string_view def) {
    // The text is tried first and def only when the text does not parse as the kind; a Str key
    // always returns the text.
    for (const std::string_view* s : {&text, &def}) {
        switch (kind) {
            case TQLFAcctKeyKind::Str:
                return std::string(*s);
            case TQLFAcctKeyKind::Bool: {
                bool v;
                if (QLFIni::StrToBool(*s, &v)) return v;
                break;
            }
            case TQLFAcctKeyKind::Int: {
                int32_t v;
                if (QLFIni::StrToInt(*s, &v)) return v;
                break;
            }
            case TQLFAcctKeyKind::Int64: {
                std::string t = platform::text::Trim(*s);
                int64_t v;
                auto r = std::from_chars(t.data(), t.data() + t.size(), v);
                // The whole trimmed text must be the number: "12x" or an empty text fails and
                // falls back to def.
                if (!t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size()) return v;
                break;
            }
            case TQLFAcctKeyKind::Float: {
                double v;
                if (QLFIni::StrToFloat(*s, &v)) return v;
                break;
            }
            case TQLFAcctKeyKind::Date: {
                double v;
                if (QLFStrToDateTime(*s, &v)) return TQLFDateTime{v};
                break;
            }
        }
    }
    return std::string();  // unreachable with a well-formed table
}

bool QLFAcctValueFits(TQLFAcctKeyKind kind, const char* key, const TQLFAcctValue& v) {
    switch (kind) {
        case TQLFAcctKeyKind::Bool:
            return std::holds_alternative<bool>(v);
        case TQLFAcctKeyKind::Int:
            return std::holds_alternative<int32_t>(v);
        case TQLFAcctKeyKind::Int64:
            return std::holds_alternative<int64_t>(v);
        case TQLFAcctKeyKind::Float:
            // RatioCredit is the one Float key that may also hold an int32_t.
            return std::holds_alternative<double>(v) ||
                   (std::holds_alternative<int32_t>(v) && std::strcmp(key, "RatioCredit") == 0);
        case TQLFAcctKeyKind::Str:
            return std::holds_alternative<std::string>(v);
        case TQLFAcctKeyKind::Date:
            return std::holds_alternative<TQLFDateTime>(v);
    }
    return false;
}

void QLFWriteAcctString(TQLFINIFile& ini, const std::string& section, const std::string& key,
                        const std::string& value) {
    std::string v = value;
    // CR and LF become spaces so the value stays on its one INI line.
    std::replace_if(
        v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    ini.WriteValue(section, key, v);
}

const TQLFAcctKey<TStatus> kQLFStatKeys[9] = {
    {"Stat_Login", TQLFAcctKeyKind::Float, "0", TQLFAcctKeyWrite::Always, QLF_ACCT_FIELD(TStatus, Login)},
    {"Stat_LastLogin", TQLFAcctKeyKind::Date, "0", TQLFAcctKeyWrite::Always, QLF_ACCT_FIELD(TStatus, LastLogin)},
    {"Stat_LastIP", TQLFAcctKeyKind::Str, "0.0.0.0", TQLFAcctKeyWrite::Always, QLF_ACCT_FIELD(TStatus, LastKnownIP)},
    {"Stat_KBUp", TQLFAcctKeyKind::Float, "0", TQLFAcctKeyWrite::Always, QLF_ACCT_FIELD(TStatus, KBUp)},
    {"Stat_KBDown", TQLFAcctKeyKind::Float, "0", TQLFAcctKeyWrite::Always, QLF_ACCT_FIELD(TStatus, KBDown)},
    {"Stat_FilesUp", TQLFAcctKeyKind::Float, "0", TQLFAcctKeyWrite::Always, QLF_ACCT_FIELD(TStatus, FilesUp)},
    {"Stat_FilesDown", TQLFAcctKeyKind::Float, "0", TQLFAcctKeyWrite::Always, QLF_ACCT_FIELD(TStatus, FilesDown)},
    {"Stat_FailedUp", TQLFAcctKeyKind::Float, "0", TQLFAcctKeyWrite::Always, QLF_ACCT_FIELD(TStatus, FailedUp)},
    {"Stat_FailedDown", TQLFAcctKeyKind::Float, "0", TQLFAcctKeyWrite::Always, QLF_ACCT_FIELD(TStatus, FailedDown)},
};

TQLFStringList QLFReadNumberedKeys(const TQLFINIFile& ini, const std::string& section, const std::string& prefix) {
    TQLFStringList list;
    std::string v;
    // Reading stops at the first missing or blank key, so a gap in the numbering hides every key
    // after it; values are trimmed.
    for (int n = 0; ini.ReadValue(section, prefix + std::to_string(n), &v) && !platform::text::TrimView(v).empty(); ++n)
        list.Add(platform::text::Trim(v));
    return list;
}

void QLFWriteNumberedKeys(TQLFINIFile& ini, const std::string& section, const std::string& prefix,
                          const TQLFStringList& list) {
    int n = 0;
    // Blank items are skipped without using a number, keeping the keys consecutive for
    // QLFReadNumberedKeys.
    for (const std::string& item : list.Items)
        if (!platform::text::TrimView(item).empty())
            QLFWriteAcctString(ini, section, prefix + std::to_string(n++), item);
}

bool QLFReadDirEntries(const TQLFINIFile& ini, const std::string& section, TQLFDirAccessRightsList& dirs,
                       std::string* sErr) {
    bool ok = true;
    std::string dir, attr;
    for (int n = 0; ini.ReadValue(section, "Dir" + std::to_string(n), &dir) && !platform::text::TrimView(dir).empty();
         ++n) {
        dir = platform::text::Trim(dir);
        // dir is trimmed and non-blank here, so back() and [0] are in range; the slash puts it in
        // the folder form the access checks compare.
        if (dir.back() != '/') dir += '/';
        // A relative directory is reported and makes the result false, but is still added so the
        // list keeps the file's numbering.
        if (dir[0] != '/') {
            ok = false;
            if (sErr)
                *sErr += (sErr->empty() ? "" : "; ") + std::string("Dir") + std::to_string(n) + " [" + dir +
                         "] is not an absolute path";
        }
        if (!ini.ReadValue(section, "Attr" + std::to_string(n), &attr)) attr.clear();
        dirs.AddEntry(TQLFDirAccessRights(dir, TQLFDirAccessRights::GetAccessRightsAsSetList(attr)));
    }
    return ok;
}

void QLFWriteDirEntries(TQLFINIFile& ini, const std::string& section, const TQLFDirAccessRightsList& dirs) {
    int n = 0;
    for (const TQLFDirAccessRights& e : dirs.Entries) {
        if (e.sDir.empty()) continue;
        QLFWriteAcctString(ini, section, "Dir" + std::to_string(n), e.sDir);
        // Rights go out as the eight-character text, which GetAccessRightsAsSetList reads back
        // since it ignores the dashes.
        QLFWriteAcctString(ini, section, "Attr" + std::to_string(n), e.GetAccessRightsAsStr());
        ++n;
    }
}

bool QLFOpenAccountsFile(const std::string& sFileName, std::unique_ptr<TQLFINIFile>* ini, std::string* sErr) {
    *ini = std::make_unique<TQLFINIFile>(sFileName);
    // A file that does not exist yet counts as opened, so a new accounts file starts empty; only
    // an existing file that cannot be loaded fails.
    if ((*ini)->Loaded() || !platform::FileExists(sFileName)) return true;
    std::string data;
    int e = 0;
    // The file is read again only to obtain the error code for the message.
    platform::ReadWholeFile(sFileName, &data, &e);
    if (sErr) *sErr = "Cannot read the file [" + sFileName + "]: " + platform::FileErrorText(e);
    return false;
}

bool QLFSaveAccountsFile(const std::string& sFileName, const TQLFINIFile& content, std::string* sErr) {
    std::string previous;
    int e = 0;
    if (platform::ReadWholeFile(sFileName, &previous, &e)) {
        const std::string bak = sFileName + ".BAK";
        platform::DeleteFileAt(bak);  // a fresh backup gets the private mode of a new file
        // A failed backup is only reported in sErr; the save still goes ahead and can return true.
        if (!platform::WriteFileAtomic(bak, previous, 0600, &e) && sErr)
            *sErr = "Cannot write the backup [" + bak + "]: " + platform::FileErrorText(e);
    }
    if (content.SaveToFile(sFileName, 0600, &e)) return true;
    if (sErr) *sErr = "Cannot save the file [" + sFileName + "]: " + platform::FileErrorText(e);
    return false;
}

bool QLFFindDuplicateName(const std::vector<std::string>& names, std::string* sDuplicate) {
    // Reported as a pairwise scan would: the earliest name held twice, by its second holder.
    struct Holders {
        size_t first, second = SIZE_MAX;
    };
    // Keys are views into names, which outlives the map; FoldHash and FoldEqual decide which
    // spellings count as the same name.
    std::unordered_map<std::string_view, Holders, QLFIni::FoldHash, QLFIni::FoldEqual> seen(names.size());
    const Holders* earliest = nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
        auto [it, added] = seen.try_emplace(names[i], Holders{i});
        // A third or later holder changes nothing; only the first two are kept.
        if (added || it->second.second != SIZE_MAX) continue;
        it->second.second = i;
        // Pointers to unordered_map elements survive rehashing, so earliest stays valid. With b,
        // a, B, A and case folding, b is held at 0 and 2 and a at 1 and 3, so "B" is reported.
        if (!earliest || it->second.first < earliest->first) earliest = &it->second;
    }
    if (!earliest) return false;
    *sDuplicate = names[earliest->second];
    return true;
}

bool QLFSaveStatsFile(const std::string& sFileName, const std::vector<std::pair<std::string, const TStatus*>>& stats,
                      std::string* sErr) {
    std::unique_ptr<TQLFINIFile> ini;
    if (!QLFOpenAccountsFile(sFileName, &ini, sErr)) return false;
    for (const auto& [section, stat] : stats)
        if (ini->SectionExists(section)) QLFWriteAcctKeys(*ini, section, *stat, kQLFStatKeys);
    std::string err;
    if (ini->UpdateFile(&err)) return true;
    if (sErr) *sErr = "Cannot write the file [" + sFileName + "]: " + err;
    return false;
}
