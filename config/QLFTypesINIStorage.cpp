/*
 * Keeps INI text in memory in a form that can be searched, edited and written back, and converts
 * values to and from text. Load detects a byte-order mark, turns UTF-16 into UTF-8, keeps the
 * whole text as the first block and builds sections and key lines as views into it, with hash
 * indexes by name. Every later change copies its new text into blocks through Keep, leaves deleted
 * lines and erased sections as gaps, and counts the bytes left unused. Dropped calls Compact once
 * that count is large enough, which copies only live text into fresh blocks and renumbers every
 * position. EmitText drives all output: measuring, building, streaming in chunks, or comparing
 * with the loaded text.
 */
#include "config/QLFTypesINIStorage.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/file_io.h"
#include "platform/text.h"

namespace {

// UTF-16 <-> UTF-8, so that names and values are handled as one byte string.
std::string Utf16ToUtf8(const std::string& raw, bool bigEndian) {
    std::string out;
    // Reads the two bytes at i as one 16-bit code unit in the chosen byte order; the loop
    // condition drops a trailing odd byte.
    auto unit = [&](size_t i) -> uint32_t {
        uint8_t a = uint8_t(raw[i]), b = uint8_t(raw[i + 1]);
        return bigEndian ? (uint32_t(a) << 8 | b) : (uint32_t(b) << 8 | a);
    };
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        uint32_t cp = unit(i);
        // A high surrogate is joined with the next unit only when four bytes remain and that unit
        // is a low surrogate, e.g. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. An
        // unpaired surrogate is written as a three-byte sequence.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < raw.size()) {
            uint32_t lo = unit(i + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                i += 2;
            }
        }
        // Standard UTF-8 lengths by range, e.g. 0xE9 becomes C3 A9.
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
        // The lead byte gives the count of continuation bytes: 110xxxxx gives 1, 1110xxxx gives 2,
        // 11110xxx gives 3, and anything else gives -1.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // For a multi-byte lead, all of its continuation bytes must lie inside s; a one-byte
        // character never fails this test.
        if (extra < 0 || i + size_t(extra) >= s.size() + (extra == 0 ? 1 : 0)) {
            cp = c;  // not UTF-8: keep the byte as a code point
            extra = 0;
        } else {
            // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3
            // extra bytes.
            cp = extra == 0 ? c : c & (0x3F >> extra);
            for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (uint8_t(s[i + size_t(k)]) & 0x3F);
        }
        i += size_t(extra) + 1;
        // Code points above the BMP become a surrogate pair, e.g. 0x1F600 gives D83D DE00.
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
    // Exact, case-sensitive comparison; the first match wins.
    auto it = std::find(Items.begin(), Items.end(), s);
    return it == Items.end() ? -1 : int(it - Items.begin());
}

void TQLFStringList::SortCaseInsensitive() {
    // Stable, so items that compare equal keep their relative order.
    std::stable_sort(Items.begin(), Items.end(), platform::text::LessText);
}

