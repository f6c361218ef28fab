// Behaviour of the stream container that the write path and the open path rest on: exact
// progress figures, the resize cases, moves of later blocks, the refusal of a cut chain, a
// password changed while open, and failures injected at every write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "containers/container_test_util.h"
#include "containers/records.h"
#include "mox/streams.h"

using namespace mox;
using moxtest::MessageOf;

namespace {

using Bytes = std::vector<uint8_t>;

// Fills n bytes from a Mersenne Twister seeded with seed, keeping the low 8 bits of each draw, so
// the same seed always gives the same bytes. The tests use it where a block must pack larger than
// the Text it replaces.
Bytes Noise(size_t n, uint32_t seed) {
    Bytes b(n);
    std::mt19937 r(seed);
    for (auto& x : b) x = uint8_t(r());
    return b;
}

// Each byte is one of the 20 characters of the phrase, picked by the draw modulo 20. For example,
// a draw of 24 gives index 4, 'q'. The small alphabet makes this content pack well, and a seed
// always reproduces it.
Bytes Text(size_t n, uint32_t seed) {
    Bytes b(n);
    std::mt19937 r(seed);
    for (auto& x : b) x = uint8_t("the quick brown fox "[r() % 20]);
    return b;
}

// Copies every raw byte the memory stream holds, up to GetSize, whatever its position, so tests
// can compare stored forms byte for byte.
Bytes StreamBytes(TMemoryStream& m) {
    const auto* p = static_cast<const uint8_t*>(m.Memory());
    return Bytes(p, p + m.GetSize());
}

// Decodes the whole content by reading from 0, then puts the position back, so a check does not
// move the stream a test goes on using. An empty stream skips the read. The int32_t cast limits
// this to contents under 2 GiB.
Bytes Content(TMOXStream& s) {
    Bytes out(size_t(s.GetSize()));
    const int64_t at = s.GetPosition();
    s.SetPosition(0);
    if (!out.empty()) s.ReadBuffer(out.data(), int32_t(out.size()));
    s.SetPosition(at);
    return out;
}

// A block record together with the raw offset it was loaded from, so tests can check where blocks
// lie as well as what their records say.
struct Record {
    int64_t pos;
    TMOXHeader r;
};

// Walks the block records in the raw bytes. The first lies right after the 128-byte stream header
// and the custom header, and each record's nextHeaderNo gives the next, for NumBlocks steps. With
// a 7-byte custom header, the first record is at 135. A header with NumBlocks of 0 gives an empty
// chain.
std::vector<Record> Chain(TMemoryStream& m) {
    const Bytes b = StreamBytes(m);
    const TMOXStreamHeader h = LoadStreamHeader(b.data());
    std::vector<Record> out;
    int64_t p = 128 + h.CustomHeaderSize;
    for (int32_t i = 0; i < h.NumBlocks; ++i) {
        const TMOXHeader r = LoadBlockRecord(b.data() + p);
        out.push_back({p, r});
        p = r.nextHeaderNo;
    }
    return out;
}

// Sets the three global block sizes to bs for one scope and restores them on destruction, so a
// test's small blocks do not reach later tests. Only streams created while the scope lives pick up
// bs.
class BlockSizeScope {
public:
    explicit BlockSizeScope(int32_t bs) : FSaved{BlockSizeForFastest, BlockSizeForNormal, BlockSizeForMax} {
        BlockSizeForFastest = BlockSizeForNormal = BlockSizeForMax = bs;
    }
    ~BlockSizeScope() {
        BlockSizeForFastest = FSaved[0];
        BlockSizeForNormal = FSaved[1];
        BlockSizeForMax = FSaved[2];
    }

private:
    int32_t FSaved[3];
};

// A memory stream whose n-th write (counting from 1) raises after storing half its bytes.
// A memory stream whose n-th write (counting from 1) raises after storing half its bytes,
// and that stores nothing past Limit (a full disk) when one is set.
class TFailingStream : public TMemoryStream {
public:
    // Counted against Writes, which starts each call by incrementing. A value of 0 therefore never
    // matches, and no failure is injected.
    int FailAt = 0;
    int Writes = 0;
    // The byte offset past which nothing is stored. -1 means no limit.
    int64_t Limit = -1;
    // An injected failure stores count/2 bytes and then raises, which gives a torn write; a 1-byte
    // write stores nothing. Under Limit, a write that would pass it stores only the room left and
    // returns that short count. With the position at 95, Limit 100 and count 10, it stores 5 and
    // returns 5. With no room it stores nothing and returns 0.
    int32_t Write(const void* buffer, int32_t count) override {
        if (++Writes == FailAt) {
            TMemoryStream::Write(buffer, count / 2);
            throw EWriteError("injected");
        }
        if (Limit >= 0 && GetPosition() + count > Limit) {
            const int64_t room = std::max<int64_t>(0, Limit - GetPosition());
            return room > 0 ? TMemoryStream::Write(buffer, int32_t(room)) : 0;
        }
        return TMemoryStream::Write(buffer, count);
    }
};

}  // namespace

