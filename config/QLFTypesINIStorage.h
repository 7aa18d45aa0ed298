// The one INI dialect of every program file, its value encodings, and the
// two ways of reaching a file: whole file in memory, or one key on disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/QLFNameIndex.h"

class TQLFWriteBehind;

// The program's string list: ";"-delimited, strictly, with '"' quoting.
class TQLFStringList {
public:
    std::vector<std::string> Items;

    int Count() const { return int(Items.size()); }
    void Clear() { Items.clear(); }
    void Add(const std::string& s) { Items.push_back(s); }
    int IndexOf(const std::string& s) const;  // exact comparison, -1 when absent
    void SortCaseInsensitive();
    std::string DelimitedText() const;
    void SetDelimitedText(const std::string& text);
    const std::string& operator[](int i) const { return Items[size_t(i)]; }
};

// Value encodings shared by every file.
namespace QLFIni {
std::string BoolToStr(bool v);
std::string IntToStr(int32_t v);
std::string FloatToStr(double v);
bool StrToBool(std::string_view s, bool* v);
bool StrToInt(std::string_view s, int32_t* v);  // decimal, 0x.. or $.. hexadecimal
bool StrToFloat(std::string_view s, double* v);
}  // namespace QLFIni

// The in-memory file. Names compare case-insensitively; comments and lines
// ahead of the first section are dropped on load. Sections and keys are found
// through hash indexes, and names and values view the loaded text instead of
// copying it, so a file of any size loads in time and memory linear in its size.
class TQLFINIFile {
public:
    explicit TQLFINIFile(const std::string& fileName);
    // Names and values view the file's own text blocks.
    TQLFINIFile(const TQLFINIFile&) = delete;
    TQLFINIFile& operator=(const TQLFINIFile&) = delete;

    const std::string& FileName() const { return fileName_; }
    bool Loaded() const { return loaded_; }  // false when the file did not exist or could not be read
    void LoadFromText(const std::string& raw);
    std::string SaveToText() const;
    // Writes the whole file atomically; false with errno text in err on failure.
    bool UpdateFile(std::string* err = nullptr) const;
    // SaveToText's text written atomically to path (see platform::WriteFileAtomic),
    // in pieces; false with errno in err.
    bool SaveToFile(const std::string& path, unsigned newFileMode, int* err) const;
    // Whether SaveToText would give back the very text last loaded; false
    // when unsure (a UTF-16 file, or one packed since).
    bool SavesAsLoaded() const;
    unsigned NewFileMode = 0600;

    bool ReadValue(std::string_view section, std::string_view key, std::string* value) const;
    // The value in place, valid until the next change of the file.
    bool ReadValue(std::string_view section, std::string_view key, std::string_view* value) const;
    void WriteValue(std::string_view section, std::string_view key, std::string_view value);
    bool SectionExists(std::string_view section) const;
    bool ValueExists(std::string_view section, std::string_view key) const;
    bool EraseSection(std::string_view section);
    // An empty section at the end, unless one of that name exists; true when added.
    bool EnsureSection(std::string_view section);
    // Renamed where it stands, keys and all; a section that had the new name
    // already is dropped. False, nothing changed, when there is no such section
    // or it is spelled so already.
    bool RenameSection(std::string_view from, std::string_view to);
    bool DeleteKey(std::string_view section, std::string_view key);
    std::vector<std::string> Sections() const;
    // Changes with every change of the memory copy, so readers can cache.
    uint64_t Generation() const { return generation_; }
    std::vector<std::string> SectionKeys(std::string_view section) const;

    // Numbered lists: key name + three-digit index, at most 1025 items read.
    void WriteTStringList(const std::string& section, const std::string& keyName, const TQLFStringList& list);
    TQLFStringList ReadTStringList(const std::string& section, const std::string& keyName) const;

private:
    // A key line, a line without "=" (no key), or a deleted one (no text
    // either). Kept views are never null, so null marks what a line lacks.
    struct Line {
        std::string_view key;
        std::string_view text;  // the value, or the whole line without "="
        bool IsKey() const { return key.data() != nullptr; }
        bool IsGone() const { return text.data() == nullptr; }
    };
    struct Section {
        std::string_view name;
        std::vector<Line> lines;  // in file order
        TQLFNameSlots keys;       // positions of its key lines, by key
        bool erased = false;
    };
    enum class Encoding { Ansi, Utf8Bom, Utf16LE, Utf16BE };

    void Load(std::string raw);
    template <class Emit>
    void EmitText(const Emit& emit) const;  // the saved text, piece by piece
    Section* FindSection(std::string_view name);
    const Section* FindSection(std::string_view name) const;
    Section& AddSection(std::string_view keptName);
    // What the indexes look names up with.
    auto SectionNames() const {
        return [this](uint32_t i) { return sections_[i].name; };
    }
    static auto KeyNames(const Section& s) {
        return [&s](uint32_t i) { return s.lines[i].key; };
    }
    static uint32_t KeyAt(const Section& s, std::string_view key);  // TQLFNameSlots::kAbsent when missing
    static const Line* FindKey(const Section& s, std::string_view key);
    static void AddLine(Section& s, const Line& l);  // its names already kept
    // A copy in the file's blocks, where it stays put; never a null view.
    std::string_view Keep(std::string_view s);
    // Counts what a change left unused, and packs the file once that is most of it.
    void Dropped(size_t bytes);
    void Compact();