std::string TQLFStringList::DelimitedText() const {
    // A single empty item is written as a quoted empty string, because an empty text reads back as
    // no items at all.
    if (Items.size() == 1 && Items[0].empty()) return "\"\"";
    std::string out;
    for (size_t i = 0; i < Items.size(); ++i) {
        if (i) out += ';';
        const std::string& s = Items[i];
        // Only items containing ';' or '"' are quoted, with inner quotes doubled; for example a;b
        // becomes "a;b".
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
        // ReadQuoted moves i past the quoted part, and anything after it up to the next ';' is
        // appended as it stands.
        std::string item = i < text.size() && text[i] == '"' ? platform::text::ReadQuoted(text, &i) : "";
        while (i < text.size() && text[i] != ';') item += text[i++];
        Items.push_back(item);
        // A trailing ';' yields one more empty item, so "a;" reads as "a" and "".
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
    // Values that are zero or lie in [1e-5, 1e15) use fixed notation; all others use the shortest
    // general form, e.g. 1e20 becomes "1e+20".
    const bool plain = a == 0 || (a >= 1e-5 && a < 1e15);
    auto r = std::to_chars(buf, buf + sizeof buf, v, plain ? std::chars_format::fixed : std::chars_format::general);
    return std::string(buf, r.ptr);
}

bool StrToInt(std::string_view raw, int32_t* v) {
    std::string_view s = platform::text::TrimView(raw);
    if (s.empty()) return false;
    bool neg = false;
    size_t i = 0;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        ++i;
    }
    int base = 10;
    // "0x" counts as a prefix only when at least one digit follows it, and "$" likewise. A bare
    // "0x" falls through to decimal, and from_chars then stops at 'x', so it fails.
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
    // The whole trimmed text must be consumed, so a second sign or trailing junk fails, and so
    // does overflow of 64 bits.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    // Hexadecimal accepts any 32-bit pattern as two's complement, so "$FFFFFFFF" reads as -1.
    if (base == 16) {  // hexadecimal covers the whole 32-bit pattern
        if (acc > 0xFFFFFFFFull) return false;
        int32_t bits = int32_t(uint32_t(acc));
        *v = neg ? -bits : bits;
        return true;
    }
    // Decimal must fit int32_t: "-2147483648" is accepted and "2147483648" is not.
    if (acc > (neg ? 2147483648ull : 2147483647ull)) return false;
    *v = neg ? int32_t(-int64_t(acc)) : int32_t(acc);
    return true;
}

bool StrToBool(std::string_view s, bool* v) {
    int32_t i;
    // Any integer is accepted and nonzero means true; words such as "true" fail.
    if (!StrToInt(s, &i)) return false;
    *v = i != 0;
    return true;
}

bool StrToFloat(std::string_view raw, double* v) {
    std::string_view s = platform::text::TrimView(raw);
    if (s.empty()) return false;
    // from_chars rejects a leading '+', so it is skipped here.
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    double d;
    auto r = std::from_chars(b, s.data() + s.size(), d);
    // Text such as "inf" or "nan" parses but is rejected as not finite.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(d)) return false;
    *v = d;
    return true;
}

}  // namespace QLFIni

// --- TQLFINIFile ---------------------------------------------------------------

namespace {
// Capacity of the blocks that take small copies, and the size of the chunks written by SaveToFile.
constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kPackAtLeast = 256 * 1024;  // below this, unused text is not worth packing

// Calls f with every line of text that is neither empty nor a comment, trimmed.
// A line ends at CR, LF or CR LF.
template <class F>
void ForEachLine(std::string_view text, const F& f) {
    size_t pos = 0;
    // Using <= visits a final line that has no line break after it.
    while (pos <= text.size()) {
        size_t end = pos;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
        std::string_view line = platform::text::TrimView(text.substr(pos, end - pos));
        pos = end + 1;
        // CR LF counts as one break; a lone CR or LF each ends a line.
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++pos;
        if (!line.empty() && line[0] != ';') f(line);
    }
}

// Only called on non-empty trimmed lines, so front and back exist; "[]" is a header with an empty
// name.
bool IsHeader(std::string_view line) { return line.front() == '[' && line.back() == ']'; }
}  // namespace

TQLFINIFile::TQLFINIFile(const std::string& fileName) : fileName_(fileName) {
    std::string raw;
    // An empty name or an unreadable file leaves an empty file with loaded_ false.
    if (!fileName.empty() && platform::ReadWholeFile(fileName, &raw)) {
        loaded_ = true;
        Load(std::move(raw));
    }
}

// Takes a copy for Load's by-value parameter and leaves loaded_ as it was.
void TQLFINIFile::LoadFromText(const std::string& raw) { Load(raw); }