// 4000 bytes in blocks of 1000 make four blocks. The 1500 bytes written at 1200 cover offsets 1200
// to 2699, so only blocks 1 and 2 are re-packed, and the handler must see exactly these six
// figures in order.
TEST(StreamWrite, ProgressOfAnInPlaceRewriteOfTwoBlocksOfFour) {
    BlockSizeScope bs(1000);
    TMemoryStream data;
    TMOXStream s(&data, true, u"", zlibNormal, 0);
    const Bytes noise = Noise(4000, 1);
    s.WriteBuffer(noise.data(), 4000);
    std::vector<double> got;
    s.SetOnProgress([&](TObject* sender, double p) {
        EXPECT_EQ(sender, &s);
        got.push_back(p);
    });
    const Bytes text = Text(1500, 2);  // packs smaller: no block grows
    s.SetPosition(1200);
    s.WriteBuffer(text.data(), 1500);
    ASSERT_EQ(got.size(), 6u);
    const double expect[] = {0, 0, 100.0 / 3, 200.0 / 3, 200.0 / 3, 100};
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], expect[i], 1e-9) << i;
}

// 3000 bytes make three blocks, and the 7-byte custom header puts block 0's record at 128 + 7 =
// 135. Noise replacing text in block 0 packs larger, so blocks 1 and 2 must move back to make
// room.
TEST(StreamWrite, GrowthOfBlockZeroMovesTheLaterBlocksBehindIt) {
    BlockSizeScope bs(1000);
    TMemoryStream data;
    TMOXStream s(&data, true, u"pw", zlibNormal, 7);
    Bytes model = Text(3000, 3);
    s.WriteBuffer(model.data(), 3000);
    const auto before = Chain(data);
    const Bytes noise = Noise(1000, 4);
    s.SetPosition(0);
    s.WriteBuffer(noise.data(), 1000);
    std::memcpy(model.data(), noise.data(), 1000);
    const auto after = Chain(data);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].pos, 135);
    EXPECT_GT(after[0].r.packedSize, before[0].r.packedSize);
    for (int i = 1; i < 3; ++i) {
        // A record takes 16 bytes, followed by packedSize stored bytes, so each block starts right
        // where the previous one ends.
        EXPECT_EQ(after[i].pos, after[i - 1].pos + 16 + after[i - 1].r.packedSize);
        // Moved as they were: the same stored form.
        EXPECT_EQ(after[i].r.packedSize, before[i].r.packedSize);
        EXPECT_EQ(after[i].r.Crc32, before[i].r.Crc32);
    }
    // The raw stream is cut right after the last block's stored bytes: nothing stale is left
    // behind a moved block.
    EXPECT_EQ(data.GetSize(), after[2].pos + 16 + after[2].r.packedSize);
    EXPECT_EQ(Content(s), model);
    // Reopening with a different level but the same password must decode the moved blocks, so the
    // moved stored forms are still valid.
    TMOXStream again(&data, false, u"pw", zlibFastest, 0);
    EXPECT_EQ(Content(again), model);
}

