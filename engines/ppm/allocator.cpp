/*
 * Obtains and releases the model memory, and lays out the edges, reserve and free lists that the
 * header's inline calls use. Reset lays these out over memory that Open has obtained. Once the
 * edges meet, TakeFromLists releases the reserve and serves requests by splitting larger free
 * blocks.
 */
#include "engines/ppm/allocator.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace mox::ppm {

bool TPPMAllocator::Open(uint32_t mib, bool hugePages) {
    Close();
    if (mib < 1 || mib > 256) return false;
    // Units are counted at the 20-byte accounting size, while memory is sized at 12 bytes per
    // unit. For example, 1 MiB gives 52428 units and 629148 bytes, guard included, before rounding
    // up to huge pages.
    uint32_t units = uint32_t((uint64_t(mib) << 20) / UnitBytes);
    // One guard unit in front, so that offset 0 never names a block.
    size_t bytes = (size_t(units) + 1) * UnitSize;
    void* p = nullptr;
#if defined(__linux__)
    // The model is walked at random: huge pages save most of the TLB misses. Fresh
    // anonymous pages are zero, as the guard unit needs.
    bytes = (bytes + HugePage - 1) & ~(HugePage - 1);
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    if (hugePages) madvise(p, bytes, MADV_HUGEPAGE);
#else
    (void)hugePages;
    p = std::calloc(bytes, 1);
    if (p == nullptr) return false;
#endif
    FBase = static_cast<uint8_t*>(p);
    FBytes = bytes;
    Units = units;
    return true;
}

void TPPMAllocator::Close() {
    if (FBase == nullptr) return;
#if defined(__linux__)
    munmap(FBase, FBytes);
#else
    std::free(FBase);
#endif
    FBase = nullptr;
    FBytes = 0;
    Units = 0;
}

void TPPMAllocator::Reset() {
    for (auto& head : FreeLists) head = 0;
    // The reserve is units 0 to 16383, and LowEdge starts just above it, so 1 MiB leaves 36044
    // units between the two edges.
    HighEdge = UnitSize + Units * UnitSize;
    ReserveStart = UnitSize;
    LowEdge = UnitSize + ReserveUnits * UnitSize;
}

uint32_t TPPMAllocator::TakeFromLists(uint32_t c) {
    if (ReserveStart != 0) {
        // 128 runs of 128 units in ascending order: the highest is handed out first.
        for (uint32_t i = 0; i < ReserveUnits / MaxRunUnits; ++i) {
            Push(ReserveStart, ClassCount - 1);
            ReserveStart += MaxRunUnits * UnitSize;
        }
        ReserveStart = 0;
    }
    // Class c itself is not searched, because Take has already found its list empty.
    for (uint32_t i = c + 1; i < uint32_t(ClassCount); ++i) {
        if (FreeLists[i] != 0) {
            uint32_t block = Pop(i);
            Split(block, i, c);
            return block;
        }
    }
    return 0;
}

void TPPMAllocator::Split(uint32_t block, uint32_t from, uint32_t to) {
    // Example: a 128-unit block cut to 1 unit leaves d 127. The smallest class holding 127 units
    // has 128, so a 124-unit piece is pushed, then 3 units. Neighbouring classes differ by at most
    // 4 units, so the remainder is always an exact class.
    uint32_t d = ClassUnits[from] - ClassUnits[to];
    uint32_t q = block + ClassUnits[to] * UnitSize;
    uint32_t k = UnitsClass[d - 1];
    if (ClassUnits[k] != d) {
        --k;
        Push(q, k);
        q += ClassUnits[k] * UnitSize;
        d -= ClassUnits[k];
    }
    Push(q, UnitsClass[d - 1]);
}

uint32_t TPPMAllocator::Cut(uint32_t block, uint32_t oldUnits, uint32_t newUnits) {
    uint32_t i = UnitsClass[oldUnits - 1];
    uint32_t j = UnitsClass[newUnits - 1];
    if (i == j) return block;
    // The kept part is copied into a free block of the smaller class, and the old block goes back
    // whole onto its own class list.
    if (FreeLists[j] != 0) {
        uint32_t p = Pop(j);
        std::memcpy(FBase + p, FBase + block, ClassUnits[j] * UnitSize);
        Push(block, i);
        return p;
    }
    Split(block, i, j);
    return block;
}

}  // namespace mox::ppm