void TQLFINIFile::Load(std::string raw) {
    // Every view into the old blocks is dropped along with them, including the open block and the
    // loaded-text pointer.
    ++generation_;
    sections_.clear();
    sectionIndex_.Clear();
    blocks_.clear();
    open_ = nullptr;
    loadedText_ = nullptr;
    droppedBytes_ = 0;
    size_t skip = 0;
    // The UTF-8 mark stays in the block and is skipped only for parsing, so loadedText_ still
    // matches the bytes read.
    if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        encoding_ = Encoding::Utf8Bom;
        skip = 3;
    } else if (raw.size() >= 2 && raw[0] == '\xFF' && raw[1] == '\xFE') {
        encoding_ = Encoding::Utf16LE;
        raw = Utf16ToUtf8(raw.substr(2), false);
    } else if (raw.size() >= 2 && raw[0] == '\xFE' && raw[1] == '\xFF') {
        encoding_ = Encoding::Utf16BE;
        raw = Utf16ToUtf8(raw.substr(2), true);
    } else {
        encoding_ = Encoding::Ansi;
    }
    // The text now held, against which Dropped weighs the bytes left unused.
    heldBytes_ = raw.size();
    // The text becomes the first block: names and values view it where they stand.
    const std::string& block = blocks_.emplace_back(std::move(raw));
    // After a UTF-16 conversion the block no longer matches the bytes read, so SavesAsLoaded
    // cannot compare with it.
    loadedText_ = encoding_ == Encoding::Ansi || encoding_ == Encoding::Utf8Bom ? &block : nullptr;
    const std::string_view text = std::string_view(block).substr(skip);
    // A first pass counts the lines after each header, so that a section's
    // lines and index are allocated once.
    std::vector<uint32_t> counts;
    // Lines before the first header are not counted, because that text is discarded.
    ForEachLine(text, [&counts](std::string_view line) {
        if (IsHeader(line))
            counts.push_back(0);
        else if (!counts.empty())
            ++counts.back();
    });
    // AddSection is called at most once per header, so sections_ never reallocates during the load
    // and current stays valid.
    sections_.reserve(counts.size());
    Section* current = nullptr;
    size_t headers = 0;
    ForEachLine(text, [&](std::string_view line) {
        if (IsHeader(line)) {
            std::string_view name = platform::text::TrimView(line.substr(1, line.size() - 2));
            // Both passes see the same headers in the same order, so headers indexes counts in
            // step.
            const uint32_t count = counts[headers++];
            current = FindSection(name);  // a repeated header continues the same section
            if (current) return;          // which grows as vectors do
            current = &AddSection(name);
            current->lines.reserve(count);
            current->keys.Reserve(count, KeyNames(*current));
            return;
        }
        if (!current) return;
        size_t eq = line.find('=');
        // A line without '=' keeps a null key view, so it is saved as plain text and never found
        // as a key.
        if (eq == std::string_view::npos) return AddLine(*current, Line{{}, line});
        std::string_view key = platform::text::TrimView(line.substr(0, eq));
        // Later duplicates are discarded entirely, so they disappear on the next save.
        if (FindKey(*current, key)) return;  // the first occurrence of a key is the one that is read
        AddLine(*current, Line{key, platform::text::TrimView(line.substr(eq + 1))});
    });
}

template <class Emit>
void TQLFINIFile::EmitText(const Emit& emit) const {
    // Each line ends in CR LF and each section is followed by an empty line, e.g.
    // "[a]\r\nk=v\r\n\r\n". Keys and values are trimmed, so a loaded "k = v" is written as "k=v".
    for (const Section& s : sections_) {
        if (s.erased) continue;
        emit("[");
        emit(s.name);
        emit("]\r\n");
        for (const Line& l : s.lines) {
            if (l.IsGone()) continue;
            if (l.IsKey()) {
                emit(l.key);
                emit("=");
            }
            emit(l.text);
            emit("\r\n");
        }
        emit("\r\n");
    }
}

std::string TQLFINIFile::SaveToText() const {
    // A first pass measures the text and a second builds it. A UTF-16 file is converted as a whole
    // and gets its own mark in front.
    const std::string_view bom = encoding_ == Encoding::Utf8Bom ? "\xEF\xBB\xBF" : "";
    size_t size = bom.size();
    EmitText([&size](std::string_view piece) { size += piece.size(); });
    std::string out;
    out.reserve(size);  // one allocation, however large the file
    out += bom;
    EmitText([&out](std::string_view piece) { out += piece; });
    switch (encoding_) {
        case Encoding::Utf16LE: return "\xFF\xFE" + Utf8ToUtf16(out, false);
        case Encoding::Utf16BE: return "\xFE\xFF" + Utf8ToUtf16(out, true);
        default: return out;
    }
}

