// Names of sections, keys and accounts: compared as platform::text::SameText
// does, without regard to ASCII case and other bytes exactly; and a flat hash
// index that finds them among the positions of a sequence.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/text.h"

namespace QLFIni {

struct FoldHash {
    size_t operator()(std::string_view s) const {
        uint64_t h = 14695981039346656037ull;  // FNV-1a over the folded bytes
        for (char c : s) h = (h ^ uint8_t(platform::text::ToLower(c))) * 1099511628211ull;
        // Mixed, for names that differ only in their last characters (key0,
        // key1...): the index takes the low bits.
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdull;
        return size_t(h ^ (h >> 33));
    }
};

struct FoldEqual {
    bool operator()(std::string_view a, std::string_view b) const { return platform::text::SameText(a, b); }
};

}  // namespace QLFIni

// Positions 0..n-1 of a sequence found by name in O(1) on average: open
// addressing with linear probing over 32-bit slots, so an entry costs a few
// bytes and no allocation of its own. The sequence holds the names; every call
// that needs one is given nameAt(position). One name per position, each
// name at most once.
class TQLFNameSlots {
public:
    static constexpr uint32_t kAbsent = UINT32_MAX;

    template <class NameAt>
    uint32_t Find(std::string_view name, const NameAt& nameAt) const {
        if (used_ == 0) return kAbsent;
        for (size_t i = Home(name);; i = Next(i)) {
            const uint32_t slot = slots_[i];
            if (slot == 0) return kAbsent;
            if (platform::text::SameText(nameAt(slot - 1), name)) return slot - 1;
        }
    }

    template <class NameAt>
    void Insert(uint32_t pos, const NameAt& nameAt) {
        Reserve(used_ + 1, nameAt);
        Place(pos, nameAt);
        ++used_;
    }

    // Room for count entries in all, so that inserting up to that many rehashes nothing.
    template <class NameAt>
    void Reserve(size_t count, const NameAt& nameAt) {
        if (count * 4 <= slots_.size() * 3) return;
        size_t size = std::max<size_t>(8, slots_.size());
        while (count * 4 > size * 3) size *= 2;
        Rehash(size, nameAt);
    }

    // Called while nameAt(pos) still gives the name it was inserted with.
    template <class NameAt>
    void Erase(uint32_t pos, const NameAt& nameAt) {
        size_t hole = Home(nameAt(pos));
        while (slots_[hole] != pos + 1) hole = Next(hole);
        // Pulls back every later entry of the run that the hole would hide from its home.
        for (size_t j = Next(hole); slots_[j] != 0; j = Next(j)) {
            const size_t home = Home(nameAt(slots_[j] - 1));
            if (((j - home) & Mask()) >= ((j - hole) & Mask())) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = 0;
        --used_;
    }

    void Clear() {
        slots_.clear();
        used_ = 0;
    }

private:
    size_t Mask() const { return slots_.size() - 1; }
    size_t Next(size_t i) const { return (i + 1) & Mask(); }
    size_t Home(std::string_view name) const { return QLFIni::FoldHash()(name) & Mask(); }

    template <class NameAt>
    void Place(uint32_t pos, const NameAt& nameAt) {
        size_t i = Home(nameAt(pos));
        while (slots_[i] != 0) i = Next(i);
        slots_[i] = pos + 1;
    }

    template <class NameAt>
    void Rehash(size_t size, const NameAt& nameAt) {
        std::vector<uint32_t> old = std::move(slots_);
        slots_.assign(size, 0);
        for (uint32_t slot : old)
            if (slot != 0) Place(slot - 1, nameAt);
    }

    std::vector<uint32_t> slots_;  // position + 1; 0 is free. The size is a power of two.
    uint32_t used_ = 0;
};
