#include "config/QLFTypesINIStorage.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/file_io.h"

namespace {

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y)); });
}

std::string TrimCtl(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && uint8_t(s[b]) <= ' ') ++b;
    while (e > b && uint8_t(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

// UTF-16 <-> UTF-8, so that names and values are handled as one byte string.
std::string Utf16ToUtf8(const std::string& raw, bool bigEndian) {
    std::string out;
    auto unit = [&](size_t i) -> uint32_t {
        uint8_t a = uint8_t(raw[i]), b = uint8_t(raw[i + 1]);
        return bigEndian ? (uint32_t(a) << 8 | b) : (uint32_t(b) << 8 | a);
    };
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        uint32_t cp = unit(i);
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < raw.size()) {
            uint32_t lo = unit(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string Utf8ToUtf16(const std::string& s, bool bigEndian) {
    std::string out;
    auto put = [&](uint32_t u) {
        char hi = char(u >> 8), lo = char(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    for (size_t i = 0; i < s.size();) {
        uint8_t c = uint8_t(s[i]);
        uint32_t cp;
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + size_t(extra) >= s.size() + (extra == 0 ? 1 : 0)) {
            cp = c;  // not UTF-8: keep the byte as a code point
            extra = 0;
        } else {
            cp = extra == 0 ? c : c & (0x3F >> extra);
            for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (uint8_t(s[i + size_t(k)]) & 0x3F);
        }
        i += size_t(extra) + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

}  // namespace

// --- TQLFStringList ------------------------------------------------------------

int TQLFStringList::IndexOf(const std::string& s) const {
    auto it = std::find(Items.begin(), Items.end(), s);
    return it == Items.end() ? -1 : int(it - Items.begin());
}

void TQLFStringList::SortCaseInsensitive() {
    std::stable_sort(Items.begin(), Items.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(uint8_t(x)) < std::tolower(uint8_t(y));
        });
    });
}

std::string TQLFStringList::DelimitedText() const {
    if (Items.size() == 1 && Items[0].empty()) return "\"\"";
    std::string out;
    for (size_t i = 0; i < Items.size(); ++i) {
        if (i) out += ';';
        const std::string& s = Items[i];
        if (s.find_first_of(";\"") == std::string::npos) {
            out += s;
            continue;
        }
        out += '"';
        for (char c : s) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

void TQLFStringList::SetDelimitedText(const std::string& text) {
    Items.clear();
    if (text.empty()) return;
    size_t i = 0;
    for (;;) {
        std::string item;
        if (i < text.size() && text[i] == '"') {
            ++i;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        item += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                item += text[i++];
            }
        }
        while (i < text.size() && text[i] != ';') item += text[i++];
        Items.push_back(item);
        if (i >= text.size()) break;
        ++i;  // the ";"
    }
}

// --- encodings ---------------------------------------------------------------

namespace QLFIni {

std::string BoolToStr(bool v) { return v ? "1" : "0"; }
std::string IntToStr(int32_t v) { return std::to_string(v); }

std::string FloatToStr(double v) {
    char buf[64];
    // The shortest text that reads back the same, in plain digits over the range
    // counters live in (500000, not "5e+05"), as other readers of the files expect.
    const double a = std::fabs(v);
    const bool plain = a == 0 || (a >= 1e-5 && a < 1e15);
    auto r = std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::general);
    return std::string(buf, r.ptr);
}

bool StrToInt(const std::string& raw, int32_t* v) {
    std::string s = TrimCtl(raw);
    if (s.empty()) return false;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        ++i;
    }
    int base = 10;
    if (s.size() - i >= 3 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (s.size() - i >= 2 && s[i] == '$') {
        base = 16;
        i += 1;
    }
    if (i >= s.size()) return false;
    uint64_t acc = 0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), acc, base);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    if (base == 16) {  // hexadecimal covers the whole 32-bit pattern
        if (acc > 0xFFFFFFFFull) return false;
        int32_t bits = int32_t(uint32_t(acc));
        *v = neg ? -bits : bits;
        return true;
    }
    if (acc > (neg ? 2147483648ull : 2147483647ull)) return false;
    *v = neg ? int32_t(-int64_t(acc)) : int32_t(acc);
    return true;
}

bool StrToBool(const std::string& s, bool* v) {
    int32_t i;
    if (!StrToInt(s, &i)) return false;
    *v = i != 0;
    return true;
}

bool StrToFloat(const std::string& raw, double* v) {
    std::string s = TrimCtl(raw);
    if (s.empty()) return false;
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    double d;
    auto r = std::from_chars(b, s.data() + s.size(), d);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(d)) return false;
    *v = d;
    return true;
}

}  // namespace QLFIni

// --- TQLFINIFile ---------------------------------------------------------------

TQLFINIFile::TQLFINIFile(const std::string& fileName) : fileName_(fileName) {
    std::string raw;
    if (!fileName.empty() && platform::ReadWholeFile(fileName, &raw)) {
        loaded_ = true;
        LoadFromText(raw);
    }
}