bool TQLFINIFile::UpdateFile(std::string* err) const {
    int e = 0;
    // NewFileMode is passed on to the atomic write, and the error number is turned into text for
    // err.
    if (SaveToFile(fileName_, NewFileMode, &e)) return true;
    if (err) *err = platform::FileErrorText(e);
    return false;
}

bool TQLFINIFile::SaveToFile(const std::string& path, unsigned newFileMode, int* err) const {
    // UTF-16 output is converted as a whole, so it cannot be streamed.
    if (encoding_ == Encoding::Utf16LE || encoding_ == Encoding::Utf16BE)
        return platform::WriteFileAtomic(path, SaveToText(), newFileMode, err);  // converted whole
    return platform::WriteFileAtomic(
        path,
        [this](const platform::PieceSink& put) {
            std::string chunk = encoding_ == Encoding::Utf8Bom ? "\xEF\xBB\xBF" : "";
            chunk.reserve(kBlockSize);
            EmitText([&](std::string_view piece) {
                chunk += piece;
                // A chunk is handed on once it reaches kBlockSize, so it can exceed that by the
                // last piece added.
                if (chunk.size() < kBlockSize) return;
                put(chunk);
                chunk.clear();
            });
            // The remainder, which may be empty.
            put(chunk);
        },
        newFileMode, err);
}

bool TQLFINIFile::SavesAsLoaded() const {
    // Null for UTF-16 files and after Compact. blocks_ is a deque, so adding blocks never moves
    // the first one this points to.
    if (!loadedText_) return false;
    std::string_view rest = *loadedText_;
    bool same = true;
    auto match = [&](std::string_view piece) {
        // After the first mismatch, same stays false and rest stops advancing.
        same = same && rest.substr(0, piece.size()) == piece;
        if (same) rest.remove_prefix(piece.size());
    };
    if (encoding_ == Encoding::Utf8Bom) match("\xEF\xBB\xBF");
    EmitText(match);
    // The whole loaded text must also be used up, so a file that had comments or duplicate keys
    // does not match.
    return same && rest.empty();
}

std::string_view TQLFINIFile::Keep(std::string_view s) {
    // An empty input still returns a non-null view, so a kept empty value never reads as a gone
    // line.
    if (s.empty()) return "";
    heldBytes_ += s.size();
    // Anything over 8192 bytes (65536 / 8) gets a block of exactly its own size.
    if (s.size() > kBlockSize / 8) return blocks_.emplace_back(s);  // a block of its own
    // When the open block lacks room, a fresh one is started and the old block's unused tail is
    // left behind.
    if (!open_ || open_->capacity() - open_->size() < s.size()) {
        open_ = &blocks_.emplace_back();
        open_->reserve(kBlockSize);
    }
    const size_t at = open_->size();
    open_->append(s);  // within the capacity: the block does not move
    return std::string_view(*open_).substr(at);
}

void TQLFINIFile::Dropped(size_t bytes) {
    droppedBytes_ += bytes;
    // Packs only when at least 256 KiB are unused and that is at least half of what is held. For
    // example, 300 of 600 KiB dropped packs, and 200 of 600 KiB does not.
    if (droppedBytes_ >= kPackAtLeast && droppedBytes_ * 2 >= heldBytes_) Compact();
}

void TQLFINIFile::Compact() {
    // The old sections and blocks are set aside so their views stay valid while Keep copies them,
    // and they are freed on return. Gaps and erased sections are left out, so every position
    // changes and both indexes are rebuilt.
    std::vector<Section> old = std::move(sections_);
    std::deque<std::string> oldBlocks = std::move(blocks_);  // what old views, until copied
    sections_.clear();
    sectionIndex_.Clear();
    blocks_.clear();
    open_ = nullptr;
    loadedText_ = nullptr;
    heldBytes_ = droppedBytes_ = 0;
    sections_.reserve(old.size());
    for (const Section& s : old) {
        if (s.erased) continue;
        Section& packed = AddSection(Keep(s.name));
        packed.lines.reserve(s.lines.size());
        for (const Line& l : s.lines)
            if (!l.IsGone()) AddLine(packed, Line{l.IsKey() ? Keep(l.key) : std::string_view(), Keep(l.text)});
    }
}

