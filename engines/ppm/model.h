// The PPM model: a tree of contexts of order 0 up to the model order inside the unit
// allocator's memory, the adaptive tables beside it, and the coding and update steps.
// One TPPMModel belongs to one buffer call; nothing is shared between calls.
#ifndef MOX_ENGINES_PPM_MODEL_H
#define MOX_ENGINES_PPM_MODEL_H

#include <cstdint>

#include "engines/ppm/allocator.h"
#include "engines/ppm/range_coder.h"

namespace mox::ppm {

inline constexpr int32_t MinModelOrder = 2;
inline constexpr int32_t MaxModelOrder = 16;

// One symbol of a context. Records are packed to the allocator's unit: two states per
// unit. may_alias: one-state contexts keep their state where a larger context keeps its
// weight sum and array reference, and free blocks hold list links.
struct __attribute__((packed, may_alias)) TPPMState {
    uint8_t Sym;
    uint8_t Weight;
    uint32_t Child;  // offset of the following context, or 0
};
static_assert(sizeof(TPPMState) * 2 == UnitSize);

struct __attribute__((may_alias)) TPPMContext {
    uint16_t StateCount;  // 0 pending, 1 one-state (state in place), 2 to 256 array
    uint16_t WeightSum;   // weights plus the escape share
    uint32_t States;      // offset of the state array
    uint32_t Shorter;     // offset of the suffix context, 0 for the root

