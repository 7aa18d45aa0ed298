/*
 * Builds the fact text of one MLSD or MLST entry by appending digits directly. Each chosen fact is
 * written as name=value; in a fixed order (type, size, modify, perm, unique, unix.mode), whatever
 * order the session named them in.
 */
#include "listing/QLFTypesFtpMachineFacts.h"

#include <charconv>
#include <ctime>

namespace {

// Digits without a stream or a format string: a 10,000-entry listing writes 60,000 of these.
void AppendNumber(std::string& out, uint64_t v, int base, int width = 0) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v, base);
    // Left-pads with zeros up to width: 5 at width 2 gives "05", and wider numbers are never cut.
    // The 24-byte buffer holds any 64-bit value, even in octal (22 digits).
    for (int n = int(r.ptr - buf); n < width; ++n) out += '0';
    out.append(buf, r.ptr);
}

void AppendTime(std::string& out, int64_t t) {
    time_t tt = time_t(t);
    struct tm tm{};
    // A time gmtime_r cannot convert prints from a zeroed tm, as "19000100000000".
    if (!gmtime_r(&tt, &tm)) tm = {};
    AppendNumber(out, uint64_t(tm.tm_year + 1900), 10, 4);
    for (int v : {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}) AppendNumber(out, uint64_t(v), 10, 2);
}

}  // namespace

void QLFAppendMachineFacts(std::string& out, const char* sType, const platform::DirEntry& st,
                           const std::string* perm, QFTP_TMlstFacts facts) {
    auto fact = [&](QFTP_TMlstFact f) {
        if (!QFTP_HasFact(facts, f)) return false;
        out += QFTP_MlstFactName(f);
        out += '=';
        return true;
    };
    if (fact(QFTP_factType)) out.append(sType).append(1, ';');
    // Folders and other kinds get no size fact, even when the session chose it.
    if (st.kind == platform::DirEntryKind::File && fact(QFTP_factSize)) {
        AppendNumber(out, uint64_t(st.size), 10);
        out += ';';
    }
    if (fact(QFTP_factModify)) {
        AppendTime(out, st.mtime);
        out += ';';
    }
    if (perm && fact(QFTP_factPerm)) out.append(*perm).append(1, ';');
    if (fact(QFTP_factUnique)) {
        AppendNumber(out, st.dev, 16);
        out += '.';
        AppendNumber(out, st.ino, 16);
        out += ';';
    }
    if (fact(QFTP_factUnixMode)) {
        out += '0';
        // The mask keeps the setuid, setgid and sticky bits: 0644 prints "0644" and 04755 prints
        // "04755".
        AppendNumber(out, st.mode & 07777, 8, 3);
        out += ';';
    }
    out += ' ';
}