TEST(StreamWrite, MovedBytesEqualWhatRepackingGives) {
    // Growing block 1 of 5 written one way, and the same final content written block by
    // block from scratch, give the same data stream (engines are deterministic).
    BlockSizeScope bs(1000);
    Bytes content = Text(5000, 5);
    TMemoryStream a, b;
    {
        TMOXStream s(&a, true, u"", bzipFastest, 0);
        s.WriteBuffer(content.data(), 5000);
        const Bytes noise = Noise(1000, 6);
        // Offset 1000 is the start of block 1 of five, so the noise fills that block exactly.
        s.SetPosition(1000);
        s.WriteBuffer(noise.data(), 1000);
        std::memcpy(content.data() + 1000, noise.data(), 1000);
    }
    {
        TMOXStream s(&b, true, u"", bzipFastest, 0);
        s.WriteBuffer(content.data(), 5000);
    }
    EXPECT_EQ(StreamBytes(a), StreamBytes(b));
}

// The offsets lie inside block 0 (4), around the 300-byte boundary (299, 300, 301), and several
// blocks past the end (1000). Each is paired with pieces of 1, 50 and 700 bytes. A write past the
// end must store the same raw bytes as a SetSize to that offset followed by the write.
TEST(StreamWrite, AWritePastTheEndLeavesTheBytesOfAResizeThenAWrite) {
    BlockSizeScope bs(300);
    for (int64_t at : {4, 299, 300, 301, 1000}) {
        for (const Bytes& piece : {Bytes(1, 0), Noise(50, 14), Text(700, 15)}) {
            TMemoryStream a, b;
            {
                TMOXStream s(&a, true, u"", zlibNormal, 5);
                s.WriteBuffer("abc", 3);
                s.SetPosition(at);
                s.WriteBuffer(piece.data(), int32_t(piece.size()));
                EXPECT_EQ(s.GetPosition(), at + int64_t(piece.size()));
            }
            {
                TMOXStream s(&b, true, u"", zlibNormal, 5);
                s.WriteBuffer("abc", 3);
                s.SetSize(at);
                s.SetPosition(at);
                s.WriteBuffer(piece.data(), int32_t(piece.size()));
            }
            EXPECT_EQ(StreamBytes(a), StreamBytes(b)) << at << " " << piece.size();
        }
    }
}

// 1000 bytes make blocks of 300, 300, 300 and 100. Writing at 1700 first needs a zero gap from
// 1000 to 1700. When the second progress call raises, both the live object and a fresh open must
// show the old 1000 bytes, with no gap kept, and the position stays at 1700.
TEST(StreamWrite, AFailedWritePastTheEndTakesItsGapBack) {
    BlockSizeScope bs(300);
    TMemoryStream data;
    TMOXStream s(&data, true, u"", zlibNormal, 0);
    const Bytes base = Text(1000, 16);
    s.WriteBuffer(base.data(), 1000);
    int calls = 0;
    s.SetOnProgress([&](TObject*, double) {
        if (++calls == 2) throw Exception("stop");  // while re-packing, before storing
    });
    s.SetPosition(1700);
    EXPECT_THROW(s.Write("xyz", 3), Exception);
    s.SetOnProgress(nullptr);
    EXPECT_EQ(s.GetPosition(), 1700);
    EXPECT_EQ(Content(s), base);
    TMOXStream again(&data, false, u"", zlibNormal, 0);
    EXPECT_EQ(Content(again), base);
}

