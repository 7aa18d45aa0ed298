// The one INI dialect of every program file, its value encodings, and the
// two ways of reaching a file: whole file in memory, or one key on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
bool StrToBool(const std::string& s, bool* v);
bool StrToInt(const std::string& s, int32_t* v);  // decimal, 0x.. or $.. hexadecimal
bool StrToFloat(const std::string& s, double* v);
}  // namespace QLFIni

// The in-memory file. Names compare case-insensitively; comments and lines
// ahead of the first section are dropped on load.
class TQLFINIFile {
public:
    explicit TQLFINIFile(const std::string& fileName);

    const std::string& FileName() const { return fileName_; }
    bool Loaded() const { return loaded_; }  // false when the file did not exist or could not be read
    void LoadFromText(const std::string& raw);
    std::string SaveToText() const;
    // Writes the whole file atomically; false with errno text in err on failure.
    bool UpdateFile(std::string* err = nullptr) const;
    unsigned NewFileMode = 0600;

    bool ReadValue(const std::string& section, const std::string& key, std::string* value) const;
    void WriteValue(const std::string& section, const std::string& key, const std::string& value);
    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    bool EraseSection(const std::string& section);
    bool DeleteKey(const std::string& section, const std::string& key);
    std::vector<std::string> Sections() const;
    // Changes with every change of the memory copy, so readers can cache.
    uint64_t Generation() const { return generation_; }
    std::vector<std::string> SectionKeys(const std::string& section) const;

    // Numbered lists: key name + three-digit index, at most 1025 items read.
    void WriteTStringList(const std::string& section, const std::string& keyName, const TQLFStringList& list);
    TQLFStringList ReadTStringList(const std::string& section, const std::string& keyName) const;

private:
    struct Line {
        std::string key;   // empty for a line without "="
        std::string text;  // the value, or the whole line
        bool isKey = false;
    };
    struct Section {
        std::string name;
        std::vector<Line> lines;
    };
    enum class Encoding { Ansi, Utf8Bom, Utf16LE, Utf16BE };

    Section* FindSection(const std::string& name);
    const Section* FindSection(const std::string& name) const;

    std::string fileName_;
    uint64_t generation_ = 0;
    bool loaded_ = false;
    Encoding encoding_ = Encoding::Ansi;
    std::vector<Section> sections_;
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
