// Symbol coding rules on crafted models: one-state probabilities, raising and reordering,
// and halving with and without removal of states.
#include <gtest/gtest.h>

#include <cstdint>

#include "engines/ppm/model.h"

namespace {

using mox::ppm::TPPMContext;
using mox::ppm::TPPMModel;
using mox::ppm::TPPMRangeEncoder;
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

}  // namespace