TEST(StreamSetSize, TheResizeCasesOfAThreeBlockContent) {
    TMemoryStream data;
    const Bytes content = Text(3145728, 7);
    TMOXStream s(&data, true, u"", zlibFastest, 0);
    // Created before the scope, so this stream shows the default block size for zlibFastest,
    // 524288.
    ASSERT_EQ(s.Header().BlockSize, 524288);
    BlockSizeScope bs(1048576);
    TMemoryStream d2;
    TMOXStream t(&d2, true, u"", zlibNormal, 0);
    // 3145728 bytes in blocks of 1048576 make exactly three blocks.
    t.WriteBuffer(content.data(), int32_t(content.size()));
    ASSERT_EQ(Chain(d2).size(), 3u);
    const int64_t length = d2.GetSize();
    const int32_t packed = t.PackedSize();
    // 2097152 is exactly two blocks, so the third is dropped and both the raw length and
    // PackedSize must shrink.
    t.SetSize(2097152);
    EXPECT_EQ(Chain(d2).size(), 2u);
    // Cut right behind the last block kept.
    EXPECT_EQ(d2.GetSize(), int64_t(Chain(d2)[1].r.nextHeaderNo));
    EXPECT_LT(d2.GetSize(), length);
    EXPECT_LT(t.PackedSize(), packed);
    const auto before = Chain(d2);
    // 1572864 keeps half of block 1, so that block is re-packed to a trueSize of 524288 at its old
    // position, and the stream ends right after it.
    t.SetSize(1572864);
    const auto after = Chain(d2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].pos, before[1].pos);
    EXPECT_EQ(after[1].r.trueSize, 524288u);
    EXPECT_EQ(d2.GetSize(), after[1].pos + 16 + after[1].r.packedSize);
    EXPECT_EQ(Content(t), Bytes(content.begin(), content.begin() + 1572864));
    // Shrinking to 0 leaves no blocks at all. Growing back to 10 then gives ten zero bytes in one
    // block at offset 128, since this stream has no custom header.
    t.SetSize(0);
    EXPECT_EQ(t.GetSize(), 0);
    EXPECT_TRUE(Chain(d2).empty());
    t.SetSize(10);
    EXPECT_EQ(t.GetPosition(), 10);
    EXPECT_EQ(Content(t), Bytes(10, 0));
    EXPECT_EQ(Chain(d2)[0].pos, 128);
}

TEST(StreamOpen, ACutChainIsRefusedWithNothingWritten) {
    BlockSizeScope bs(1000);
    const Bytes content = Text(3000, 8);
    TMemoryStream whole;
    { TMOXStream s(&whole, true, u"", zlibNormal, 0); s.WriteBuffer(content.data(), 3000); }
    const auto chain = Chain(whole);
    // Within 16 bytes after a record boundary, and inside the stored bytes of a block.
    for (const int64_t cut : {int64_t(chain[2].pos) + 10, int64_t(chain[2].pos) + 20}) {
        TMemoryStream data;
        data.CopyFrom(whole, 0);
        data.SetSize(cut);
        const Bytes kept = StreamBytes(data);
        EXPECT_EQ(MessageOf([&] { TMOXStream s(&data, false, u"", zlibNormal, 0); }),
                  "TMOXStream.LoadHeaders - container cut short: 2 of 3 blocks present.");
        // Opening a damaged container must not write to it, so the raw bytes stay as they were
        // cut.
        EXPECT_EQ(StreamBytes(data), kept);
    }
    // A partial last block with a count that claims one more, and bytes for less than its
    // record behind it.
    TMemoryStream d3;
    { TMOXStream s(&d3, true, u"", zlibNormal, 0); s.WriteBuffer(content.data(), 2500); }
    Bytes b = StreamBytes(d3);
    // 2500 bytes make three blocks. Byte 12 of the stream header holds the block count and is
    // raised from 3 to 4. The 10 zero bytes appended are fewer than a 16-byte record, and this
    // case is refused as a damaged chain rather than a short one.
    StoreLE32(b.data() + 12, 4);
    b.resize(b.size() + 10, 0);
    d3.Clear();
    d3.WriteBuffer(b.data(), int32_t(b.size()));
    EXPECT_EQ(MessageOf([&] { TMOXStream s(&d3, false, u"", zlibNormal, 0); }),
              "TMOXStream.LoadHeaders - damaged block chain.");
    EXPECT_EQ(StreamBytes(d3), b);
}

