// Directory rights of accounts and groups: the eight-right set, its stored
// text "RWDAMLSK", one directory entry, and the ordered list whose entry 0
// is the home directory.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Declaration order is the bit order.
enum TQLFAccessRight : uint8_t { fRead, fWrite, fDelete, fAppend, dMake, dList, dDelete, dSubDir };

class TQLFAccessRights {
public:
    TQLFAccessRights() = default;
    TQLFAccessRights(std::initializer_list<TQLFAccessRight> rights) {
        for (TQLFAccessRight r : rights) Include(r);
    }
    static TQLFAccessRights FromBits(uint8_t bits) {
        TQLFAccessRights s;
        s.FBits = bits;
        return s;
    }

    uint8_t Bits() const { return FBits; }
    bool Has(TQLFAccessRight r) const { return FBits & (1u << r); }
    bool Contains(TQLFAccessRights other) const { return (FBits & other.FBits) == other.FBits; }
    bool Empty() const { return FBits == 0; }
    TQLFAccessRights& Include(TQLFAccessRight r) {
        FBits = uint8_t(FBits | (1u << r));
        return *this;
    }
    bool operator==(const TQLFAccessRights&) const = default;

private:
    uint8_t FBits = 0;
};

// One directory with its rights. sDir is a POSIX path; entries loaded from
// an account file end with "/".
class TQLFDirAccessRights {
public:
    TQLFDirAccessRights() = default;
    TQLFDirAccessRights(std::string dir, TQLFAccessRights rights) : sDir(std::move(dir)), QLFAccessRights(rights) {}

    std::string sDir;
    TQLFAccessRights QLFAccessRights;

    // Every capital R W D A M L S K anywhere in the text; anything else is ignored.
    static TQLFAccessRights GetAccessRightsAsSetList(const std::string& sAccessRights);
    std::string GetAccessRightsAsStr() const { return GetAccessRightsAsStr(QLFAccessRights); }
    // Eight characters in the order R W D A M L S K, "-" for an absent right.
    static std::string GetAccessRightsAsStr(TQLFAccessRights rights);
    // Letters only (any case), at least one: the rights item of a packed list.
    static bool ValidateAccessRightsAsPackedList(const std::string& sAccessRightsAsPackedList);

    bool operator==(const TQLFDirAccessRights&) const = default;
};

// An account's or group's directories in order. Entries are held by value:
// a session's merged list is a copy, so it cannot outlive what it refers to.
class TQLFDirAccessRightsList {
public:
    std::vector<TQLFDirAccessRights> Entries;

    void ClearEntries() { Entries.clear(); }
    void AddEntry(const TQLFDirAccessRights& e) { Entries.push_back(e); }
    // An index past the end appends; a negative one inserts at the front.
    void InsertEntry(int iIndex, const TQLFDirAccessRights& e);
    bool GetEntryByIdx(int iIndex, TQLFDirAccessRights& e) const;
    int GetEntryCount() const { return int(Entries.size()); }

    // "dir rights dir rights ...", split at ";", blanks and control characters
    // outside double quotes. False (list empty) on an odd item count or when
    // no pair is valid; invalid pairs are skipped.
    bool MakeAccessRightsFromPackedString(const std::string& sPackedAccessRightsList);

    bool operator==(const TQLFDirAccessRightsList&) const = default;
};
