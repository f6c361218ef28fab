#include "engines/ppm/model.h"

#include <cstring>

namespace mox::ppm {

namespace {
constexpr size_t HugePageThreshold = 256 << 10;
}

TPPMModel::TPPMModel(int32_t order, uint32_t mib, size_t length) : ModelOrder(order) {
    if (order < MinModelOrder || order > MaxModelOrder) return;
    // A short input touches a few pages of the model; clearing huge pages would cost more
    // than the TLB misses they save.
    if (Alloc.Open(mib, length >= HugePageThreshold)) Base = Alloc.Base();
}

// The initial model: a root holding all 256 bytes with weight 1 and, under its state for
// byte 0, a chain of one-state contexts for byte 0 up to the model order, the last one
// pending. The order of the requests fixes which units are handed out.
void TPPMModel::Reset() {
    Alloc.Reset();
    uint32_t rootOffset = Alloc.TakeContext();
    TPPMContext* root = Ctx(rootOffset);
    root->StateCount = 256;
    root->Shorter = 0;
    root->WeightSum = 257;
    root->States = Alloc.Take(128);
    LastHit = 0;
    TPPMState* states = StatesOf(root);
    for (int i = 0; i < 256; ++i) {
        states[i].Sym = uint8_t(i);
        states[i].Weight = 1;
        states[i].Child = 0;
    }
    TPPMState* s = &states[0];
    uint32_t p = rootOffset;
    OrderDrop = 1;
    TPPMContext* c = nullptr;
    for (int32_t i = 1;; ++i) {
        uint32_t co = Alloc.TakeContext();
        c = Ctx(co);
        s->Child = co;
        c->StateCount = 1;
        c->Shorter = p;
        if (i == ModelOrder) break;
        s = c->One();
        s->Sym = 0;
        s->Weight = 1;
        p = co;
    }
    PendingContext = c;
    c->StateCount = 0;
    ActiveContext = TopContext = Ctx(c->Shorter);

    for (int i = 0; i < 128; ++i)
        for (int k = 0; k < 16; ++k) OneStateProb[i][k] = uint16_t(16384 - OneStateInitTable[k] / (i + 2));
    for (int i = 0; i < 43; ++i)
        for (int k = 0; k < 8; ++k) SeeTable[i][k] = TPPMSeeContext{uint16_t((4 * i + 10) << 3), 3, 3};
    SeeDummy.Bits = 7;
    MaskClear();
}

void TPPMModel::MaskClear() {
    std::memset(SymbolMask, 0, sizeof SymbolMask);
    MaskStamp = 1;
}

}  // namespace mox::ppm