TEST(StreamPassword, AChangedPasswordIsCheckedBeforeAnyBlockIsCoded) {
    BlockSizeScope bs(1000);
    TMemoryStream data;
    const Bytes content = Text(2500, 9);
    TMOXStream s(&data, true, u"right", ppmFastest, 0);
    s.WriteBuffer(content.data(), 2500);
    const Bytes kept = StreamBytes(data);
    // The new password is only stored here. The read after it must fail at LoadHeaders before any
    // block is decoded, and writes with a wrong or empty password must fail too, leaving the raw
    // bytes unchanged.
    s.SetPassword(u"wrong");
    s.SetPosition(0);
    uint8_t buf[10];
    try {
        s.Read(buf, 10);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "TMOXStream.LoadHeaders - invalid password.");
    }
    EXPECT_THROW(s.Write("abc", 3), Exception);
    s.SetPassword(u"");
    EXPECT_THROW(s.Write("abc", 3), Exception);
    EXPECT_EQ(StreamBytes(data), kept);
    s.SetPassword(u"right");
    EXPECT_EQ(Content(s), content);
}

TEST(StreamFaults, EveryFailedWriteLeavesTheOldOrTheNewContentOrTheUntouchedBlocks) {
    BlockSizeScope bs(1000);
    const Bytes base = Text(5000, 10);
    const Bytes patch = Noise(1500, 11);
    // Each round injects a failure at the failAt-th write call of the patch. Writes is reset after
    // the setup so that only the patch's calls count. The first round in which the patch finishes
    // unharmed proves the new content and ends the loop.
    for (int failAt = 1;; ++failAt) {
        TFailingStream data;
        auto s = std::make_unique<TMOXStream>(&data, true, u"pw", zlibNormal, 0);
        s->WriteBuffer(base.data(), 5000);
        Bytes after = base;
        // The patch covers offsets 500 to 1999, which is blocks 0 and 1 of five.
        std::memcpy(after.data() + 500, patch.data(), 1500);
        data.Writes = 0;
        data.FailAt = failAt;
        s->SetPosition(500);
        bool failed = false;
        try {
            s->WriteBuffer(patch.data(), 1500);
        } catch (const EWriteError&) {
            failed = true;
        }
        data.FailAt = 0;
        if (!failed) {
            EXPECT_EQ(Content(*s), after);
            break;
        }
        // The object still works: it reads what is stored, or refuses a damaged chain.
        try {
            // Or, once several stored blocks were being changed, the blocks in front of the
            // first of them: data lost, nothing mixed.
            const Bytes now = Content(*s);
            // The first block changed is block 0, so no block lies in front of it and the accepted
            // prefix is empty.
            const Bytes prefix(base.begin(), base.begin() + 0);
            EXPECT_TRUE(now == base || now == after || now == prefix) << failAt;
        } catch (const Exception& e) {
            SUCCEED() << e.what();
        }
        // Stops the loop if the patch takes more than 99 write calls.
        ASSERT_LT(failAt, 100);
    }
}

