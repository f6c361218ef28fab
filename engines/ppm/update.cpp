// The model update after each symbol: raise the symbol in the next shorter context, add
// it to every context that escaped it, record it in the newest pending context and create
// the successor contexts. Running out of model memory restarts the model from scratch.
#include <utility>

#include "engines/ppm/model.h"

namespace mox::ppm {

// The state of sym in c (two states or more). Every symbol of a context is also in its
// shorter context, so the search cannot fail on a sound model; it is bounded all the same.
TPPMState* TPPMModel::FindState(TPPMContext* c, uint32_t sym) {
    TPPMState* s = StatesOf(c);
    for (TPPMState* end = s + c->StateCount; s != end; ++s)
        if (s->Sym == sym) return s;
    PPMFault();
}

void TPPMModel::Restart() {
    ++Restarts;
    Reset();
    MaskStamp = 0;  // the after-symbol step clears the mask
}

void TPPMModel::Learn() {
    const uint32_t fs = HitState->Sym;
    const uint32_t fw = HitState->Weight;
    const uint32_t fc = HitState->Child;
    TPPMState* p = nullptr;
    int flag = 0;
    __builtin_prefetch(Base + fc);
    __builtin_prefetch(Base + ActiveContext->Shorter);

    if (fw < 31 && ActiveContext->Shorter != 0) {
        TPPMContext* c = Ctx(ActiveContext->Shorter);
        if (c->StateCount >= 2) {
            p = FindState(c, fs);
            if (p != StatesOf(c) && p->Weight >= p[-1].Weight) {
                std::swap(p[0], p[-1]);
                --p;
            }
            if (p->Weight < 108) {
                p->Weight = uint8_t(p->Weight + 2);
                c->WeightSum = uint16_t(c->WeightSum + 2);
            }
        } else {
            p = c->One();
            if (p->Weight < 32) ++p->Weight;
        }
    }

    if (OrderDrop == 0) {
        if (!Extend(2, nullptr)) return Restart();
        TopContext = ActiveContext = Ctx(fc);
        return;
    }

    uint32_t child;
    if (--OrderDrop == 0) {
        if (fc == 0) PPMFault();
        child = fc;
        flag = 1;
    } else {
        child = Alloc.TakeContext();
        if (child == 0) return Restart();
        Ctx(child)->StateCount = 0;
    }

    if (PendingContext->StateCount == 0) {
        PendingContext->One()->Sym = uint8_t(fs);
        PendingContext->One()->Child = child;
    }

    const uint32_t ns = ActiveContext->StateCount;
    const uint32_t s0 = uint32_t(ActiveContext->WeightSum) - ns - (fw - 1);
    for (TPPMContext* c = TopContext; c != ActiveContext; c = Ctx(c->Shorter)) {
        const uint32_t k = c->StateCount;
        if (k != 1) {
            if ((k & 1) == 0) {
                uint32_t grown = Alloc.Grow(c->States, k / 2);
                if (grown == 0) return Restart();
                c->States = grown;
            }
            uint32_t sum = c->WeightSum;
            sum += (2 * k < ns) + 2 * ((4 * k <= ns) & (sum <= 8 * k));
            c->WeightSum = uint16_t(sum);
        } else {
            uint32_t t = Alloc.Take(1);
            if (t == 0) return Restart();
            TPPMState* ts = reinterpret_cast<TPPMState*>(Base + t);
            ts[0] = *c->One();
            c->States = t;
            ts[0].Weight = uint8_t(ts[0].Weight < 30 ? 2 * ts[0].Weight : 120);
            c->WeightSum = uint16_t(ts[0].Weight + EscapeInit + (ns > 3));
        }
        const uint32_t sum = c->WeightSum;
        const uint32_t cf = 2 * fw * (sum + 6);
        const uint32_t sf = s0 + sum;
        uint32_t w;
        if (cf < 6 * sf) {
            w = 1 + (cf > sf) + (cf >= 4 * sf);
            c->WeightSum = uint16_t(sum + 3);
        } else {
            w = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            c->WeightSum = uint16_t(sum + w);
        }
        TPPMState* added = StatesOf(c) + k;
        added->Sym = uint8_t(fs);
        added->Weight = uint8_t(w);
        added->Child = child;
        c->StateCount = uint16_t(k + 1);
    }

    if (fc != 0) {
        if (Ctx(fc)->StateCount == 0 && !Extend(flag, p)) return Restart();
        ActiveContext = Ctx(HitState->Child);
    } else {
        HitState->Child = child;
        ++OrderDrop;
    }
    TopContext = ActiveContext;
    PendingContext = Ctx(child);
}

// Creates the successor contexts of the symbol just coded, down to the first shorter
// context whose successor already exists; false when memory runs out.
bool TPPMModel::Extend(int skip, TPPMState* p1) {
    TPPMContext* c = ActiveContext;
    const uint32_t up = HitState->Child;
    TPPMState* list[MaxModelOrder];
    uint32_t count = 0;
    TPPMState* p;

    if (skip == 0) {
        list[count++] = HitState;
        if (c->Shorter == 0) goto weight;
    }
    if (skip == 2) c = Ctx(c->Shorter);
    if (p1 != nullptr) {
        p = p1;
        c = Ctx(c->Shorter);
        goto check;
    }
    for (;;) {
        c = Ctx(c->Shorter);
        p = c->StateCount == 1 ? c->One() : FindState(c, HitState->Sym);
    check:
        if (p->Child != up) {
            if (p->Child == 0) PPMFault();
            c = Ctx(p->Child);
            break;
        }
        if (count == MaxModelOrder) PPMFault();
        list[count++] = p;
        if (c->Shorter == 0) break;
    }
weight: {
    TPPMState* u = Ctx(up)->One();
    if (c->StateCount >= 2) {
        const TPPMState* q = FindState(c, u->Sym);
        const uint32_t cf = q->Weight - 1u;
        const uint32_t s0 = uint32_t(c->WeightSum) - c->StateCount - cf;
        uint32_t w;
        if (2 * cf <= s0) {
            w = 5 * cf > s0;
        } else {
            if (s0 == 0) PPMFault();
            w = (2 * cf + 3 * s0 - 1) / (2 * s0);
        }
        u->Weight = uint8_t(1 + w);
    } else {
        u->Weight = c->One()->Weight;
    }
    const TPPMState copy = *u;
    uint32_t co = Offset(c);
    while (count != 0) {
        uint32_t fresh = Alloc.TakeContext();
        if (fresh == 0) return false;
        TPPMContext* n = Ctx(fresh);
        list[--count]->Child = fresh;
        n->StateCount = 1;
        n->Shorter = co;
        *n->One() = copy;
        co = fresh;
    }
    if (OrderDrop == 0) {
        Ctx(up)->StateCount = 1;
        Ctx(up)->Shorter = co;
    }
    return true;
}
}

}  // namespace mox::ppm