TQLFINIFile::Section* TQLFINIFile::FindSection(std::string_view name) {
    // lastFound_ is only a hint: it is bounds- and name-checked before use, and Compact does not
    // reset it.
    uint32_t at = lastFound_.load(std::memory_order_relaxed);
    if (at < sections_.size() && !sections_[at].erased && platform::text::SameText(sections_[at].name, name))
        return &sections_[at];  // no other live section has that name
    // The index holds positions, and SectionNames maps each position back to its name for
    // comparison.
    at = sectionIndex_.Find(name, SectionNames());
    if (at == TQLFNameSlots::kAbsent) return nullptr;
    lastFound_.store(at, std::memory_order_relaxed);
    return &sections_[at];
}

const TQLFINIFile::Section* TQLFINIFile::FindSection(std::string_view name) const {
    // Shares the mutable lookup; the only state it changes is the atomic lastFound_.
    return const_cast<TQLFINIFile*>(this)->FindSection(name);
}

TQLFINIFile::Section& TQLFINIFile::AddSection(std::string_view keptName) {
    // The name must already be kept. push_back can move sections_, so any Section pointer held
    // earlier becomes invalid.
    sections_.push_back(Section{keptName, {}, {}, false});
    sectionIndex_.Insert(uint32_t(sections_.size() - 1), SectionNames());
    return sections_.back();
}

uint32_t TQLFINIFile::KeyAt(const Section& s, std::string_view key) {
    // The result is the position of the key line in s.lines.
    return s.keys.Find(key, KeyNames(s));
}

const TQLFINIFile::Line* TQLFINIFile::FindKey(const Section& s, std::string_view key) {
    const uint32_t at = KeyAt(s, key);
    return at == TQLFNameSlots::kAbsent ? nullptr : &s.lines[at];
}

void TQLFINIFile::AddLine(Section& s, const Line& l) {
    s.lines.push_back(l);
    // Only key lines are indexed, each under its position in lines.
    if (l.IsKey()) s.keys.Insert(uint32_t(s.lines.size() - 1), KeyNames(s));
}

bool TQLFINIFile::ReadValue(std::string_view section, std::string_view key, std::string_view* value) const {
    const Section* s = FindSection(section);
    const Line* l = s ? FindKey(*s, key) : nullptr;
    if (!l) return false;
    *value = l->text;
    return true;
}

bool TQLFINIFile::ReadValue(std::string_view section, std::string_view key, std::string* value) const {
    std::string_view v;
    if (!ReadValue(section, key, &v)) return false;
    value->assign(v);
    return true;
}

void TQLFINIFile::WriteValue(std::string_view section, std::string_view key, std::string_view value) {
    // The generation rises before any check, including when the value turns out unchanged.
    ++generation_;
    Section* s = FindSection(section);
    if (!s) s = &AddSection(Keep(section));
    const uint32_t at = KeyAt(*s, key);
    // A new key goes to the end of its section, and a new section goes to the end of the file.
    if (at == TQLFNameSlots::kAbsent) return AddLine(*s, Line{Keep(key), Keep(value)});
    Line& l = s->lines[at];  // the key keeps the spelling it was first written with
    if (l.text == value) return;
    // The old text stays in its block and is only counted as unused.
    const size_t replaced = l.text.size();
    l.text = Keep(value);
    Dropped(replaced);
}

bool TQLFINIFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

bool TQLFINIFile::ValueExists(std::string_view section, std::string_view key) const {
    const Section* s = FindSection(section);
    return s && FindKey(*s, key);
}

