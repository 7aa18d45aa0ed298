// Typed access to INI files: the in-memory storage and per-key disk access.
#include "config/QLFTypesEncrypt.h"
#include "config/QLFTypesINIStorage.h"
#include "config/QLFWriteBehind.h"
#include "platform/file_io.h"

// --- TQLFINIStorage ------------------------------------------------------------

TQLFINIStorage::TQLFINIStorage(void* AOwner, const std::string& sFileName)
    : FOwner(AOwner), FFileName(sFileName), FIsNewInstall(!platform::FileExists(sFileName)) {
    FINIFile = std::make_unique<TQLFINIFile>(sFileName);
}

TQLFINIStorage::~TQLFINIStorage() = default;

void TQLFINIStorage::Save() {
    // With a WriteBehind set, the whole text and the file mode are handed to it and nothing is
    // written here; otherwise UpdateFile writes at once, and a failure reaches OnSaveError only
    // when one is set, else it passes silently.
    if (WriteBehind) return WriteBehind->Replace(FFileName, FINIFile->SaveToText(), FINIFile->NewFileMode);
    std::string err;
    if (!FINIFile->UpdateFile(&err) && OnSaveError)
        OnSaveError("Cannot save the file [" + FFileName + "]: " + err);
}

// Reloads from disk and lists in changed, as "section/key", every key that was added or changed in
// the file and every key that vanished from it. Example: memory holds A/x=1 and A/y=2, the file
// holds A/x=3 and B/z=4, so changed becomes A/x, B/z, A/y. On a read failure err gets the name and
// the platform's error text, false is returned, and both changed and the in-memory copy stay as
// they were. changed is dereferenced without a check, so a caller must pass one.
bool TQLFINIStorage::ReloadFromFile(std::vector<std::string>* changed, std::string* err) {
    std::string raw;
    int e = 0;
    if (!platform::ReadWholeFile(FFileName, &raw, &e)) {
        if (err) *err = FFileName + " (" + platform::FileErrorText(e) + ")";
        return false;
    }
    TQLFINIFile fresh("");
    fresh.LoadFromText(raw);
    changed->clear();
    // With both true a key counts when it is missing from b or differs; with both false only
    // absence counts, so the second pass adds just the removed keys without listing changed ones
    // twice.
    auto note = [&](const TQLFINIFile& a, const TQLFINIFile& b, bool both) {
        for (const std::string& sec : a.Sections())
            for (const std::string& key : a.SectionKeys(sec)) {
                std::string va, vb;
                a.ReadValue(sec, key, &va);
                const bool inB = b.ReadValue(sec, key, &vb);
                if (!inB || (both && va != vb)) changed->push_back(sec + "/" + key);
            }
    };
    note(fresh, *FINIFile, true);
    note(*FINIFile, fresh, false);
    // The memory copy takes the file's text before Save, so the save writes the reloaded content
    // back rather than the old one.
    FINIFile->LoadFromText(raw);
    Save();
    return true;
}

bool TQLFINIStorage::INIReadBool(const std::string& section, const std::string& key, bool def) const {
    std::string s;
    bool v;
    // The ?: binds after &&, so v is read only when the key exists and the text converts; a
    // missing key and unconvertible text both give def.
    return FINIFile->ReadValue(section, key, &s) && QLFIni::StrToBool(s, &v) ? v : def;
}

int32_t TQLFINIStorage::INIReadInteger(const std::string& section, const std::string& key, int32_t def) const {
    std::string s;
    int32_t v;
    return FINIFile->ReadValue(section, key, &s) && QLFIni::StrToInt(s, &v) ? v : def;
}

double TQLFINIStorage::INIReadFloat(const std::string& section, const std::string& key, double def) const {
    std::string s;
    double v;
    return FINIFile->ReadValue(section, key, &s) && QLFIni::StrToFloat(s, &v) ? v : def;
}

std::string TQLFINIStorage::INIReadString(const std::string& section, const std::string& key,
                                          const std::string& def) const {
    std::string s;
    return FINIFile->ReadValue(section, key, &s) ? s : def;
}

TQLFStringList& TQLFINIStorage::INIReadStrings(const std::string& section, const std::string& key,
                                               TQLFStringList& List) const {
    // Cleared first, so a missing key leaves List empty rather than holding the caller's old
    // items; the same list is returned for chaining.
    List.Clear();
    std::string s;
    if (FINIFile->ReadValue(section, key, &s)) List.SetDelimitedText(s);
    return List;
}

void TQLFINIStorage::INIWriteBool(const std::string& section, const std::string& key, bool value) {
    // Each typed write goes through INIWriteString and so gets its line-break replacement and its
    // immediate save.
    INIWriteString(section, key, QLFIni::BoolToStr(value));
}

void TQLFINIStorage::INIWriteInteger(const std::string& section, const std::string& key, int32_t value) {
    INIWriteString(section, key, QLFIni::IntToStr(value));
}

void TQLFINIStorage::INIWriteFloat(const std::string& section, const std::string& key, double value) {
    INIWriteString(section, key, QLFIni::FloatToStr(value));
}

