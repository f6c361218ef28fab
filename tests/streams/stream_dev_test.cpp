// Development checks of the stream container: content against a plain byte vector through
// writes, reads, seeks and resizes, and after reopening.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "mox/streams.h"

using namespace mox;

namespace {

// Sizes the buffer from GetSize and reads from 0, so the position ends at the end of the content;
// ReadBuffer is skipped for empty content.
std::vector<uint8_t> ReadAll(TMOXStream& s) {
    std::vector<uint8_t> out(size_t(s.GetSize()));
    s.SetPosition(0);
    if (!out.empty()) s.ReadBuffer(out.data(), int32_t(out.size()));
    return out;
}

// Saves the four block-size globals and sets three of them to bs; the destructor puts all four
// back, so later tests see the values from before.
struct BlockSizes {
    int32_t saved[4];
    explicit BlockSizes(int32_t bs) {
        saved[0] = BlockSizeForFastest, saved[1] = BlockSizeForNormal, saved[2] = BlockSizeForMax,
        saved[3] = DefaultMaxBlockSize;
        BlockSizeForFastest = BlockSizeForNormal = BlockSizeForMax = bs;
    }
    ~BlockSizes() {
        BlockSizeForFastest = saved[0], BlockSizeForNormal = saved[1], BlockSizeForMax = saved[2];
        DefaultMaxBlockSize = saved[3];
    }
};

}  // namespace

class StreamModel : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(StreamModel, RandomOperationsMatchAPlainVector) {
    const auto level = TMOXCompressionLevel(std::get<0>(GetParam()));
    const UnicodeString pw = std::get<1>(GetParam()) ? u"pw" : u"";
    BlockSizes bsz(1000);
    TMemoryStream data;
    std::vector<uint8_t> model;
    int64_t pos = 0;
    // The seed follows the level, so each instance runs its own fixed sequence of operations.
    std::mt19937 rng(std::get<0>(GetParam()) * 7 + 1);
    auto s = std::make_unique<TMOXStream>(&data, true, pw, level, 13);
    for (int step = 0; step < 120; ++step) {
        const int op = rng() % 10;
        if (op < 5) {
            int32_t n = int32_t(rng() % 3000) + 1;
            std::vector<uint8_t> buf(static_cast<size_t>(n));
            const bool noisy = rng() % 2;
            for (auto& b : buf) b = noisy ? uint8_t(rng()) : uint8_t("abcab"[rng() % 5]);
            ASSERT_EQ(s->Write(buf.data(), n), n);
            // A write past the end leaves a zero-filled gap in the model. For example, with a
            // model of 3000 bytes, pos 5000 and n 10, the model grows to 5010 and bytes 3000 to
            // 4999 become zeros.
            if (size_t(pos + n) > model.size()) model.resize(size_t(pos + n), 0);
            std::memcpy(model.data() + pos, buf.data(), size_t(n));
            pos += n;
        } else if (op < 7) {
            // The target can lie up to 1999 bytes past the end, and Seek must return it unchanged.
            pos = int64_t(rng() % (model.size() + 2000));
            ASSERT_EQ(s->Seek(pos, soBeginning), pos);
        } else if (op < 9) {
            const int64_t n = int64_t(rng() % (model.size() + 3000));
            s->SetSize(n);
            // The model expects growth to move the position to the new end. A shrink below the
            // position clamps it: with pos 40, n 150 gives pos 150 and n 20 gives pos 20.
            if (n > int64_t(model.size())) pos = n;
            model.resize(size_t(n), 0);
            if (pos > n) pos = n;
            ASSERT_EQ(s->Seek(0, soCurrent), pos);
        } else {
            std::vector<uint8_t> buf(1500, 0xEE);
            const int32_t got = s->Read(buf.data(), 1500);
            // A read returns at most 1500 bytes, fewer near the end, and 0 at or past the end.
            const int64_t expect = pos < int64_t(model.size()) ? std::min<int64_t>(1500, model.size() - pos) : 0;
            ASSERT_EQ(got, expect);
            if (got > 0) ASSERT_EQ(0, std::memcmp(buf.data(), model.data() + pos, size_t(got)));
            pos += got;
        }
        ASSERT_EQ(s->GetSize(), int64_t(model.size()));
        // Every tenth step, the content is compared, the object is destroyed and the same data is
        // reopened with false and zlibFastest. The content is compared again and the position is
        // restored.
        if (step % 10 == 9) {
            const int64_t keep = pos;
            ASSERT_EQ(ReadAll(*s), model) << step;
            s.reset();
            s = std::make_unique<TMOXStream>(&data, false, pw, zlibFastest, 0);
            ASSERT_EQ(ReadAll(*s), model) << step;
            s->SetPosition(keep);
        }
    }
}

// Four levels, each with and without a password, make eight instances.
INSTANTIATE_TEST_SUITE_P(Levels, StreamModel,
                         ::testing::Combine(::testing::Values(1, 2, 3, 8), ::testing::Bool()));

// A 4-byte maximum block size over 6 bytes makes the save run in several pieces.
TEST(BaseStreamSave, PiecesNeverOutgrowTheWorkBufferWhenTheContentGrowsMeanwhile) {
    const int32_t saved = DefaultMaxBlockSize;
    DefaultMaxBlockSize = 4;
    TMemoryStream inner, out;
    inner.Write("abcdef", 6);
    TMOXBaseStream s(&inner);
    bool grown = false;
    // At the first positive report, the handler appends 100 bytes while keeping inner's position.
    s.SetOnProgress([&](TObject*, double pct) {
        if (pct > 0 && !grown) {
            grown = true;
            std::vector<uint8_t> more(100, 'x');
            const int64_t at = inner.GetPosition();
            inner.Seek(0, soEnd);
            inner.Write(more.data(), 100);
            inner.SetPosition(at);
        }
    });
    s.SaveToStream(out);
    DefaultMaxBlockSize = saved;
    EXPECT_GE(out.GetSize(), 6);
}

TEST(BaseStreamSave, AHandlerRaisingAtTheFirstReportStillGetsBothPositionsBack) {
    TMemoryStream inner, out;
    inner.Write("abcdefghij", 10);
    inner.SetPosition(4);
    out.Write("xyz", 3);
    TMOXBaseStream s(&inner);
    // The handler raises at its first report. Both inner (at 4) and out (at 3) must be back where
    // they were.
    s.SetOnProgress([](TObject*, double) { throw Exception("stop"); });
    EXPECT_THROW(s.SaveToStream(out), Exception);
    EXPECT_EQ(inner.GetPosition(), 4);
    EXPECT_EQ(out.GetPosition(), 3);
}