bool TQLFINIFile::EraseSection(std::string_view section) {
    // Looks up through the index directly, bypassing the lastFound_ hint.
    const uint32_t at = sectionIndex_.Find(section, SectionNames());
    if (at == TQLFNameSlots::kAbsent) return false;
    ++generation_;
    sectionIndex_.Erase(at, SectionNames());
    Section& s = sections_[at];
    size_t freed = s.name.size() + sizeof(Section);
    for (const Line& l : s.lines) freed += l.key.size() + l.text.size() + sizeof(Line);
    // The section stays in place, marked erased, so the positions of the others still hold until
    // Compact.
    s.erased = true;
    s.lines = {};
    s.keys.Clear();
    Dropped(freed);
    return true;
}

bool TQLFINIFile::EnsureSection(std::string_view section) {
    if (FindSection(section)) return false;
    ++generation_;
    AddSection(Keep(section));
    return true;
}

bool TQLFINIFile::RenameSection(std::string_view from, std::string_view to) {
    const uint32_t at = sectionIndex_.Find(from, SectionNames());
    if (at == TQLFNameSlots::kAbsent) return false;
    // An exact comparison, so a rename that only changes the case goes ahead.
    if (sections_[at].name == to) return false;
    const uint32_t taken = sectionIndex_.Find(to, SectionNames());
    // A different section already named to, compared without case, is erased first. That can pack
    // the file, so from is looked up again below.
    if (taken != at && taken != TQLFNameSlots::kAbsent) EraseSection(to);  // may pack: positions change
    const uint32_t pos = sectionIndex_.Find(from, SectionNames());
    ++generation_;
    sectionIndex_.Erase(pos, SectionNames());  // while it still has the name it was filed under
    // The old name's bytes are counted as unused; the new one is kept in place, so the section
    // keeps its place in file order.
    const size_t dropped = sections_[pos].name.size();
    sections_[pos].name = Keep(to);
    sectionIndex_.Insert(pos, SectionNames());
    Dropped(dropped);
    return true;
}

bool TQLFINIFile::DeleteKey(std::string_view section, std::string_view key) {
    Section* s = FindSection(section);
    const uint32_t at = s ? KeyAt(*s, key) : TQLFNameSlots::kAbsent;
    if (at == TQLFNameSlots::kAbsent) return false;
    ++generation_;
    // Erased while lines[at] still holds the key, because the index reads names from the lines.
    s->keys.Erase(at, KeyNames(*s));
    Line& l = s->lines[at];  // stays as a gap until the file is packed, so positions hold
    const size_t freed = l.key.size() + l.text.size() + sizeof(Line);
    // Null key and text make the line gone: EmitText and SectionKeys both skip it.
    l = Line{};
    Dropped(freed);
    return true;
}

std::vector<std::string> TQLFINIFile::Sections() const {
    std::vector<std::string> out;
    out.reserve(sections_.size());
    // Copies the names of live sections in file order.
    for (const Section& s : sections_)
        if (!s.erased) out.emplace_back(s.name);
    return out;
}

std::vector<std::string> TQLFINIFile::SectionKeys(std::string_view section) const {
    std::vector<std::string> out;
    // Key lines in file order; an unknown section gives an empty list.
    if (const Section* s = FindSection(section))
        for (const Line& l : s->lines)
            if (l.IsKey()) out.emplace_back(l.key);
    return out;
}

namespace {
std::string NumberedKey(const std::string& keyName, int i) {
    char buf[16];
    // Pads to three digits, e.g. index 7 gives "Key007"; from 1000 on there are four digits.
    std::snprintf(buf, sizeof buf, "%03d", i);
    return keyName + buf;
}
constexpr int kMaxNumberedItems = 1025;
}  // namespace

void TQLFINIFile::WriteTStringList(const std::string& section, const std::string& keyName, const TQLFStringList& list) {
    // Items are written as numbered keys, each through WriteValue.
    for (int i = 0; i < list.Count(); ++i) WriteValue(section, NumberedKey(keyName, i), list[i]);
}

TQLFStringList TQLFINIFile::ReadTStringList(const std::string& section, const std::string& keyName) const {
    TQLFStringList out;
    std::string v;
    // Stops at the first missing number or after 1025 items, so Key000, Key001 and Key003 yield
    // two items.
    for (int i = 0; i < kMaxNumberedItems && ReadValue(section, NumberedKey(keyName, i), &v); ++i) out.Add(v);
    return out;
}