    TPPMState* One() { return reinterpret_cast<TPPMState*>(reinterpret_cast<uint8_t*>(this) + 2); }
};
static_assert(sizeof(TPPMContext) == UnitSize);

// Secondary escape estimation cell: the mean estimate is Estimate >> Bits.
struct TPPMSeeContext {
    uint16_t Estimate;
    uint8_t Bits;
    uint8_t Left;
};

inline constexpr uint8_t EscapeSeedTable[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
inline constexpr uint16_t OneStateInitTable[16] = {15581, 7999,  22975, 18675, 24571, 21829,
                                                   25553, 23965, 25761, 23228, 26162, 24657,
                                                   26870, 21659, 27594, 15024};

struct TPPMFixedTables {
    uint8_t OneStateColumn[256];
    uint8_t SeeRow[256];
};

constexpr TPPMFixedTables MakeFixedTables() {
    TPPMFixedTables t{};
    for (int i = 0; i < 256; ++i) {
        t.OneStateColumn[i] = uint8_t(i < 6 ? 2 * i : i < 50 ? 12 : 14);
        t.SeeRow[i] = uint8_t(i < 4    ? i
                              : i < 12 ? ((i - 4) >> 1) + 4
                              : i < 44 ? ((i - 12) >> 2) + 8
                                       : ((i - 44) >> 3) + 16);
    }
    return t;
}
// Hidden: read straight from the library, not through its symbol table.
[[gnu::visibility("hidden")]] inline constexpr TPPMFixedTables FixedTables = MakeFixedTables();

class TPPMModel {
public:
    // Opens mib MiB of model memory for a model of the given order (2 to 16) that will
    // code about length bytes. MemoryOpen() tells whether the memory could be had;
    // Reset() must run before coding.
    TPPMModel(int32_t order, uint32_t mib, size_t length = 0);
    bool MemoryOpen() const { return Alloc.Base() != nullptr; }

    void Reset();

    // Codes one symbol (0 to 255, or -1 for the end of data). False once the end of data
    // has been coded: the escape from the root and its normalisation.
    bool EncodeSymbol(TPPMRangeEncoder& rc, int32_t symbol);
    // Decodes one symbol, or -1 for the end of data.
    int32_t DecodeSymbol(TPPMRangeDecoder& rc);

    // Codes len bytes and the end of data, each symbol followed by the model update and
    // one normalisation; the caller flushes.
    void EncodeAll(TPPMRangeEncoder& rc, const uint8_t* in, size_t len);
    // Decodes up to capacity bytes until the end of data; the number decoded, or
    // capacity + 1 when the stream holds more.
    size_t DecodeAll(TPPMRangeDecoder& rc, uint8_t* out, size_t capacity);

    // The model update after a symbol was found.
    void AfterSymbol() {
        if (OrderDrop == 0) {
            TPPMContext* next = Ctx(HitState->Child);
            if (next->StateCount != 0) {
                TopContext = ActiveContext = next;
                return;
            }
        }
        Learn();
        if (MaskStamp == 0) MaskClear();
    }

    TPPMContext* Ctx(uint32_t offset) const { return reinterpret_cast<TPPMContext*>(Base + offset); }
    TPPMState* StatesOf(const TPPMContext* c) const {
        return reinterpret_cast<TPPMState*>(Base + c->States);
    }
    uint32_t Offset(const void* p) const {
        return uint32_t(static_cast<const uint8_t*>(p) - Base);
    }

    TPPMAllocator Alloc;
    uint8_t* Base = nullptr;

    TPPMContext* ActiveContext = nullptr;
    TPPMContext* TopContext = nullptr;
    TPPMContext* PendingContext = nullptr;
    TPPMState* HitState = nullptr;
    int32_t OrderDrop = 0;
    int32_t ModelOrder = 0;
    uint8_t MaskStamp = 1;
    uint8_t LastHit = 0;
    uint32_t EscapeInit = 0;
    int32_t MaskedCount = 0;
    uint32_t Restarts = 0;  // statistics only
    uint8_t SymbolMask[256] = {};
    uint16_t OneStateProb[128][16] = {};
    TPPMSeeContext SeeTable[43][8] = {};
    TPPMSeeContext SeeDummy = {};

private:
    uint16_t* OneStateCell(TPPMContext* c, const TPPMState* s) {
        return &OneStateProb[(s->Weight - 1) & 127]
                            [LastHit + FixedTables.OneStateColumn[(Ctx(c->Shorter)->StateCount - 1) & 255]];
    }
    void OneStateMiss(uint16_t* cell, uint32_t p, const TPPMState* s) {
        uint32_t q = p - ((p + 32) >> 7);
        *cell = uint16_t(q);
        EscapeInit = EscapeSeedTable[q >> 10];
        MaskedCount = 1;
        SymbolMask[s->Sym] = MaskStamp;
        LastHit = 0;
        HitState = nullptr;
    }
    static uint16_t OneStateHitValue(uint32_t p) { return uint16_t(p + 128 - ((p + 32) >> 7)); }

    // Private steps stay out of the library's symbol table, so that calls between them
    // are direct and may be inlined.
#define MOX_PPM_LOCAL [[gnu::visibility("hidden")]]
    MOX_PPM_LOCAL TPPMSeeContext* SeePick(TPPMContext* c, int32_t diff, uint32_t& estimate);
    MOX_PPM_LOCAL bool EncodeStep(TPPMRangeEncoder& rc, int32_t symbol);
    MOX_PPM_LOCAL int32_t DecodeStep(TPPMRangeDecoder& rc);
    MOX_PPM_LOCAL bool EncodeMasked(TPPMRangeEncoder& rc, TPPMContext* c, int32_t symbol);
    MOX_PPM_LOCAL int32_t DecodeMasked(TPPMRangeDecoder& rc, TPPMContext* c);
    static void SeeAdapt(TPPMSeeContext* cell) {
        if (cell->Bits < 7 && --cell->Left == 0) {
            cell->Estimate = uint16_t(cell->Estimate * 2);
            cell->Left = uint8_t(3u << cell->Bits);
            ++cell->Bits;
        }
    }
    MOX_PPM_LOCAL void RaiseFirst(TPPMContext* c, TPPMState* s);
    MOX_PPM_LOCAL void RaiseMasked(TPPMContext* c, TPPMState* s);
    MOX_PPM_LOCAL void Halve(TPPMContext* c);
    MOX_PPM_LOCAL void MaskClear();

    MOX_PPM_LOCAL TPPMState* FindState(TPPMContext* c, uint32_t sym);
    MOX_PPM_LOCAL void Learn();
    MOX_PPM_LOCAL bool Extend(int skip, TPPMState* p1);
    MOX_PPM_LOCAL void Restart();
#undef MOX_PPM_LOCAL
};

}  // namespace mox::ppm

#endif
