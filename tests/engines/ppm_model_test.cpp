// The PPM model after a reset: the initial tree and every adaptive table.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engines/ppm/model.h"

namespace {

using mox::ppm::FixedTables;
using mox::ppm::TPPMContext;
using mox::ppm::TPPMModel;

TEST(PPMModel, TablesAfterReset) {
    TPPMModel m(5, 1);
    ASSERT_TRUE(m.MemoryOpen());
    m.Reset();
    const uint16_t row0[16] = {8594, 12385, 4897, 7047, 4099, 5470, 3608, 4402,
                               3504, 4770,  3303, 4056, 2949, 5555, 2587, 8872};
    const uint16_t row127[16] = {16264, 16322, 16206, 16240, 16194, 16215, 16186, 16199,
                                 16185, 16204, 16182, 16193, 16176, 16217, 16171, 16268};
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(m.OneStateProb[0][k], row0[k]) << k;
        EXPECT_EQ(m.OneStateProb[127][k], row127[k]) << k;
    }
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(FixedTables.OneStateColumn[i], i < 6 ? 2 * i : i < 50 ? 12 : 14) << i;
    }
    const uint8_t seeRow[] = {0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 8, 8, 9};
    for (int i = 0; i < int(sizeof seeRow); ++i) EXPECT_EQ(FixedTables.SeeRow[i], seeRow[i]) << i;
    EXPECT_EQ(FixedTables.SeeRow[43], 15);
    EXPECT_EQ(FixedTables.SeeRow[44], 16);
    EXPECT_EQ(FixedTables.SeeRow[255], 42);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(m.SeeTable[0][k].Estimate, 80);
        EXPECT_EQ(m.SeeTable[42][k].Estimate, 1424);
        EXPECT_EQ(m.SeeTable[42][k].Bits, 3);
        EXPECT_EQ(m.SeeTable[42][k].Left, 3);
    }
    EXPECT_EQ(m.SeeDummy.Bits, 7);
    EXPECT_EQ(m.MaskStamp, 1);
    for (uint8_t b : m.SymbolMask) ASSERT_EQ(b, 0);
}

// The chain under the root's state for byte 0: one-state contexts for byte 0 of weight 1
// up to order - 1, then the pending context at the model order.
void CheckChain(int32_t order) {
    SCOPED_TRACE(order);
    TPPMModel m(order, 1);
    ASSERT_TRUE(m.MemoryOpen());
    m.Reset();
    EXPECT_EQ(m.OrderDrop, 1);
    EXPECT_EQ(m.LastHit, 0);
    EXPECT_EQ(m.PendingContext->StateCount, 0);
    EXPECT_EQ(m.ActiveContext, m.TopContext);
    EXPECT_EQ(m.ActiveContext, m.Ctx(m.PendingContext->Shorter));
    int32_t depth = 0;
    const TPPMContext* c = m.PendingContext;
    while (c->Shorter != 0) {
        c = m.Ctx(c->Shorter);
        ++depth;
    }
    EXPECT_EQ(depth, order);  // the pending context is order `order`, the root order 0
    const TPPMContext* root = c;
    EXPECT_EQ(root->StateCount, 256);
    EXPECT_EQ(root->WeightSum, 257);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(m.StatesOf(root)[i].Sym, i);
        ASSERT_EQ(m.StatesOf(root)[i].Weight, 1);
    }
    // Walk down from the root along byte 0.
    uint32_t next = m.StatesOf(root)[0].Child;
    for (int32_t k = 1; k < order; ++k) {
        TPPMContext* ctx = m.Ctx(next);
        ASSERT_EQ(ctx->StateCount, 1) << k;
        EXPECT_EQ(ctx->One()->Sym, 0);
        EXPECT_EQ(ctx->One()->Weight, 1);
        next = ctx->One()->Child;
    }
    EXPECT_EQ(m.Ctx(next), m.PendingContext);
    // The root's 128-unit array from the low edge, order + 1 contexts from the top.
    EXPECT_EQ(m.Alloc.LowEdgeUnit(), 16384u + 128);
    EXPECT_EQ(m.Alloc.HighEdgeUnit(), m.Alloc.TotalUnits() - uint32_t(order) - 1);
}

TEST(PPMModel, InitialChain) {
    for (int32_t order : {2, 5, 13, 16}) CheckChain(order);
}

// Random bytes fill one MiB of model memory quickly: the model restarts, and coding goes
// on in the fresh model in step with the decoder.
TEST(PPMModel, RestartsWhenMemoryRunsOut) {
    std::mt19937 rng(5);
    std::vector<uint8_t> data(60000);
    for (auto& b : data) b = uint8_t(rng());
    mox::ppm::TPPMRangeEncoder rc(data.size() + 100, 0);
    TPPMModel encoder(16, 1);
    encoder.Reset();
    encoder.EncodeAll(rc, data.data(), data.size());
    rc.Flush();
    EXPECT_GE(encoder.Restarts, 2u);

    TPPMModel decoder(16, 1);
    decoder.Reset();
    mox::ppm::TPPMRangeDecoder rd(rc.Data(), rc.Size(), 0);
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(decoder.DecodeAll(rd, back.data(), back.size()), data.size());
    EXPECT_EQ(decoder.Restarts, encoder.Restarts);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(rd.Position(), rc.Size());
}

TEST(PPMModel, OrderOutsideTheModelGetsNoMemory) {
    EXPECT_FALSE(TPPMModel(1, 1).MemoryOpen());
    EXPECT_FALSE(TPPMModel(17, 1).MemoryOpen());
    EXPECT_FALSE(TPPMModel(2, 0).MemoryOpen());
}

}  // namespace
