// Symbol coding rules on crafted models: one-state probabilities, raising and reordering,
// halving with and without removal of states, and the secondary escape estimate.
#include <gtest/gtest.h>

#include <cstdint>

#include "engines/ppm/model.h"

namespace {

using mox::ppm::TPPMContext;
using mox::ppm::TPPMModel;
using mox::ppm::TPPMRangeEncoder;
using mox::ppm::TPPMSeeContext;
using mox::ppm::TPPMState;

class PPMCoding : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m.MemoryOpen());
        m.Reset();
    }
    TPPMContext* Root() {
        TPPMContext* c = m.ActiveContext;
        while (c->Shorter != 0) c = m.Ctx(c->Shorter);
        return c;
    }
    // Codes in the root as the longest context (orderDrop 0) or below it.
    void UseRoot(int32_t orderDrop) {
        m.ActiveContext = m.TopContext = Root();
        m.OrderDrop = orderDrop;
    }
    TPPMModel m{2, 1};
    TPPMRangeEncoder rc{64, 0};
};

TEST_F(PPMCoding, OneStateHitAndMiss) {
    // Order 2 starts in the one-state context for byte 0 over the 256-state root: the cell
    // is row weight - 1 = 0, column OneStateColumn[255] = 14 (LastHit 0).
    ASSERT_EQ(m.ActiveContext->StateCount, 1);
    m.OneStateProb[0][14] = 8594;
    ASSERT_TRUE(m.EncodeSymbol(rc, 0));
    EXPECT_EQ(m.OneStateProb[0][14], 8594 + 128 - 67);
    EXPECT_EQ(m.LastHit, 1);
    EXPECT_EQ(m.HitState, m.ActiveContext->One());
    EXPECT_EQ(m.HitState->Weight, 2);

    m.Reset();
    m.OneStateProb[0][14] = 16300;
    ASSERT_TRUE(m.EncodeSymbol(rc, 'x'));  // escapes, then found in the root
    EXPECT_EQ(m.OneStateProb[0][14], 16300 - 127);
    EXPECT_EQ(m.EscapeInit, 2u);
    EXPECT_EQ(m.LastHit, 0);
    EXPECT_EQ(m.OrderDrop, 2);
    EXPECT_EQ(m.HitState->Sym, 'x');
}

TEST_F(PPMCoding, RaiseSwapsAHeavierSecondState) {
    UseRoot(1);
    TPPMContext* root = Root();
    TPPMState* s = m.StatesOf(root);
    s[0].Weight = 10;
    s[1].Weight = 8;
    root->WeightSum = uint16_t(root->WeightSum + 9 + 7);
    ASSERT_TRUE(m.EncodeSymbol(rc, 1));
    EXPECT_EQ(s[0].Sym, 1);
    EXPECT_EQ(s[0].Weight, 12);
    EXPECT_EQ(s[1].Sym, 0);
    EXPECT_EQ(m.HitState, &s[0]);
    EXPECT_EQ(root->WeightSum, 257 + 16 + 4);
}

TEST_F(PPMCoding, HalvingBelowTheLongestContextKeepsEveryState) {
    UseRoot(1);
    TPPMContext* root = Root();
    TPPMState* s = m.StatesOf(root);
    s[0].Weight = 124;
    root->WeightSum = 124 + 255 + 1;
    ASSERT_TRUE(m.EncodeSymbol(rc, 0));
    // 124 + 4 passes the limit: a second 4, then (132 + 1) / 2; ones stay (1 + 1) / 2; the
    // escape share 1 stays 1.
    EXPECT_EQ(root->StateCount, 256);
    EXPECT_EQ(s[0].Weight, 66);
    EXPECT_EQ(s[255].Weight, 1);
    EXPECT_EQ(root->WeightSum, 66 + 255 + 1);
    EXPECT_EQ(m.HitState, &s[0]);
}

TEST_F(PPMCoding, HalvingInTheLongestContextDropsLightStates) {
    UseRoot(0);
    TPPMContext* root = Root();
    TPPMState* s = m.StatesOf(root);
    s[0].Weight = 124;
    s[1].Weight = 3;  // stays as 1
    root->WeightSum = 124 + 3 + 254 + 1;
    ASSERT_TRUE(m.EncodeSymbol(rc, 0));
    // Ones round down to 0 and leave; the escape share becomes (1 + 254 + 1) - 128.
    ASSERT_EQ(root->StateCount, 2);
    s = m.StatesOf(root);
    EXPECT_EQ(s[0].Weight, 66);
    EXPECT_EQ(s[1].Weight, 1);
    EXPECT_EQ(s[1].Sym, 1);
    EXPECT_EQ(root->WeightSum, 66 + 1 + 128);
    EXPECT_EQ(m.HitState, &s[0]);
}