void TQLFINIFile::LoadFromText(const std::string& raw) {
    ++generation_;
    sections_.clear();
    std::string text;
    if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        encoding_ = Encoding::Utf8Bom;
        text = raw.substr(3);
    } else if (raw.size() >= 2 && raw[0] == '\xFF' && raw[1] == '\xFE') {
        encoding_ = Encoding::Utf16LE;
        text = Utf16ToUtf8(raw.substr(2), false);
    } else if (raw.size() >= 2 && raw[0] == '\xFE' && raw[1] == '\xFF') {
        encoding_ = Encoding::Utf16BE;
        text = Utf16ToUtf8(raw.substr(2), true);
    } else {
        encoding_ = Encoding::Ansi;
        text = raw;
    }
    Section* current = nullptr;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = TrimCtl(text.substr(pos, end - pos));
        pos = end + 1;
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++pos;
        if (line.empty() || line[0] == ';') continue;
        if (line.front() == '[' && line.back() == ']') {
            std::string name = TrimCtl(line.substr(1, line.size() - 2));
            current = FindSection(name);  // a repeated header continues the same section
            if (!current) {
                sections_.push_back(Section{name, {}});
                current = &sections_.back();
            }
            continue;
        }
        if (!current) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            current->lines.push_back(Line{"", line, false});
            continue;
        }
        std::string key = TrimCtl(line.substr(0, eq));
        std::string value = TrimCtl(line.substr(eq + 1));
        auto dup = std::find_if(current->lines.begin(), current->lines.end(),
                                [&](const Line& l) { return l.isKey && SameText(l.key, key); });
        if (dup != current->lines.end())
            continue;  // the first occurrence of a key is the one that is read
        current->lines.push_back(Line{key, value, true});
    }
}

std::string TQLFINIFile::SaveToText() const {
    std::string out;
    for (const Section& s : sections_) {
        out += "[" + s.name + "]\r\n";
        for (const Line& l : s.lines) out += (l.isKey ? l.key + "=" + l.text : l.text) + "\r\n";
        out += "\r\n";
    }
    switch (encoding_) {
        case Encoding::Utf8Bom: return "\xEF\xBB\xBF" + out;
        case Encoding::Utf16LE: return "\xFF\xFE" + Utf8ToUtf16(out, false);
        case Encoding::Utf16BE: return "\xFE\xFF" + Utf8ToUtf16(out, true);
        default: return out;
    }
}

bool TQLFINIFile::UpdateFile(std::string* err) const {
    int e = 0;
    if (platform::WriteFileAtomic(fileName_, SaveToText(), NewFileMode, &e)) return true;
    if (err) *err = platform::FileErrorText(e);
    return false;
}

TQLFINIFile::Section* TQLFINIFile::FindSection(const std::string& name) {
    for (Section& s : sections_)
        if (SameText(s.name, name)) return &s;
    return nullptr;
}

const TQLFINIFile::Section* TQLFINIFile::FindSection(const std::string& name) const {
    return const_cast<TQLFINIFile*>(this)->FindSection(name);
}

bool TQLFINIFile::ReadValue(const std::string& section, const std::string& key, std::string* value) const {
    const Section* s = FindSection(section);
    if (!s) return false;
    for (const Line& l : s->lines)
        if (l.isKey && SameText(l.key, key)) {
            *value = l.text;
            return true;
        }
    return false;
}

void TQLFINIFile::WriteValue(const std::string& section, const std::string& key, const std::string& value) {
    ++generation_;
    Section* s = FindSection(section);
    if (!s) {
        sections_.push_back(Section{section, {}});
        s = &sections_.back();
    }
    for (Line& l : s->lines)
        if (l.isKey && SameText(l.key, key)) {
            l.text = value;
            return;
        }
    s->lines.push_back(Line{key, value, true});
}

bool TQLFINIFile::SectionExists(const std::string& section) const { return FindSection(section) != nullptr; }

bool TQLFINIFile::ValueExists(const std::string& section, const std::string& key) const {
    std::string v;
    return ReadValue(section, key, &v);
}

bool TQLFINIFile::EraseSection(const std::string& section) {
    auto it = std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return SameText(s.name, section); });
    if (it == sections_.end()) return false;
    ++generation_;
    sections_.erase(it);
    return true;
}

bool TQLFINIFile::DeleteKey(const std::string& section, const std::string& key) {
    Section* s = FindSection(section);
    if (!s) return false;
    auto it = std::find_if(s->lines.begin(), s->lines.end(), [&](const Line& l) { return l.isKey && SameText(l.key, key); });
    if (it == s->lines.end()) return false;
    ++generation_;
    s->lines.erase(it);
    return true;
}

std::vector<std::string> TQLFINIFile::Sections() const {
    std::vector<std::string> out;
    for (const Section& s : sections_) out.push_back(s.name);
    return out;
}

std::vector<std::string> TQLFINIFile::SectionKeys(const std::string& section) const {
    std::vector<std::string> out;
    if (const Section* s = FindSection(section))
        for (const Line& l : s->lines)
            if (l.isKey) out.push_back(l.key);
    return out;
}

namespace {
std::string NumberedKey(const std::string& keyName, int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03d", i);
    return keyName + buf;
}
constexpr int kMaxNumberedItems = 1025;
}  // namespace

void TQLFINIFile::WriteTStringList(const std::string& section, const std::string& keyName, const TQLFStringList& list) {
    for (int i = 0; i < list.Count(); ++i) WriteValue(section, NumberedKey(keyName, i), list[i]);
}

TQLFStringList TQLFINIFile::ReadTStringList(const std::string& section, const std::string& keyName) const {
    TQLFStringList out;
    std::string v;
    for (int i = 0; i < kMaxNumberedItems && ReadValue(section, NumberedKey(keyName, i), &v); ++i) out.Add(v);
    return out;
}