void TQLFINIStorage::INIWriteString(const std::string& section, const std::string& key, const std::string& value) {
    // A line break would split the value on the next load.
    std::string v = value;
    // Each CR and each LF becomes one space, so "a\r\nb" is stored as "a  b" with two spaces and
    // the length is kept.
    for (char& c : v)
        if (c == '\r' || c == '\n') c = ' ';
    FINIFile->WriteValue(section, key, v);
    // Every single write saves the whole file; writing many keys this way saves once per key.
    Save();
}

void TQLFINIStorage::INIWriteStrings(const std::string& section, const std::string& key, const TQLFStringList& list) {
    INIWriteString(section, key, list.DelimitedText());
}

std::string TQLFINIStorage::INIReadEncryptedString(std::string& sKey, const std::string& section,
                                                   const std::string& ident, const std::string& def) const {
    // The cipher is built from sKey, and sKey is overwritten with the cipher's own key as hex even
    // when nothing is read, so a caller can store a key the cipher made.
    TQLFEncrypt cipher(qlfencryptDCP, sKey);
    sKey = cipher.EntropyKeyAsHEXSTR();
    std::string stored = INIReadString(section, ident, def);
    // A missing key reads as def and so returns "", as do a stored value equal to def and a value
    // that fails to decrypt; the three cases cannot be told apart here.
    if (stored == def) return "";
    std::string plain;
    return cipher.DecryptString(stored, plain) ? plain : "";
}

void TQLFINIStorage::INIWriteEncryptedString(std::string& sKey, const std::string& section, const std::string& ident,
                                             const std::string& value) {
    TQLFEncrypt cipher(qlfencryptDCP, sKey);
    sKey = cipher.EntropyKeyAsHEXSTR();
    std::string stored;
    // When encryption fails nothing is written and no save happens, though sKey has still been
    // updated.
    if (cipher.EncryptString(value, stored)) INIWriteString(section, ident, stored);
}

// A removal is saved as a write is: a list that lost its last entry must not come back at the next start.
bool TQLFINIStorage::INIEraseSection(const std::string& section) {
    // Returns false without saving when there was nothing to erase.
    if (!FINIFile->EraseSection(section)) return false;
    Save();
    return true;
}

bool TQLFINIStorage::INIDeleteKey(const std::string& section, const std::string& key) {
    if (!FINIFile->DeleteKey(section, key)) return false;
    Save();
    return true;
}

bool TQLFINIStorage::INIValueExists(const std::string& section, const std::string& key) const {
    return FINIFile->ValueExists(section, key);
}

// --- TQLFDirectINIFile ---------------------------------------------------------

TQLFDirectINIFile::TQLFDirectINIFile(const std::string& fileName, TQLFINIStorage* shared)
    : fileName_(fileName), shared_(shared) {}

// With a shared storage its in-memory copy is read; otherwise each call loads the file from disk
// into a temporary, so it sees the current disk content at the cost of a full load.
bool TQLFDirectINIFile::Read(const std::string& section, const std::string& key, std::string* value) const {
    if (shared_) return shared_->INIFile().ReadValue(section, key, value);
    return TQLFINIFile(fileName_).ReadValue(section, key, value);
}

// Applies change and writes with UpdateFile. On the shared path this bypasses the storage's Save,
// so its WriteBehind and OnSaveError are not used; without one the file is loaded, changed and
// written back on every call.
bool TQLFDirectINIFile::Update(const std::function<void(TQLFINIFile&)>& change) {
    if (shared_) {
        change(shared_->INIFile());
        return shared_->INIFile().UpdateFile();
    }
    TQLFINIFile f(fileName_);
    change(f);
    return f.UpdateFile();
}

std::string TQLFDirectINIFile::ReadString(const std::string& section, const std::string& key,
                                          const std::string& def) const {
    std::string v;
    return Read(section, key, &v) ? v : def;
}

int32_t TQLFDirectINIFile::ReadInteger(const std::string& section, const std::string& key, int32_t def) const {
    std::string s;
    int32_t v;
    return Read(section, key, &s) && QLFIni::StrToInt(s, &v) ? v : def;
}

double TQLFDirectINIFile::ReadFloat(const std::string& section, const std::string& key, double def) const {
    std::string s;
    double v;
    return Read(section, key, &s) && QLFIni::StrToFloat(s, &v) ? v : def;
}

bool TQLFDirectINIFile::ReadBool(const std::string& section, const std::string& key, bool def) const {
    std::string s;
    bool v;
    return Read(section, key, &s) && QLFIni::StrToBool(s, &v) ? v : def;
}

bool TQLFDirectINIFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    // The value is written as given, with no replacement of line breaks.
    return Update([&](TQLFINIFile& f) { f.WriteValue(section, key, value); });
}

bool TQLFDirectINIFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
    return WriteString(section, key, QLFIni::IntToStr(value));
}

bool TQLFDirectINIFile::WriteFloat(const std::string& section, const std::string& key, double value) {
    return WriteString(section, key, QLFIni::FloatToStr(value));
}

bool TQLFDirectINIFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    return WriteString(section, key, QLFIni::BoolToStr(value));
}

bool TQLFDirectINIFile::ValueExists(const std::string& section, const std::string& key) const {
    std::string v;
    // The value is read only to learn presence; without a shared storage that loads the file.
    return Read(section, key, &v);
}

bool TQLFDirectINIFile::EraseSection(const std::string& section) {
    // The result is that of UpdateFile, not whether the section existed.
    return Update([&](TQLFINIFile& f) { f.EraseSection(section); });
}