    std::string fileName_;
    uint64_t generation_ = 0;
    bool loaded_ = false;
    Encoding encoding_ = Encoding::Ansi;
    std::vector<Section> sections_;  // in file order; erased ones stay until packed
    TQLFNameSlots sectionIndex_;
    // The section found last: readers ask for one section's keys in a row. Checked
    // before use, so any value is safe, and atomic for readers on other threads.
    mutable std::atomic<uint32_t> lastFound_{0};
    // Every name and value views these: the loaded text, then what was written
    // since. A block never moves or grows past its capacity.
    std::deque<std::string> blocks_;
    std::string* open_ = nullptr;              // the block that takes small copies
    const std::string* loadedText_ = nullptr;  // the loaded text as read, while a block holds it
    size_t heldBytes_ = 0, droppedBytes_ = 0;
};

// Whole file in memory; every changed key is saved at once. Reads never fail.
class TQLFINIStorage {
public:
    TQLFINIStorage(void* AOwner, const std::string& sFileName);
    virtual ~TQLFINIStorage();

    const std::string& FileName() const { return FFileName; }
    bool IsNewInstall() const { return FIsNewInstall; }
    TQLFINIFile& INIFile() { return *FINIFile; }

    bool INIReadBool(const std::string& section, const std::string& key, bool def) const;
    int32_t INIReadInteger(const std::string& section, const std::string& key, int32_t def) const;
    double INIReadFloat(const std::string& section, const std::string& key, double def) const;
    std::string INIReadString(const std::string& section, const std::string& key, const std::string& def) const;
    TQLFStringList& INIReadStrings(const std::string& section, const std::string& key, TQLFStringList& List) const;

    void INIWriteBool(const std::string& section, const std::string& key, bool value);
    void INIWriteInteger(const std::string& section, const std::string& key, int32_t value);
    void INIWriteFloat(const std::string& section, const std::string& key, double value);
    void INIWriteString(const std::string& section, const std::string& key, const std::string& value);
    void INIWriteStrings(const std::string& section, const std::string& key, const TQLFStringList& list);

    // sKey is the cipher key in its text form; an empty or unreadable one is
    // replaced by a fresh key that the caller stores.
    std::string INIReadEncryptedString(std::string& sKey, const std::string& section, const std::string& ident,
                                       const std::string& def) const;
    void INIWriteEncryptedString(std::string& sKey, const std::string& section, const std::string& ident,
                                 const std::string& value);

    // Takes the file as it is on disk now (an administrator's edit): its
    // content replaces the memory copy, which is saved again so that no
    // older pending save lands after it. *changed: "Section/Key" of each
    // value added, changed or gone. False, nothing changed, when the file
    // cannot be read.
    bool ReloadFromFile(std::vector<std::string>* changed, std::string* err);

    bool INIEraseSection(const std::string& section);
    bool INIDeleteKey(const std::string& section, const std::string& key);
    bool INIValueExists(const std::string& section, const std::string& key) const;

    // Told when a save fails; the memory copy keeps the new value either way.
    std::function<void(const std::string& sMsg)> OnSaveError;
    // Saves go behind the loop while one is set (its own sink reports failures).
    TQLFWriteBehind* WriteBehind = nullptr;  // not owned

protected:
    void Save();

    void* FOwner;
    std::unique_ptr<TQLFINIFile> FINIFile;
    std::string FFileName;
    bool FIsNewInstall;
};

// Per-key access on disk for values that change often. When the same file is
// held in memory by a storage object, pass it: writes then go through that
// copy, so its next whole-file save cannot bring back an older value.
class TQLFDirectINIFile {
public:
    explicit TQLFDirectINIFile(const std::string& fileName, TQLFINIStorage* shared = nullptr);

    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t def) const;
    double ReadFloat(const std::string& section, const std::string& key, double def) const;
    bool ReadBool(const std::string& section, const std::string& key, bool def) const;
    bool WriteString(const std::string& section, const std::string& key, const std::string& value);
    bool WriteInteger(const std::string& section, const std::string& key, int32_t value);
    bool WriteFloat(const std::string& section, const std::string& key, double value);
    bool WriteBool(const std::string& section, const std::string& key, bool value);
    bool ValueExists(const std::string& section, const std::string& key) const;
    bool EraseSection(const std::string& section);

private:
    bool Read(const std::string& section, const std::string& key, std::string* value) const;
    bool Update(const std::function<void(TQLFINIFile&)>& change);

    std::string fileName_;
    TQLFINIStorage* shared_;
};
