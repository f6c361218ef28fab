// Unit allocator of the PPM model memory. Contexts take one unit each, downward from a
// high edge; state arrays take runs of 1 to 128 units in 38 size classes, upward from a
// low edge, with a free list per class. A reserve at the bottom is released once, when
// the low edge first fails.
//
// When a request fails decides when the model restarts, and so every byte coded after
// that: the accounting (UnitBytes per unit, classes, edges, reserve, list order, split
// rule) is part of the stream format. Physically a unit is only UnitSize bytes, enough
// for a context or two states with 32-bit references, so the model uses 60% of the
// memory it is accounted for. Blocks are addressed by 32-bit byte offsets from the base;
// offset 0 is a zeroed guard unit and means "none".
#ifndef MOX_ENGINES_PPM_ALLOCATOR_H
#define MOX_ENGINES_PPM_ALLOCATOR_H

#include <array>
#include <cstdint>
#include <cstring>

namespace mox::ppm {

// Bytes per unit in the accounting that the stream format fixes.
inline constexpr uint32_t UnitBytes = 20;
// Bytes per unit in memory.
inline constexpr uint32_t UnitSize = 12;
inline constexpr uint32_t ReserveUnits = 16384;
inline constexpr int ClassCount = 38;
inline constexpr uint32_t MaxRunUnits = 128;

struct TPPMUnitTables {
    std::array<uint8_t, ClassCount> ClassUnits{};
    std::array<uint8_t, MaxRunUnits> UnitsClass{};
};

constexpr TPPMUnitTables MakeUnitTables() {
    TPPMUnitTables t;
    int v = 1, c = 0;
    for (int step = 1; step <= 4; ++step) {
        int count = step == 4 ? 26 : 4;
        for (int i = 0; i < count; ++i, v += step) t.ClassUnits[c++] = uint8_t(v);
        v += 1;
    }
    int j = 0;
    for (int k = 0; k < int(MaxRunUnits); ++k) {
        if (t.ClassUnits[j] < k + 1) ++j;
        t.UnitsClass[k] = uint8_t(j);
    }
    return t;
}

[[gnu::visibility("hidden")]] inline constexpr TPPMUnitTables UnitTables = MakeUnitTables();
inline constexpr const std::array<uint8_t, ClassCount>& ClassUnits = UnitTables.ClassUnits;
inline constexpr const std::array<uint8_t, MaxRunUnits>& UnitsClass = UnitTables.UnitsClass;

class TPPMAllocator {
public:
    TPPMAllocator() = default;
    ~TPPMAllocator() { Close(); }
    TPPMAllocator(const TPPMAllocator&) = delete;
    TPPMAllocator& operator=(const TPPMAllocator&) = delete;

    // Obtains the memory for mib MiB of accounting (1 to 256); false when it cannot be had.
    // hugePages asks for 2 MiB pages, which pay off once a model grows beyond a few MiB.
    bool Open(uint32_t mib, bool hugePages = false);
    void Close();
    // An empty allocator over the held memory; the memory itself is not cleared.
    void Reset();

    uint8_t* Base() const { return FBase; }

    // A block of n units (1 to 128), or 0.
    uint32_t Take(uint32_t n) {
        uint32_t c = UnitsClass[n - 1];
        if (FreeLists[c] != 0) return Pop(c);
        uint32_t low = LowEdge + ClassUnits[c] * UnitSize;
        if (low <= HighEdge) {
            uint32_t r = LowEdge;
            LowEdge = low;
            return r;
        }
        return TakeFromLists(c);
    }
    // One unit for a context, or 0.
    uint32_t TakeContext() {
        if (LowEdge != HighEdge) return HighEdge -= UnitSize;
        return Take(1);
    }
    // Room for a run growing from n to n + 1 units (n 1 to 127): the same block when its
    // class already fits, else a copy in a new block (the old one is freed), or 0 with
    // the old block untouched.
    uint32_t Grow(uint32_t block, uint32_t n) {
        uint32_t i = UnitsClass[n - 1];
        if (i == UnitsClass[n]) return block;
        uint32_t nb = Take(n + 1);
        if (nb == 0) return 0;
        std::memcpy(FBase + nb, FBase + block, ClassUnits[i] * UnitSize);
        Push(block, i);
        return nb;
    }
    // Shrinks a run from oldUnits to newUnits (below oldUnits), moving it into a free
    // block of the smaller class when one exists, else splitting it in place.
    uint32_t Cut(uint32_t block, uint32_t oldUnits, uint32_t newUnits);
    void Give(uint32_t block, uint32_t n) { Push(block, UnitsClass[n - 1]); }

    // Accounting views, in units from the start of the memory; for tests and statistics.
    uint32_t UnitOf(uint32_t offset) const { return (offset - UnitSize) / UnitSize; }
    uint32_t LowEdgeUnit() const { return UnitOf(LowEdge); }
    uint32_t HighEdgeUnit() const { return UnitOf(HighEdge); }
    uint32_t TotalUnits() const { return Units; }
    bool ReserveHeld() const { return ReserveStart != 0; }
    uint32_t FreeListHead(int c) const { return FreeLists[c]; }

private:
    void Push(uint32_t block, uint32_t c) {
        std::memcpy(FBase + block, &FreeLists[c], sizeof(uint32_t));
        FreeLists[c] = block;
    }
    uint32_t Pop(uint32_t c) {
        uint32_t r = FreeLists[c];
        std::memcpy(&FreeLists[c], FBase + r, sizeof(uint32_t));
        return r;
    }
    uint32_t TakeFromLists(uint32_t c);
    void Split(uint32_t block, uint32_t from, uint32_t to);

    static constexpr size_t HugePage = size_t(2) << 20;
    uint8_t* FBase = nullptr;
    size_t FBytes = 0;
    uint32_t Units = 0;  // accounting units in the memory
    uint32_t LowEdge = 0;
    uint32_t HighEdge = 0;
    uint32_t ReserveStart = 0;
    uint32_t FreeLists[ClassCount] = {};
};

}  // namespace mox::ppm

#endif
