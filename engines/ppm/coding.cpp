// Symbol coding: a binary decision in one-state contexts, plain counts in the context
// where a symbol's coding starts, and masked counts with a secondary escape estimate in
// the shorter contexts reached after escapes. Encoder and decoder mirror each other step
// for step; every rule here decides the coded bytes.
#include <utility>

#include "engines/ppm/model.h"

namespace mox::ppm {

namespace {
// This is the weight above which Halve runs; 124 plus a raise of 4 still fits in a byte.
constexpr uint32_t MaxWeight = 124;
}

// The row comes from diff and the column from three tests: diff against the shorter context's
// extra states, a weight sum under 11 per state, and MaskedCount above diff. The cell holds a
// scaled sum, and the estimate is a share of it. For example, Estimate 3000 with Bits 4 gives 187
// and leaves 2813; an escape adds the coded total back.
TPPMSeeContext* TPPMModel::SeePick(TPPMContext* c, int32_t diff, uint32_t& estimate) {
    int32_t n = c->StateCount;
    if (n == 256) {
        estimate = 1;
        return &SeeDummy;
    }
    int32_t a = diff < int32_t(Ctx(c->Shorter)->StateCount) - n;
    int32_t b = int32_t(c->WeightSum) < 11 * n;
    int32_t m = MaskedCount > diff;
    TPPMSeeContext* cell = &SeeTable[FixedTables.SeeRow[(diff - 1) & 255]][a + 2 * b + 4 * m];
    uint32_t r = uint32_t(cell->Estimate) >> cell->Bits;
    cell->Estimate = uint16_t(cell->Estimate - r);
    // The width is capped at 1023 and kept at least 1, since an escape of width 0 could not be
    // coded.
    r &= 1023;
    estimate = r != 0 ? r : 1;
    return cell;
}

void TPPMModel::RaiseFirst(TPPMContext* c, TPPMState* s) {
    HitState = s;
    s->Weight = uint8_t(s->Weight + 4);
    c->WeightSum = uint16_t(c->WeightSum + 4);
    // Without a swap, the raised weight is at most its neighbour's weight, so only a state that
    // moved up is checked against the limit.
    if (s->Weight > s[-1].Weight) {
        std::swap(s[0], s[-1]);
        HitState = s - 1;
        if (s[-1].Weight > MaxWeight) Halve(c);
    }
}

void TPPMModel::RaiseMasked(TPPMContext* c, TPPMState* s) {
    HitState = s;
    s->Weight = uint8_t(s->Weight + 4);
    c->WeightSum = uint16_t(c->WeightSum + 4);
    if (s->Weight > MaxWeight) Halve(c);
    ++MaskStamp;
}

// Halves every weight of c once the state just raised passes the limit. Below the
// longest context (OrderDrop not 0) weights round up and stay at least 1; in the longest
// context they round down and states that reach 0 leave the context.
void TPPMModel::Halve(TPPMContext* c) {
    const uint32_t n = c->StateCount;
    TPPMState* st = StatesOf(c);
    // The raised state moves to the front, so it takes the extra 4 below and is halved as the
    // first state.
    for (TPPMState* s = HitState; s != st; --s) std::swap(s[0], s[-1]);
    st[0].Weight = uint8_t(st[0].Weight + 4);
    c->WeightSum = uint16_t(c->WeightSum + 4);
    // escape ends up as WeightSum minus all state weights. Example: a sum of 140 with weights 128
    // and 6 leaves 6. With rounding up, the weights become 64 and 3, escape shrinks to 3, and the
    // new sum is 70.
    int32_t escape = int32_t(c->WeightSum) - st[0].Weight;
    const uint32_t f = OrderDrop != 0;
    st[0].Weight = uint8_t((st[0].Weight + f) >> 1);
    uint32_t sum = st[0].Weight;
    for (uint32_t i = 1; i < n; ++i) {
        escape -= st[i].Weight;
        st[i].Weight = uint8_t((st[i].Weight + f) >> 1);
        sum += st[i].Weight;
        // The array may be out of order after the raised state moved to the front; this insertion
        // step leaves the weights in descending order.
        if (st[i].Weight > st[i - 1].Weight) {
            TPPMState moved = st[i];
            uint32_t j = i;
            do {
                st[j] = st[j - 1];
                --j;
            } while (j > 0 && moved.Weight > st[j - 1].Weight);
            st[j] = moved;
        }
    }
    c->WeightSum = uint16_t(sum);
    if (st[n - 1].Weight == 0) {
        uint32_t k = 0;
        while (k < n && st[n - 1 - k].Weight == 0) ++k;
        escape += int32_t(k);
        c->StateCount = uint16_t(n - k);
        // When only one state is left, its weight and the escape share are halved together until
        // the escape is at most 1. The run's units are then freed and the state moves inline into
        // the context.
        if (c->StateCount == 1) {
            TPPMState t = st[0];
            do {
                t.Weight = uint8_t(t.Weight - (t.Weight >> 1));
                escape >>= 1;
            } while (escape > 1);
            Alloc.Give(c->States, (n + 1) / 2);
            *c->One() = t;
            HitState = c->One();
            return;
        }
    }
    // The escape share is halved, rounding up, and added back, so WeightSum stays equal to the
    // state weights plus the escape.
    escape -= escape >> 1;
    c->WeightSum = uint16_t(c->WeightSum + escape);
    // Two states fit in a unit, so five states dropping to three go from 3 units to 2, and the run
    // is cut.
    uint32_t oldUnits = (n + 1) / 2, newUnits = (c->StateCount + 1u) / 2;
    if (oldUnits != newUnits) c->States = Alloc.Cut(c->States, oldUnits, newUnits);
    // Cut may move the run, so HitState is read again and points at the first state, which is the
    // raised one.
    HitState = StatesOf(c);
}

// ---------------------------------------------------------------------------------------
// Encoder

// Codes symbol in the context reached after escapes; false for an escape. One pass
// without data-dependent branches: every state passed is masked, which is what an escape
// needs, and harmless on a hit, where the stamp moves on and makes all marks stale.
bool TPPMModel::EncodeMasked(TPPMRangeEncoder& rc, TPPMContext* c, int32_t symbol) {
    const uint32_t n = c->StateCount;
    uint32_t escape;
    TPPMSeeContext* cell = SeePick(c, int32_t(n) - MaskedCount, escape);
    const uint8_t stamp = MaskStamp;
    TPPMState* s = StatesOf(c);
    TPPMState* hit = nullptr;
    uint32_t lo = 0, sum = 0;
    for (TPPMState* end = s + n; s != end; ++s) {
        const uint32_t sym = s->Sym;
        const uint32_t w = SymbolMask[sym] == stamp ? 0 : s->Weight;
        SymbolMask[sym] = stamp;
        if (int32_t(sym) == symbol) {
            hit = s;
            lo = sum;
        }
        sum += w;
    }
    if (hit != nullptr) {
        __builtin_prefetch(Base + hit->Child);
        rc.Encode(lo, lo + hit->Weight, sum + escape);
        SeeAdapt(cell);
        RaiseMasked(c, hit);
        return true;
    }
    // The escape takes the top interval, from sum to sum plus escape. Its total is added to the
    // cell, which raises the next estimate drawn from that cell.
    rc.Encode(sum, sum + escape, sum + escape);
    cell->Estimate = uint16_t(cell->Estimate + sum + escape);
    // Shorter contexts with exactly this many states are skipped by the step loop.
    MaskedCount = int32_t(n);
    return false;
}

[[gnu::always_inline]] inline bool TPPMModel::EncodeStep(TPPMRangeEncoder& rc, int32_t symbol) {
    TPPMContext* c = ActiveContext;
    if (c->StateCount == 1) {
        TPPMState* s = c->One();
        // One-state contexts code a binary decision with a 14-bit probability p: a hit takes [0,
        // p) of 16384, and a miss takes the rest.
        uint16_t* cell = OneStateCell(c, s);
        uint32_t p = *cell;
        if (s->Sym == symbol) {
            __builtin_prefetch(Base + s->Child);
            rc.EncodeShift14(0, p);
            HitState = s;
            if (s->Weight < 128) ++s->Weight;
            *cell = OneStateHitValue(p);
            // LastHit is 1 for a one-state hit. For a first-state hit it is 1 only when that
            // weight held more than half the total; in all other cases it is 0.
            LastHit = 1;
            return true;
        }
        rc.EncodeShift14(p, 1u << 14);
        OneStateMiss(cell, p, s);
    } else {
        TPPMState* st = StatesOf(c);
        const uint32_t total = c->WeightSum;
        uint32_t w = st->Weight;
        if (st->Sym == symbol) {
            __builtin_prefetch(Base + st->Child);
            rc.Encode(0, w, total);
            LastHit = 2 * w > total;
            HitState = st;
            st->Weight = uint8_t(w + 4);
            c->WeightSum = uint16_t(total + 4);
            if (w + 4 > MaxWeight) Halve(c);
            return true;
        }
        const uint32_t n = c->StateCount;
        uint32_t cum = w;
        TPPMState* s = st + 1;
        for (TPPMState* end = st + n; s != end; ++s) {
            w = s->Weight;
            if (s->Sym == symbol) {
                rc.Encode(cum, cum + w, total);
                LastHit = 0;
                RaiseFirst(c, s);
                return true;
            }
            cum += w;
        }
        // The escape takes whatever WeightSum holds beyond the state weights.
        rc.Encode(cum, total, total);
        LastHit = 0;
        const uint8_t stamp = MaskStamp;
        for (s = st; s != st + n; ++s) SymbolMask[s->Sym] = stamp;
        MaskedCount = int32_t(n);
        HitState = nullptr;
    }
    // Each further context is coded after a normalise. OrderDrop counts every step to a shorter
    // context, skipped ones included, and Halve reads it to choose its rounding.
    for (;;) {
        rc.Normalize();
        do {
            ++OrderDrop;
            // Escaping past the root returns false; EncodeAll accepts that only for the
            // end-of-data code -1.
            if (c->Shorter == 0) return false;
            c = Ctx(c->Shorter);
        } while (c->StateCount == MaskedCount);
        ActiveContext = c;
        if (EncodeMasked(rc, c, symbol)) return true;
    }
}

bool TPPMModel::EncodeSymbol(TPPMRangeEncoder& rc, int32_t symbol) { return EncodeStep(rc, symbol); }

void TPPMModel::EncodeAll(TPPMRangeEncoder& rc, const uint8_t* in, size_t len) {
    for (size_t pos = 0; pos < len; ++pos) {
        // Every byte is in the root, so only the end of data ends the coding.
        if (!EncodeStep(rc, in[pos])) PPMFault();
        // The coder and the model share nothing: normalising first gives the successor
        // context, prefetched at the hit, time to arrive.
        rc.Normalize();
        AfterSymbol();
    }
    // -1 matches no byte symbol, so coding it escapes out of the root, and the decoder reads that
    // as the end.
    if (EncodeStep(rc, -1)) PPMFault();
}

// ---------------------------------------------------------------------------------------
// Decoder

// The symbol in the context reached after escapes, or -1 for an escape.
int32_t TPPMModel::DecodeMasked(TPPMRangeDecoder& rc, TPPMContext* c) {
    const uint32_t n = c->StateCount;
    uint32_t escape;
    TPPMSeeContext* cell = SeePick(c, int32_t(n) - MaskedCount, escape);
    TPPMState* unmasked[256];
    uint32_t k = 0;
    int32_t sum = 0;
    const uint8_t stamp = MaskStamp;
    // Each state is written at unmasked[k], but k advances only for unmasked states, so masked
    // ones are overwritten without a branch.
    for (TPPMState *s = StatesOf(c), *end = s + n; s != end; ++s) {
        const bool masked = SymbolMask[s->Sym] == stamp;
        unmasked[k] = s;
        k += !masked;
        sum += masked ? 0 : s->Weight;
    }
    if (k == 0) PPMFault();
    const uint32_t total = uint32_t(sum) + escape;
    // Compared as signed: a count of 2^31 or more, which only damage yields, picks the
    // first unmasked state.
    const int32_t count = int32_t(rc.GetCount(total));
    // A count below sum falls in some state's interval. The search stops at the first running
    // total above the count, and never goes past the last unmasked state.
    if (count < sum) {
        int32_t cum = 0;
        uint32_t i = 0;
        for (;; ++i) {
            cum += unmasked[i]->Weight;
            if (cum > count || i + 1 == k) break;
        }
        TPPMState* hit = unmasked[i];
        __builtin_prefetch(Base + hit->Child);
        rc.Remove(uint32_t(cum - hit->Weight), uint32_t(cum));
        SeeAdapt(cell);
        const int32_t sym = hit->Sym;
        RaiseMasked(c, hit);
        return sym;
    }
    rc.Remove(uint32_t(sum), total);
    // Only the states that are still unmasked need the stamp, which gives the same marks as the
    // encoder's pass over all n states.
    for (uint32_t i = 0; i < k; ++i) SymbolMask[unmasked[i]->Sym] = stamp;
    cell->Estimate = uint16_t(cell->Estimate + total);
    MaskedCount = int32_t(n);
    return -1;
}

[[gnu::always_inline]] inline int32_t TPPMModel::DecodeStep(TPPMRangeDecoder& rc) {
    TPPMContext* c = ActiveContext;
    if (c->StateCount == 1) {
        TPPMState* s = c->One();
        uint16_t* cell = OneStateCell(c, s);
        uint32_t p = *cell;
        if (rc.GetCountShift14() < p) {
            __builtin_prefetch(Base + s->Child);
            rc.Remove(0, p);
            HitState = s;
            if (s->Weight < 128) ++s->Weight;
            *cell = OneStateHitValue(p);
            LastHit = 1;
            return s->Sym;
        }
        rc.Remove(p, 1u << 14);
        OneStateMiss(cell, p, s);
    } else {
        TPPMState* st = StatesOf(c);
        const uint32_t total = c->WeightSum;
        // Signed, as in the masked contexts.
        const int32_t count = int32_t(rc.GetCount(total));
        int32_t cum = st->Weight;
        if (count < cum) {
            __builtin_prefetch(Base + st->Child);
            uint32_t w = uint32_t(cum);
            rc.Remove(0, w);
            LastHit = 2 * w > total;
            HitState = st;
            st->Weight = uint8_t(w + 4);
            c->WeightSum = uint16_t(total + 4);
            const int32_t sym = st->Sym;
            if (w + 4 > MaxWeight) Halve(c);
            return sym;
        }
        const uint32_t n = c->StateCount;
        TPPMState* s = st + 1;
        for (TPPMState* end = st + n; s != end; ++s) {
            int32_t lo = cum;
            cum += s->Weight;
            // The first running total above count is the hit; a count past every state weight
            // falls through to the escape.
            if (cum > count) {
                rc.Remove(uint32_t(lo), uint32_t(cum));
                LastHit = 0;
                const int32_t sym = s->Sym;
                RaiseFirst(c, s);
                return sym;
            }
        }
        rc.Remove(uint32_t(cum), total);
        LastHit = 0;
        const uint8_t stamp = MaskStamp;
        for (s = st; s != st + n; ++s) SymbolMask[s->Sym] = stamp;
        MaskedCount = int32_t(n);
        HitState = nullptr;
    }
    for (;;) {
        rc.Normalize();
        do {
            ++OrderDrop;
            if (c->Shorter == 0) return -1;
            c = Ctx(c->Shorter);
        } while (c->StateCount == MaskedCount);
        ActiveContext = c;
        const int32_t sym = DecodeMasked(rc, c);
        if (sym >= 0) return sym;
    }
}

int32_t TPPMModel::DecodeSymbol(TPPMRangeDecoder& rc) { return DecodeStep(rc); }

size_t TPPMModel::DecodeAll(TPPMRangeDecoder& rc, uint8_t* out, size_t capacity) {
    size_t pos = 0;
    for (;;) {
        const int32_t symbol = DecodeStep(rc);
        if (symbol < 0) return pos;
        // One symbol more than fits returns capacity + 1 without writing it, which DecodeBlock
        // rejects.
        if (pos == capacity) return capacity + 1;
        out[pos++] = uint8_t(symbol);
        // Normalising and then updating the model follows the same order as EncodeAll, so both
        // sides keep identical models.
        rc.Normalize();
        AfterSymbol();
    }
}

}  // namespace mox::ppm