TEST(StreamFaults, ATornStoreReopensAsTheOldOrNewContentOrTheBlocksInFrontOfIt) {
    // Every write call of each operation fails in turn (half of its bytes stored); a fresh
    // open of what is stored holds the content before or after, or refuses the container as
    // interrupted, and a salvage then gives back the blocks in front of the first one the
    // operation changed.
    BlockSizeScope bs(300);
    const Bytes base = Text(1100, 20);  // blocks of 300, 300, 300, 200
    struct Case {
        const char* name;
        int64_t at;
        Bytes data;
    };
    const Case cases[] = {{"two blocks in place", 350, Text(400, 21)},
                          {"block 0 grows, the rest moves", 10, Noise(250, 22)},
                          {"block 1 grows, the rest moves", 310, Noise(100, 23)},
                          {"the partial last block and appends", 1000, Noise(700, 24)},
                          {"appends only, past a gap", 1500, Text(400, 25)}};
    for (const Case& c : cases) {
        Bytes after = base;
        // A write past the end leaves zeros between the old end and its offset, so the expected
        // content is padded first.
        if (after.size() < size_t(c.at) + c.data.size()) after.resize(size_t(c.at) + c.data.size(), 0);
        std::memcpy(after.data() + c.at, c.data.data(), c.data.size());
        for (int failAt = 1;; ++failAt) {
            ASSERT_LT(failAt, 200) << c.name;
            TFailingStream data;
            {
                TMOXStream s(&data, true, u"", zlibNormal, 0);
                s.WriteBuffer(base.data(), int32_t(base.size()));
                data.Writes = 0;
                data.FailAt = failAt;
                s.SetPosition(c.at);
                try {
                    s.WriteBuffer(c.data.data(), int32_t(c.data.size()));
                } catch (const EWriteError&) {
                }
            }
            // The injected EWriteError is caught inside the block, so whether it fired is read
            // from the write count once the stream is gone.
            const bool failed = data.Writes >= failAt;
            data.FailAt = 0;
            if (!failed) {
                TMOXStream again(&data, false, u"", zlibNormal, 0);
                EXPECT_EQ(Content(again), after) << c.name;
                break;
            }
            // The blocks wholly before the first one the write changes. A write at 350 keeps 300
            // bytes, and one at 10 keeps none. An append at 1500 is capped at the content's 1100
            // bytes, giving 1100 / 300 * 300 = 900, which is blocks 0 to 2.
            const int64_t front = std::min<int64_t>(c.at, int64_t(base.size())) / 300 * 300;
            const Bytes prefix(base.begin(), base.begin() + front);
            Bytes now;
            const std::string refusal = MessageOf([&] {
                TMOXStream again(&data, false, u"", zlibNormal, 0);
                now = Content(again);
            });
            if (!refusal.empty()) {
                EXPECT_EQ(refusal, "TMOXStream.LoadHeaders - container was interrupted while being written.");
                TMemoryStream salvaged;
                // The salvage run is expected to return false, yet its output must still begin
                // with the blocks in front of the change.
                EXPECT_FALSE(MOXDecompressStream(&data, &salvaged, u"", true));
                const Bytes got = StreamBytes(salvaged);
                EXPECT_TRUE(got.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), got.begin()))
                    << c.name << ", write call " << failAt;
                continue;
            }
            // Past the end, the gap is stored first as a resize would store it; a write that
            // then fails while storing leaves the content with its gap.
            Bytes gapped = base;
            if (gapped.size() < size_t(c.at)) gapped.resize(size_t(c.at), 0);
            EXPECT_TRUE(now == base || now == after || now == gapped)
                << c.name << ", write call " << failAt << ": " << now.size() << " bytes";
        }
    }
}

TEST(StreamFaults, AFullDiskWhileAppendingKeepsTheOldContent) {
    BlockSizeScope bs(500);
    const Bytes base = Text(1200, 26);
    const Bytes noise = Noise(600, 27);
    for (int op = 0; op < 3; ++op) {
        // Limit is the stored size plus room, so with a room of 0 any growth is cut short at once.
        // FailAt stays 0 here, so any EWriteError comes from the library on a short write.
        for (int64_t room : {0, 30, 200}) {
            TFailingStream data;
            TMOXStream s(&data, true, u"", zlibNormal, 0);
            s.WriteBuffer(base.data(), 1200);
            data.Limit = data.GetSize() + room;
            Bytes after = base;
            bool failed = false;
            try {
                if (op == 0) {  // append
                    s.Seek(0, soEnd);
                    s.WriteBuffer(noise.data(), 600);
                    after.insert(after.end(), noise.begin(), noise.end());
                } else if (op == 1) {  // the last block packs larger
                    // Rewrites the last 100 bytes with noise, so the partial last block packs
                    // larger and needs more room at the end.
                    s.Seek(-100, soEnd);
                    s.WriteBuffer(noise.data(), 100);
                    std::copy(noise.begin(), noise.begin() + 100, after.end() - 100);
                } else {  // growth
                    s.SetSize(2100);
                    after.resize(2100, 0);
                }
            } catch (const EWriteError&) {
                failed = true;
            }
            // With no room at all, each of the three operations must fail. With some room they may
            // either finish or fail.
            EXPECT_TRUE(failed || room > 0) << op;
            const Bytes& expect = failed ? base : after;
            EXPECT_EQ(Content(s), expect) << op << " " << room;
            TMOXStream again(&data, false, u"", zlibNormal, 0);
            EXPECT_EQ(Content(again), expect) << op << " " << room;
        }
    }
}