TEST_F(PPMCoding, HalvingDownToOneStateMakesAOneStateContext) {
    UseRoot(0);
    TPPMContext* root = Root();
    TPPMState* s = m.StatesOf(root);
    s[0].Weight = 124;
    root->WeightSum = 124 + 255 + 1;
    ASSERT_TRUE(m.EncodeSymbol(rc, 0));
    // Escape share 256: the weight 66 is halved (rounding up) while the share halves
    // above 1: 33, 17, 9, 5, 3, 2, 1, 1.
    ASSERT_EQ(root->StateCount, 1);
    EXPECT_EQ(root->One()->Sym, 0);
    EXPECT_EQ(root->One()->Weight, 1);
    EXPECT_EQ(m.HitState, root->One());
}

// A context of three states ('a' 2, 'b' 3, 'c' 4; escape share 3) slid in between the
// order-1 one-state context for byte 0 and the root, so that a symbol other than 0 escapes
// the one-state context and is coded there with one state masked: diff 2, row SeeRow[1] 1;
// a = 2 < 256 - 3, b = 12 < 11 x 3, m = 1 > 2 is false: column 1 + 2 = 3.
class PPMSee : public PPMCoding {
protected:
    void SetUp() override {
        PPMCoding::SetUp();
        TPPMContext* one = m.ActiveContext;
        ASSERT_EQ(one->StateCount, 1);
        uint32_t xo = m.Alloc.TakeContext();
        x = m.Ctx(xo);
        x->StateCount = 3;
        x->States = m.Alloc.Take(2);
        x->Shorter = one->Shorter;
        TPPMState* s = m.StatesOf(x);
        s[0] = TPPMState{'a', 2, 0};
        s[1] = TPPMState{'b', 3, 0};
        s[2] = TPPMState{'c', 4, 0};
        x->WeightSum = 2 + 3 + 4 + 3;
        one->Shorter = xo;
        cell = &m.SeeTable[1][3];
    }
    TPPMContext* x = nullptr;
    TPPMSeeContext* cell = nullptr;
};

TEST_F(PPMSee, HitTakesTheMeanAndCountsDownToGrowth) {
    // Row 1 starts at (4 + 10) << 3 = 112 with Bits 3: the mean is 14 and leaves 98.
    ASSERT_EQ(cell->Estimate, 112);
    ASSERT_TRUE(m.EncodeSymbol(rc, 'b'));
    EXPECT_EQ(cell->Estimate, 98);
    EXPECT_EQ(cell->Bits, 3);
    EXPECT_EQ(cell->Left, 2);
    EXPECT_EQ(m.HitState->Sym, 'b');
    EXPECT_EQ(m.HitState->Weight, 7);
    EXPECT_EQ(x->WeightSum, 16);
    EXPECT_EQ(m.MaskStamp, 2);

    // The last hit before growth doubles the estimate and sets Left from the old Bits.
    SetUp();
    cell->Left = 1;
    ASSERT_TRUE(m.EncodeSymbol(rc, 'c'));
    EXPECT_EQ(cell->Estimate, 98 * 2);
    EXPECT_EQ(cell->Bits, 4);
    EXPECT_EQ(cell->Left, 3 << 3);

    // At Bits 7 a hit changes nothing.
    SetUp();
    *cell = TPPMSeeContext{1000, 7, 5};
    ASSERT_TRUE(m.EncodeSymbol(rc, 'a'));
    EXPECT_EQ(cell->Estimate, 1000 - 7);
    EXPECT_EQ(cell->Bits, 7);
    EXPECT_EQ(cell->Left, 5);
}

TEST_F(PPMSee, EscapeAddsTheTotalToTheEstimate) {
    // The mean keeps 10 bits: 65535 >> 3 = 8191 gives 1023 and leaves 57344; the escape
    // then adds S + e = 9 + 1023.
    *cell = TPPMSeeContext{65535, 3, 3};
    ASSERT_TRUE(m.EncodeSymbol(rc, 'z'));  // escapes x, found in the root
    EXPECT_EQ(cell->Estimate, 57344 + 9 + 1023);
    EXPECT_EQ(cell->Left, 3);
    EXPECT_EQ(m.MaskedCount, 3);
    EXPECT_EQ(m.HitState->Sym, 'z');

    // A mean whose low 10 bits are 0 counts as 1: 8192 >> 3 = 1024, leaving 7168.
    SetUp();
    *cell = TPPMSeeContext{8192, 3, 3};
    ASSERT_TRUE(m.EncodeSymbol(rc, 'z'));
    EXPECT_EQ(cell->Estimate, 7168 + 9 + 1);
}

}  // namespace
