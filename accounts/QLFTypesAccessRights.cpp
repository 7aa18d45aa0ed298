/*
 * Converts directory rights between their stored letters and the bit set, and builds a directory
 * list from a packed text of dir and rights pairs. kRightsText drives both directions and the
 * validation, and SplitPacked cuts the packed text into the items that
 * MakeAccessRightsFromPackedString takes two at a time.
 */
#include "accounts/QLFTypesAccessRights.h"

#include <algorithm>

#include "platform/text.h"

namespace {

// The stored text order; S comes before K although dDelete precedes dSubDir.
constexpr struct {
    char letter;
    TQLFAccessRight right;
} kRightsText[8] = {{'R', fRead}, {'W', fWrite}, {'D', fDelete}, {'A', fAppend},
                    {'M', dMake}, {'L', dList},  {'S', dSubDir}, {'K', dDelete}};

bool IsSeparator(char c) { return c == ';' || platform::text::IsSpace(c); }

// Items at ";" and at runs of blanks and control characters; blanks next to
// a ";" belong to it, two ";" in a row give an empty item, and "..." quotes
// (with "" for a quote) keep separators inside an item.
std::vector<std::string> SplitPacked(const std::string& s) {
    std::vector<std::string> items;
    size_t i = 0;
    auto skipBlanks = [&] {
        while (i < s.size() && s[i] != ';' && platform::text::IsSpace(s[i])) ++i;
    };
    skipBlanks();
    while (i < s.size()) {
        std::string item;
        // Text right after a closing quote, with no separator between, starts a new item.
        if (s[i] == '"')
            item = platform::text::ReadQuoted(s, &i);
        else
            while (i < s.size() && !IsSeparator(s[i])) item += s[i++];
        items.push_back(item);
        skipBlanks();
        if (i < s.size() && s[i] == ';') {
            ++i;
            // A ";" at the very end still yields an empty last item: "a;" gives "a" and "", just
            // as "a;;b" gives "a", "" and "b".
            if (i == s.size()) items.push_back("");
            skipBlanks();
        }
    }
    return items;
}

}  // namespace

TQLFAccessRights TQLFDirAccessRights::GetAccessRightsAsSetList(const std::string& sAccessRights) {
    TQLFAccessRights set;
    // Only capitals match, and a repeated letter adds nothing, so "RL-S" gives fRead, dList and
    // dSubDir.
    for (char c : sAccessRights)
        for (const auto& r : kRightsText)
            if (c == r.letter) set.Include(r.right);
    return set;
}

std::string TQLFDirAccessRights::GetAccessRightsAsStr(TQLFAccessRights rights) {
    std::string text;
    // {fRead, dList, dSubDir} gives "R----LS-".
    for (const auto& r : kRightsText) text += rights.Has(r.right) ? r.letter : '-';
    return text;
}

bool TQLFDirAccessRights::ValidateAccessRightsAsPackedList(const std::string& sAccessRightsAsPackedList) {
    if (sAccessRightsAsPackedList.empty()) return false;
    for (char c : sAccessRightsAsPackedList) {
        bool known = false;
        for (const auto& r : kRightsText) known = known || platform::text::ToUpper(c) == r.letter;
        if (!known) return false;
    }
    return true;
}

void TQLFDirAccessRightsList::InsertEntry(int iIndex, const TQLFDirAccessRights& e) {
    size_t at = iIndex < 0 ? 0 : std::min(size_t(iIndex), Entries.size());
    Entries.insert(Entries.begin() + long(at), e);
}

bool TQLFDirAccessRightsList::GetEntryByIdx(int iIndex, TQLFDirAccessRights& e) const {
    // On failure e is left as it was.
    if (iIndex < 0 || size_t(iIndex) >= Entries.size()) return false;
    e = Entries[size_t(iIndex)];
    return true;
}

bool TQLFDirAccessRightsList::MakeAccessRightsFromPackedString(const std::string& sPackedAccessRightsList) {
    // Cleared first, so a failed parse leaves the list empty rather than holding the old entries.
    ClearEntries();
    std::vector<std::string> items = SplitPacked(sPackedAccessRightsList);
    if (items.size() % 2 != 0) return false;
    for (size_t i = 0; i < items.size(); i += 2) {
        const std::string& rights = items[i + 1];
        // Only the rights item is checked; the directory item is taken as it stands, even when
        // empty.
        if (!TQLFDirAccessRights::ValidateAccessRightsAsPackedList(rights)) continue;
        AddEntry(TQLFDirAccessRights(items[i], TQLFDirAccessRights::GetAccessRightsAsSetList(rights)));
    }
    return !Entries.empty();
}