TEST(StreamFaults, AHandlerThatRaisesBeforeStoringChangesNothing) {
    BlockSizeScope bs(1000);
    TMemoryStream data;
    TMOXStream s(&data, true, u"", zlibNormal, 0);
    const Bytes base = Text(3000, 12);
    s.WriteBuffer(base.data(), 3000);
    const Bytes kept = StreamBytes(data);
    int calls = 0;
    s.SetOnProgress([&](TObject*, double) {
        // The third call comes before anything is stored, so the raw bytes, the position and the
        // content must all stay as they were.
        if (++calls == 3) throw Exception("stop");
    });
    s.SetPosition(100);
    const Bytes noise = Noise(2000, 13);
    EXPECT_THROW(s.Write(noise.data(), 2000), Exception);
    EXPECT_EQ(StreamBytes(data), kept);
    EXPECT_EQ(s.GetPosition(), 100);
    s.SetOnProgress(nullptr);
    EXPECT_EQ(Content(s), base);
    // Raising while blocks are stored: the write completes, then the exception comes.
    for (int at = 5; at <= 8; ++at) {  // 1: start, 2-4: re-packing, 5-7: storing, 8: the end
        calls = 0;
        s.SetOnProgress([&](TObject*, double) {
            if (++calls == at) throw Exception("late");
        });
        s.SetPosition(100);
        EXPECT_THROW(s.Write(noise.data(), 2000), Exception) << at;
        s.SetOnProgress(nullptr);
        // The 2000 bytes at 100 cover offsets 100 to 2099, which is all three blocks.
        Bytes after = base;
        std::memcpy(after.data() + 100, noise.data(), 2000);
        EXPECT_EQ(Content(s), after) << at;
        TMOXStream again(&data, false, u"", zlibNormal, 0);
        EXPECT_EQ(Content(again), after) << at;
        // Writes the old bytes back so that each round starts from the base content.
        s.SetPosition(100);
        s.WriteBuffer(base.data() + 100, 2000);
    }
}

TEST(StreamLimits, WritesAndSeeksPastTwoGibibytesAreRefusedWithNothingChanged) {
    TMemoryStream data;
    TMOXStream s(&data, true, u"", zlibNormal, 0);
    s.WriteBuffer("hello", 5);
    const Bytes kept = StreamBytes(data);
    // The position may reach INT32_MAX - 2, but a 4-byte write would end past INT32_MAX. It is
    // refused with the stored bytes and the position unchanged.
    s.Seek(INT32_MAX - 2, soBeginning);
    EXPECT_THROW(s.Write("abcd", 4), Exception);
    EXPECT_EQ(StreamBytes(data), kept);
    EXPECT_EQ(s.GetPosition(), INT32_MAX - 2);
    EXPECT_THROW(s.Seek(10, soCurrent), ERangeError);
    EXPECT_THROW(s.Seek(int64_t(INT32_MAX) + 1, soBeginning), ERangeError);
    // Expected results: a negative offset from the beginning gives 0, 10 past the end of the 5
    // bytes gives 15, and origin 3, none of the three named ones, leaves the position at 15.
    EXPECT_EQ(s.Seek(-5, soBeginning), 0);
    EXPECT_EQ(s.Seek(10, soEnd), 15);
    EXPECT_EQ(s.Seek(7, TSeekOrigin(3)), 15);
    try {
        s.SetSize(int64_t(INT32_MAX) + 1);
        FAIL();
    } catch (const Exception& e) {
        // extSize is the growth from the current 5 bytes: 2147483648 - 5 = 2147483643.
        EXPECT_STREQ(e.what(), "TMOXStream.SetSize - error extending file. NewSize = 2147483648, extSize = 2147483643");
    }
    EXPECT_THROW(s.SetSize(-1), ERangeError);
    EXPECT_EQ(StreamBytes(data), kept);
}
