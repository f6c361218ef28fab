// Second-look tests of the stream classes. The stored bytes are checked against a plain model
// of the container written from the format's rules alone: real zlib packs each block, a
// plain CRC loop checks it, and the model places records and blocks as the writer must. No
// expected value here was taken from the library's own output.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mox/containers.h"
#include "mox/rtl.h"
#include "mox/streams.h"
#include "streams/fault_stream.h"
#include "streams/replace_judge.h"
#include "streams/wrapper_test_util.h"

namespace {

using mox::TMemoryStream;
using mox::TMOXStream;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------
// Independent pieces: CRC with start 0 and no inversion, zlib at the container's level.

uint32_t PlainCrc(const uint8_t* p, size_t n) {
    // zlib inverts on entry and exit; starting from all ones and inverting the result gives
    // the bare remainder the containers store.
    return ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, p, static_cast<uInt>(n)));
}

Bytes Deflate(const uint8_t* p, size_t n, int level) {
    uLongf size = compressBound(static_cast<uLong>(n));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, p, static_cast<uLong>(n), level), Z_OK);
    out.resize(size);
    return out;
}

Bytes Inflate(const uint8_t* p, size_t n, size_t expected) {
    Bytes out(expected);
    uLongf size = static_cast<uLongf>(expected);
    EXPECT_EQ(uncompress(out.data(), &size, p, static_cast<uLong>(n)), Z_OK);
    EXPECT_EQ(size, expected);
    return out;
}

uint32_t Get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes StreamBytes(TMemoryStream& m) {
    const auto* p = static_cast<const uint8_t*>(m.Memory());
    return Bytes(p, p + m.GetSize());
}

// The data stream of a new zlibNormal container after one write of content.
Bytes NewContainerBytes(const Bytes& content) {
    TMemoryStream m;
    TMOXStream w(&m, true, u"", mox::zlibNormal, 0);
    w.Write(content.data(), static_cast<int32_t>(content.size()));
    return StreamBytes(m);
}

// Restores a block-size variable when the test ends.
struct BlockSizeGuard {
    int32_t& var;
    int32_t saved;
    BlockSizeGuard(int32_t& v, int32_t value) : var(v), saved(v) { var = value; }
    ~BlockSizeGuard() { var = saved; }
};

Bytes Pattern(size_t n, int kind, uint32_t seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    static const char* const words[] = {"block ", "chain ", "record ", "zero ", "the ", "of "};
    size_t i = 0;
    while (i < n) {
        if (kind == 0) {
            b[i++] = 0;
        } else if (kind == 1) {
            for (const char* w = words[rng() % 6]; *w && i < n; ++w) b[i++] = static_cast<uint8_t>(*w);
        } else {
            b[i++] = static_cast<uint8_t>(rng());
        }
    }
    return b;
}

// ---------------------------------------------------------------------------------------
// The plain model: one zlibNormal container without password, kept as the bytes of its data
// stream, changed exactly as the format's writer steps say (every later block re-packed and
// placed behind its predecessor once one grows; in-place rewrites otherwise; the header last).

struct Rec {
    uint32_t packed = 0, trueSize = 0, crc = 0, next = 0;
};

struct Model {
    Bytes ds;
    int64_t BS = 0, CHS = 0;
    std::vector<Rec> recs;
    std::vector<int64_t> pos;
    Bytes content;  // the uncompressed content, for reads
    int64_t cur = 0;
    std::vector<double> progress;
    bool quiet = false;

    Model(int32_t bs, int32_t chs) : BS(bs), CHS(chs) {
        ds.assign(128, 0);
        std::memcpy(ds.data(), "QTZB", 4);
        Put32(ds, 4, static_cast<uint32_t>(bs));
        const uint8_t version[4] = {0x8F, 0xC2, 0xBD, 0x40};
        std::memcpy(ds.data() + 16, version, 4);
        ds[20] = mox::zlibNormal;
        Put32(ds, 23, static_cast<uint32_t>(chs));
    }

    int64_t Size() const { return static_cast<int64_t>(content.size()); }
    void Report(double x) {
        if (!quiet) progress.push_back(x);
    }
    void Store(int64_t at, const uint8_t* p, size_t n) {
        if (static_cast<size_t>(at) > ds.size()) ds.resize(static_cast<size_t>(at), 0);
        if (static_cast<size_t>(at) + n > ds.size()) ds.resize(static_cast<size_t>(at) + n);
        std::memcpy(ds.data() + at, p, n);
    }
    void StoreRec(int64_t at, const Rec& r) {
        Bytes b(16);
        Put32(b, 0, r.packed);
        Put32(b, 4, r.trueSize);
        Put32(b, 8, r.crc);
        Put32(b, 12, r.next);
        Store(at, b.data(), 16);
    }
    Bytes Load(size_t k) const {
        return Inflate(ds.data() + pos[k] + 16, recs[k].packed, recs[k].trueSize);
    }
    void SaveHeader() { Put32(ds, 12, static_cast<uint32_t>(recs.size())); }

    int32_t Write(const Bytes& buf) {
        Report(0);
        const int64_t count = static_cast<int64_t>(buf.size());
        if (count <= 0) return 0;
        if (cur > Size()) {
            const int64_t p = cur;
            SetSize(p);
            cur = p;
        }
        const int64_t S = cur, L = S + count - 1, F = S / BS, G = L / BS;
        const int64_t K = static_cast<int64_t>(recs.size()) - 1;
        bool M = false;
        if (G > K) {
            M = true;
            recs.resize(static_cast<size_t>(G + 1));
            pos.resize(static_cast<size_t>(G + 1));
        }
        if (Size() <= 0) pos[0] = 128 + CHS;
        const int64_t n = static_cast<int64_t>(recs.size());
        double prog = 0;
        const double step = 100.0 / static_cast<double>(n - F);
        if (static_cast<size_t>(S + count) > content.size()) content.resize(static_cast<size_t>(S + count), 0);
        std::memcpy(content.data() + S, buf.data(), buf.size());
        const int64_t T = Size();
        int64_t p = S;
        cur = S + count;
        std::vector<Bytes> forms;
        int64_t i = F;
        while (i <= n - 1 && (M || i <= G)) {
            Report(prog);
            Bytes W(static_cast<size_t>(BS), 0);
            if (i <= K) {
                const Bytes blk = Load(static_cast<size_t>(i));
                std::copy(blk.begin(), blk.end(), W.begin());
            }
            if (i <= G) {
                const int64_t off = p % BS;
                const int64_t len = i == G ? L % BS - off + 1 : BS - off;
                std::memcpy(W.data() + off, buf.data() + (p - S), static_cast<size_t>(len));
            }
            Rec& r = recs[static_cast<size_t>(i)];
            const int64_t old = r.packed;
            const bool last = i == n - 1;
            r.trueSize = static_cast<uint32_t>(last && T % BS > 0 ? T % BS : BS);
            forms.push_back(Deflate(W.data(), r.trueSize, 5));
            r.packed = static_cast<uint32_t>(forms.back().size());
            r.crc = PlainCrc(W.data(), r.trueSize);
            const int64_t before = i == 0 ? 128 + CHS : recs[static_cast<size_t>(i - 1)].next;
            if (last) r.next = static_cast<uint32_t>(before + 16 + r.packed);
            if (old < r.packed) M = true;
            if (M && !last) r.next = static_cast<uint32_t>((i == 0 ? pos[0] : before) + 16 + r.packed);
            ++i;
            p = i * BS;
            prog += step;
        }
        const int64_t E = i - 1;
        if (M)
            for (int64_t k = 1; k < n; ++k) pos[static_cast<size_t>(k)] = recs[static_cast<size_t>(k - 1)].next;
        for (int64_t j = F; j <= E; ++j) {
            Report(prog);
            StoreRec(pos[static_cast<size_t>(j)], recs[static_cast<size_t>(j)]);
            const Bytes& f = forms[static_cast<size_t>(j - F)];
            Store(pos[static_cast<size_t>(j)] + 16, f.data(), f.size());
        }
        // A write that stores the last block ends the data stream right behind it.
        if (E == n - 1) {
            const size_t end = static_cast<size_t>(pos[static_cast<size_t>(E)] + 16 + recs[static_cast<size_t>(E)].packed);
            if (ds.size() > end) ds.resize(end);
        }
        SaveHeader();
        Report(100);
        return static_cast<int32_t>(count);
    }

    void SetSize(int64_t newSize) {
        if (newSize == Size()) return;
        if (newSize > Size()) {
            cur = Size();
            const bool was = quiet;
            quiet = true;
            Write(Bytes(static_cast<size_t>(newSize - Size()), 0));
            quiet = was;
            return;
        }
        const int64_t k = newSize / BS, r = newSize % BS;
        const int64_t count = r > 0 ? k + 1 : k;
        Rec rk;
        Bytes form;
        if (r > 0) {
            const Bytes blk = Load(static_cast<size_t>(k));
            form = Deflate(blk.data(), static_cast<size_t>(r), 5);
            rk = {static_cast<uint32_t>(form.size()), static_cast<uint32_t>(r),
                  PlainCrc(blk.data(), static_cast<size_t>(r)), 0};
        }
        recs.resize(static_cast<size_t>(count));
        pos.resize(static_cast<size_t>(count));
        SaveHeader();
        if (r > 0) {
            const int64_t at = pos[static_cast<size_t>(k)];
            ds.resize(static_cast<size_t>(at));
            rk.next = static_cast<uint32_t>(at + 16 + rk.packed);
            recs[static_cast<size_t>(k)] = rk;
            StoreRec(at, rk);
            Store(at + 16, form.data(), form.size());
        } else {
            // Cut right behind the last block kept, or behind the header and the gap.
            const size_t end = count > 0 ? recs.back().next : size_t(128 + CHS);
            if (ds.size() > end) ds.resize(end);
        }
        content.resize(static_cast<size_t>(newSize));
        if (cur > Size()) cur = Size();
    }

    // Progress of a read of count bytes; the delivered bytes come from content.
    int32_t Read(int32_t count, Bytes& out, int64_t& currentHeader) {
        Report(0);
        out.clear();
        if (cur > Size()) return 0;
        if (cur < Size()) currentHeader = cur / BS;
        const double N = static_cast<double>(static_cast<int64_t>(recs.size()) - currentHeader);
        double prog = 0;
        int32_t result = 0;
        while (cur < Size() && result < count) {
            Report(prog);
            const int64_t off = cur % BS;
            const int64_t n = std::min({BS - off, static_cast<int64_t>(count - result), Size() - cur});
            out.insert(out.end(), content.begin() + cur, content.begin() + cur + n);
            result += static_cast<int32_t>(n);
            if (result < count) ++currentHeader;
            cur += n;
            prog += 100 / N;
        }
        Report(100);
        return result;
    }
};

void ExpectProgress(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << what << " report " << i;
}

struct Recorder {
    std::vector<double> values;
    mox::TMOXProgressEvent Event() {
        return [this](mox::TObject*, double p) { values.push_back(p); };
    }
};

// ---------------------------------------------------------------------------------------

class ReviewModel : public ::testing::Test {
protected:
    static constexpr int32_t kBS = 300;
    BlockSizeGuard guard{mox::BlockSizeForNormal, kBS};
};

// Seven blocks written in one go, then block 4 made to grow (later blocks move forward), then
// block 4 written small again (a hole of left-overs after it), then block 1 made to grow by
// less than that hole: blocks 2 to 4 move forward while 5 and 6 move backward. The stored
// bytes must be the model's in every step, whatever order the blocks are moved in.
TEST_F(ReviewModel, MovesInBothDirectionsGiveTheRepackedBytes) {
    TMemoryStream data;
    TMOXStream s(&data, true, u"", mox::zlibNormal, 0);
    Model m(kBS, 0);
    ASSERT_EQ(StreamBytes(data), m.ds);

    const Bytes text = Pattern(7 * kBS - 50, 1, 11);
    ASSERT_EQ(s.Write(text.data(), static_cast<int32_t>(text.size())), static_cast<int32_t>(text.size()));
    m.Write(text);
    ASSERT_EQ(StreamBytes(data), m.ds) << "seven blocks in one write";

    const Bytes noise = Pattern(kBS, 2, 12);
    s.Seek(4 * kBS, mox::soBeginning);
    m.cur = 4 * kBS;
    s.Write(noise.data(), kBS);
    m.Write(noise);
    ASSERT_EQ(StreamBytes(data), m.ds) << "block 4 grown";

    const Bytes small = Pattern(kBS, 0, 0);
    s.Seek(4 * kBS, mox::soBeginning);
    m.cur = 4 * kBS;
    s.Write(small.data(), kBS);
    m.Write(small);
    ASSERT_EQ(StreamBytes(data), m.ds) << "block 4 shrunk in place";
    const int64_t hole = int64_t(m.recs[4].next) - (m.pos[4] + 16 + m.recs[4].packed);
    ASSERT_GT(hole, 100);

    // Block 1: half text, half noise, so it grows by less than the hole.
    Bytes mixed = Pattern(kBS, 1, 13);
    const Bytes part = Pattern(60, 2, 14);
    std::copy(part.begin(), part.end(), mixed.begin());
    const std::vector<int64_t> before = m.pos;
    s.Seek(kBS, mox::soBeginning);
    m.cur = kBS;
    Recorder rec;
    s.SetOnProgress(rec.Event());
    s.Write(mixed.data(), kBS);
    m.progress.clear();
    m.Write(mixed);
    ASSERT_GT(m.pos[2], before[2]) << "test set-up: block 2 must move forward";
    ASSERT_LT(m.pos[6], before[6]) << "test set-up: block 6 must move backward";
    EXPECT_EQ(StreamBytes(data), m.ds) << "mixed moves";
    // Step 100/6 from block 1; six blocks processed, six stored.
    ExpectProgress(rec.values, m.progress, "mixed moves");
    ExpectProgress(rec.values, {0, 0, 100.0 / 6, 200.0 / 6, 300.0 / 6, 400.0 / 6, 500.0 / 6,
                                100, 100, 100, 100, 100, 100, 100},
                   "mixed moves by hand");

    // A fresh object reads the same content.
    TMOXStream again(&data, false, u"", mox::zlibFastest, 0);
    Bytes back(m.content.size());
    ASSERT_EQ(again.Read(back.data(), static_cast<int32_t>(back.size())), static_cast<int32_t>(back.size()));
    EXPECT_EQ(back, m.content);
}

// The worked progress example: blocks 1 and 2 of four rewritten with what they held.
TEST_F(ReviewModel, InPlaceRewriteReportsTheWorkedFigures) {
    TMemoryStream data;
    TMOXStream s(&data, true, u"", mox::zlibNormal, 0);
    const Bytes text = Pattern(4 * kBS, 1, 21);
    s.Write(text.data(), static_cast<int32_t>(text.size()));
    const Bytes stored = StreamBytes(data);
    Recorder rec;
    s.SetOnProgress(rec.Event());
    s.Seek(kBS + 10, mox::soBeginning);
    s.Write(text.data() + kBS + 10, kBS + 20);
    ExpectProgress(rec.values, {0, 0, 100.0 / 3, 200.0 / 3, 200.0 / 3, 100}, "in place");
    EXPECT_EQ(StreamBytes(data), stored);
}

// Random writes, seeks, resizes and reads against the model, byte for byte in the data stream
// and report for report, with reopening now and then.
TEST_F(ReviewModel, RandomOperationsMatchTheModelByteForByte) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const int32_t chs = seed % 2 ? 0 : 40;
        TMemoryStream data;
        auto s = std::make_unique<TMOXStream>(&data, true, u"", mox::zlibNormal, chs);
        Model m(kBS, chs);
        std::mt19937 rng(seed);
        int64_t currentHeader = 0;
        for (int op = 0; op < 45; ++op) {
            SCOPED_TRACE("op " + std::to_string(op));
            Recorder rec;
            s->SetOnProgress(rec.Event());
            m.progress.clear();
            const uint32_t what = rng() % 10;
            std::string name;
            if (what < 5) {
                const int64_t at = rng() % (m.Size() + 2 * kBS + 1);
                const size_t len = 1 + rng() % (3 * kBS);
                const Bytes b = Pattern(len, static_cast<int>(rng() % 3), rng());
                name = "write " + std::to_string(len) + " at " + std::to_string(at);
                ASSERT_EQ(s->Seek(at, mox::soBeginning), at);
                m.cur = at;
                ASSERT_EQ(s->Write(b.data(), static_cast<int32_t>(len)), static_cast<int32_t>(len)) << name;
                m.Write(b);
            } else if (what < 8) {
                int64_t size;
                const uint32_t kind = rng() % 3;
                if (kind == 0)
                    size = (rng() % (m.Size() / kBS + 1)) * kBS;  // to a block boundary
                else if (kind == 1)
                    size = rng() % (m.Size() + 1);  // inside a block
                else
                    size = m.Size() + rng() % (2 * kBS);  // growth
                name = "size " + std::to_string(size);
                const int64_t keep = rng() % (m.Size() + kBS);
                s->Seek(keep, mox::soBeginning);
                m.cur = keep;
                s->SetSize(size);
                m.SetSize(size);
                EXPECT_EQ(s->GetSize(), m.Size()) << name;
            } else {
                const int64_t at = rng() % (m.Size() + 10);
                const int32_t len = 1 + static_cast<int32_t>(rng() % (2 * kBS));
                name = "read " + std::to_string(len) + " at " + std::to_string(at);
                s->Seek(at, mox::soBeginning);
                m.cur = at;
                Bytes got(static_cast<size_t>(len)), want;
                const int32_t n = s->Read(got.data(), len);
                ASSERT_EQ(n, m.Read(len, want, currentHeader)) << name;
                got.resize(static_cast<size_t>(n));
                EXPECT_EQ(got, want) << name;
            }
            ASSERT_EQ(StreamBytes(data), m.ds) << name;
            ExpectProgress(rec.values, m.progress, name);
            ASSERT_EQ(s->GetPosition(), m.cur) << name;
            if (op % 15 == 14) {
                s = std::make_unique<TMOXStream>(&data, false, u"", mox::zlibFastest, 0);
                currentHeader = 0;
                s->Seek(m.cur, mox::soBeginning);
            }
        }
    }
}

// Writing past the end fills the gap the way a resize does, then writes: with a block of 4
// zeros (12 bytes under zlib level 5) rewritten as 5 zeros (11 bytes), the record keeps its
// place and the data stream ends right behind it (the last byte of the longer form goes).
TEST_F(ReviewModel, GapFillLeavesWhatAResizeThenAWriteLeave) {
    const Bytes four(4, 0), five(5, 0);
    const Bytes z4 = Deflate(four.data(), 4, 5), z5 = Deflate(five.data(), 5, 5);
    ASSERT_EQ(z4.size(), 12u);
    ASSERT_EQ(z5.size(), 11u);
    Model m(kBS, 0);
    Bytes want = m.ds;
    Put32(want, 12, 1);
    want.resize(128 + 16);
    Put32(want, 128, 11);
    Put32(want, 132, 5);
    Put32(want, 136, PlainCrc(five.data(), 5));
    Put32(want, 140, 128 + 16 + 11);
    want.insert(want.end(), z5.begin(), z5.end());

    m.cur = 4;
    m.Write(Bytes(1, 0));
    ASSERT_EQ(m.ds, want) << "the model itself";

    TMemoryStream data;
    TMOXStream s(&data, true, u"", mox::zlibNormal, 0);
    s.Seek(4, mox::soBeginning);
    ASSERT_EQ(s.Write(five.data(), 1), 1);
    EXPECT_EQ(data.GetSize(), 155);
    EXPECT_EQ(StreamBytes(data), want);
}

// A handler that raises at report k of a write that moves blocks: before the first byte is
// stored nothing changes (content, size, position); from then on the blocks and the header are
// all stored before the exception arrives. Either way the next write gives the model's bytes.
TEST_F(ReviewModel, AHandlerRaisingAtAnyReportLeavesBeforeOrAfter) {
    struct Cancel {};
    const Bytes text = Pattern(7 * kBS - 50, 1, 31);
    Bytes grow = Pattern(kBS, 1, 32);
    const Bytes part = Pattern(90, 2, 33);
    std::copy(part.begin(), part.end(), grow.begin());
    const Bytes noise = Pattern(kBS, 2, 34);
    // Initial, six blocks re-packed or moved, six stored, final.
    for (int k = 0; k < 14; ++k) {
        SCOPED_TRACE("raise at report " + std::to_string(k));
        TMemoryStream data;
        TMOXStream s(&data, true, u"", mox::zlibNormal, 0);
        Model before(kBS, 0);
        s.Write(text.data(), static_cast<int32_t>(text.size()));
        before.Write(text);
        ASSERT_EQ(StreamBytes(data), before.ds);
        Model after = before;
        after.cur = kBS;
        after.progress.clear();
        after.Write(grow);
        ASSERT_EQ(after.progress.size(), 14u);
        ASSERT_GT(after.pos[6], before.pos[6]) << "test set-up: block 1 must grow";

        int seen = 0;
        s.SetOnProgress([&](mox::TObject*, double) {
            if (seen++ == k) throw Cancel{};
        });
        s.Seek(kBS, mox::soBeginning);
        EXPECT_THROW(s.Write(grow.data(), kBS), Cancel);
        s.SetOnProgress(nullptr);
        Model& now = k < 7 ? before : after;
        EXPECT_EQ(StreamBytes(data), now.ds);
        EXPECT_EQ(s.GetSize(), now.Size());
        if (k < 7) EXPECT_EQ(s.GetPosition(), kBS);

        // Block 0 grows: every later block moves again.
        s.Seek(0, mox::soBeginning);
        now.cur = 0;
        s.Write(noise.data(), kBS);
        now.Write(noise);
        EXPECT_EQ(StreamBytes(data), now.ds);
        TMOXStream again(&data, false, u"", mox::zlibFastest, 0);
        Bytes back(now.content.size());
        ASSERT_EQ(again.Read(back.data(), static_cast<int32_t>(back.size())), static_cast<int32_t>(back.size()));
        EXPECT_EQ(back, now.content);
    }
}

// A data stream that fails its n-th write call: with nothing stored, or with half of it.
class RefusingStream : public TMemoryStream {
public:
    int FailAt = 0;
    int Writes = 0;
    bool Half = false;
    int32_t Write(const void* buffer, int32_t count) override {
        if (++Writes == FailAt) {
            if (Half) TMemoryStream::Write(buffer, count / 2);
            throw mox::EWriteError("refused");
        }
        return TMemoryStream::Write(buffer, count);
    }
};

// What may be read after a store cut short: the old or the new content, or the blocks in front
// of the change (of either, when a write past the end had stored its gap): never a block twice,
// a block dropped from the middle, or a block of one content inside the other.
bool Acceptable(const Bytes& got, const Bytes& before, const Bytes& after, size_t bs) {
    if (got == before || got == after) return true;
    if (got.size() % bs != 0) return false;
    auto prefixOf = [&](const Bytes& c) { return got.size() <= c.size() && std::equal(got.begin(), got.end(), c.begin()); };
    return prefixOf(before) || prefixOf(after);
}

// Block f + 1 of the base content: text, and a new block f that packs exactly the room of
// record f + 1 longer, so that the moved copy of block f + 1 lands where record f + 2 stood.
Bytes GrowsByTheNextRecord(const Model& base, const Bytes& old, int f, size_t bs) {
    const int64_t room = 16 + base.recs[static_cast<size_t>(f) + 1].packed;
    for (uint32_t seed = 53; seed < 73; ++seed) {
        for (size_t n = 1; n < bs; ++n) {
            Bytes b = old;
            const Bytes noise = Pattern(n, 2, seed);
            std::copy(noise.begin(), noise.end(), b.begin());
            if (int64_t(Deflate(b.data(), bs, 5).size()) - int64_t(base.recs[static_cast<size_t>(f)].packed) == room)
                return b;
        }
    }
    return {};
}

// Every write call of each operation fails in turn (nothing stored, or half of it). The
// object then reads an acceptable content, and so does a new object over the data stream (or
// it refuses the container).
TEST_F(ReviewModel, AStoreCutShortNeverYieldsAMixedChain) {
    const Bytes text = Pattern(5 * kBS, 1, 51);
    const Bytes part = Pattern(kBS + 40, 1, 54);
    Model base(kBS, 0);
    base.Write(text);
    struct Op {
        std::string name;
        Bytes content;  // the content the operation starts from
        std::function<void(TMOXStream&)> run;
        std::function<void(Model&)> model;
        int64_t gapEnd = -1;  // a write past the end: its gap may stay stored alone
    };
    std::vector<Op> ops;
    for (int f : {0, 1}) {
        const Bytes grown = GrowsByTheNextRecord(base, Bytes(text.begin() + f * kBS, text.begin() + (f + 1) * kBS), f, kBS);
        ASSERT_FALSE(grown.empty()) << "test set-up: no block " << f << " that grows by the next record";
        ops.push_back({"block " + std::to_string(f) + " grows by the next record", text,
                       [=](TMOXStream& s) {
                           s.Seek(f * kBS, mox::soBeginning);
                           s.Write(grown.data(), kBS);
                       },
                       [=](Model& m) {
                           m.cur = f * kBS;
                           m.Write(grown);
                       }});
    }
    const Bytes partial(text.begin(), text.begin() + 2 * kBS + 50);
    ops.push_back({"append to a partial last block", partial,
                   [=](TMOXStream& s) {
                       s.Seek(0, mox::soEnd);
                       s.Write(part.data(), static_cast<int32_t>(part.size()));
                   },
                   [=](Model& m) {
                       m.cur = m.Size();
                       m.Write(part);
                   }});
    ops.push_back({"write past the end", partial,
                   [=](TMOXStream& s) {
                       s.Seek(4 * kBS + 10, mox::soBeginning);
                       s.Write(part.data(), 100);
                   },
                   [=](Model& m) {
                       m.cur = 4 * kBS + 10;
                       m.Write(Bytes(part.begin(), part.begin() + 100));
                   },
                   4 * kBS + 10});
    ops.push_back({"cut inside a block", text, [](TMOXStream& s) { s.SetSize(2 * kBS + 7); },
                   [](Model& m) { m.SetSize(2 * kBS + 7); }});
    ops.push_back({"grow by resize", partial, [](TMOXStream& s) { s.SetSize(5 * kBS + 3); },
                   [](Model& m) { m.SetSize(5 * kBS + 3); }});

    for (const Op& op : ops) {
        Model before(kBS, 0);
        before.Write(op.content);
        Model after = before;
        op.model(after);
        // The gap alone, as a resize to the write's start stores it (the first half of a
        // write past the end, which stands on its own once stored).
        Bytes gapped = before.content;
        if (op.gapEnd > 0) gapped.resize(static_cast<size_t>(op.gapEnd), 0);
        auto acceptable = [&](const Bytes& got) {
            return Acceptable(got, before.content, after.content, kBS) || (op.gapEnd > 0 && got == gapped);
        };
        for (bool half : {false, true}) {
            for (int failAt = 1;; ++failAt) {
                SCOPED_TRACE(op.name + (half ? ", half of" : ", refused") + " write " + std::to_string(failAt));
                RefusingStream data;
                bool failed = false;
                {
                    TMOXStream s(&data, true, u"", mox::zlibNormal, 0);
                    s.Write(op.content.data(), static_cast<int32_t>(op.content.size()));
                    ASSERT_EQ(StreamBytes(data), before.ds);
                    data.Writes = 0;
                    data.FailAt = failAt;
                    data.Half = half;
                    try {
                        op.run(s);
                    } catch (const mox::EWriteError&) {
                        failed = true;
                    }
                    data.FailAt = 0;
                    if (!failed) {
                        EXPECT_EQ(StreamBytes(data), after.ds);
                    } else {
                        try {
                            Bytes now(static_cast<size_t>(s.GetSize()));
                            s.Seek(0, mox::soBeginning);
                            now.resize(static_cast<size_t>(s.Read(now.data(), static_cast<int32_t>(now.size()))));
                            EXPECT_TRUE(acceptable(now))
                                << "the object reads " << now.size() << " bytes";
                        } catch (const mox::Exception&) {
                        }
                    }
                }
                if (!failed) break;
                try {
                    TMOXStream again(&data, false, u"", mox::zlibFastest, 0);
                    Bytes back(static_cast<size_t>(again.GetSize()));
                    back.resize(static_cast<size_t>(again.Read(back.data(), static_cast<int32_t>(back.size()))));
                    EXPECT_TRUE(acceptable(back))
                        << "a new object reads " << back.size() << " bytes";
                } catch (const mox::Exception&) {
                    // A refusal is what the format allows after a torn store.
                }
                ASSERT_LT(failAt, 60);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// The kept block must never outlive what it mirrors.

class ReviewCache : public ::testing::Test {
protected:
    static constexpr int32_t kBS = 300;
    BlockSizeGuard guard{mox::BlockSizeForNormal, kBS};

    static Bytes ReadAt(TMOXStream& s, int64_t at, int32_t n) {
        Bytes b(static_cast<size_t>(n));
        s.Seek(at, mox::soBeginning);
        b.resize(static_cast<size_t>(s.Read(b.data(), n)));
        return b;
    }
};

TEST_F(ReviewCache, AContainerReplacedThroughTheDataStreamIsReadAnew) {
    const Bytes x = Pattern(2 * kBS, 1, 41), y = Pattern(2 * kBS, 2, 42);
    const Bytes replacement = NewContainerBytes(y);
    TMemoryStream data;
    TMOXStream s(&data, true, u"", mox::zlibNormal, 0);
    s.Write(x.data(), static_cast<int32_t>(x.size()));
    ASSERT_EQ(ReadAt(s, 0, 100), Bytes(x.begin(), x.begin() + 100));
    mox::TMOXBaseStream* raw = s.CompressedDataStream();
    raw->Seek(0, mox::soBeginning);
    raw->Write(replacement.data(), static_cast<int32_t>(replacement.size()));
    EXPECT_EQ(ReadAt(s, 0, 100), Bytes(y.begin(), y.begin() + 100));
}

TEST_F(ReviewCache, AChangedPasswordIsCheckedEvenForTheKeptBlock) {
    const Bytes x = Pattern(2 * kBS, 1, 43);
    TMemoryStream data;
    TMOXStream s(&data, true, u"right", mox::zlibNormal, 0);
    s.Write(x.data(), static_cast<int32_t>(x.size()));
    ASSERT_EQ(ReadAt(s, 0, 50), Bytes(x.begin(), x.begin() + 50));
    s.SetPassword(u"wrong");
    try {
        ReadAt(s, 10, 50);
        ADD_FAILURE() << "a read under a password the check block refuses delivered bytes";
    } catch (const mox::Exception& e) {
        EXPECT_EQ(e.Message(), "TMOXStream.LoadHeaders - invalid password.");
    }
    s.SetPassword(u"right");
    EXPECT_EQ(ReadAt(s, 10, 50), Bytes(x.begin() + 10, x.begin() + 60));
}

TEST_F(ReviewCache, ACutAndRegrownBlockReadsAsZerosPastTheCut) {
    const Bytes x = Pattern(2 * kBS, 1, 44);
    TMemoryStream data;
    TMOXStream s(&data, true, u"", mox::zlibNormal, 0);
    s.Write(x.data(), static_cast<int32_t>(x.size()));
    ASSERT_EQ(ReadAt(s, kBS, kBS), Bytes(x.begin() + kBS, x.end()));
    s.SetSize(kBS + 10);
    s.SetSize(2 * kBS);
    Bytes want(x.begin() + kBS, x.begin() + kBS + 10);
    want.resize(kBS, 0);
    EXPECT_EQ(ReadAt(s, kBS, kBS), want);
    // The same through a cut to the block boundary.
    s.Seek(0, mox::soBeginning);
    s.Write(x.data(), static_cast<int32_t>(x.size()));
    ASSERT_EQ(ReadAt(s, kBS, kBS), Bytes(x.begin() + kBS, x.end()));
    s.SetSize(kBS);
    s.SetSize(2 * kBS);
    EXPECT_EQ(ReadAt(s, kBS, kBS), Bytes(kBS, 0));
}

TEST_F(ReviewCache, ZerosHandedOutForADamagedBlockAreNotKept) {
    const Bytes x = Pattern(2 * kBS, 1, 45);
    TMemoryStream data;
    TMOXStream s(&data, true, u"", mox::zlibNormal, 0);
    s.Write(x.data(), static_cast<int32_t>(x.size()));
    // Zero the stored bytes of block 1 through the data-stream wrapper (its record stays).
    const Bytes stored = StreamBytes(data);
    const int64_t at = Get32(stored, 140);  // record 1
    const uint32_t packed = Get32(stored, static_cast<size_t>(at));
    const Bytes zeros(packed, 0);
    s.CompressedDataStream()->Seek(at + 16, mox::soBeginning);
    s.CompressedDataStream()->Write(zeros.data(), static_cast<int32_t>(packed));

    TMemoryStream out;
    s.SaveToStream(out, true);
    Bytes want(x.begin(), x.begin() + kBS);
    want.resize(2 * kBS, 0);
    EXPECT_EQ(StreamBytes(out), want);
    try {
        ReadAt(s, kBS, 10);
        ADD_FAILURE() << "salvaged zeros were served to a plain read";
    } catch (const mox::Exception& e) {
        EXPECT_EQ(e.Message(), "TMOXStream.LoadBlock - decompression error.");
    }
}

// ---------------------------------------------------------------------------------------
// Opening: raw modes, a hand-built container's sizes, and damaged headers and chains.

Bytes BuildContainer(int32_t bs, uint8_t level, const std::vector<Rec>& recs, const std::vector<Bytes>& stored,
                     int32_t numBlocks) {
    Bytes b(128, 0);
    std::memcpy(b.data(), "QTZB", 4);
    Put32(b, 4, static_cast<uint32_t>(bs));
    Put32(b, 12, static_cast<uint32_t>(numBlocks));
    const uint8_t version[4] = {0x8F, 0xC2, 0xBD, 0x40};
    std::memcpy(b.data() + 16, version, 4);
    b[20] = level;
    for (size_t i = 0; i < recs.size(); ++i) {
        const size_t at = b.size();
        b.resize(at + 16);
        Put32(b, at, recs[i].packed);
        Put32(b, at + 4, recs[i].trueSize);
        Put32(b, at + 8, recs[i].crc);
        Put32(b, at + 12, recs[i].next);
        b.insert(b.end(), stored[i].begin(), stored[i].end());
    }
    return b;
}

Bytes Applied(const Bytes& sound, const std::function<void(Bytes&)>& damage) {
    Bytes b = sound;
    damage(b);
    return b;
}

void Fill(TMemoryStream& m, const Bytes& b) {
    m.SetSize(0);
    m.Seek(0, mox::soBeginning);
    if (!b.empty()) m.Write(b.data(), static_cast<int32_t>(b.size()));
    m.Seek(0, mox::soBeginning);
}

TEST(ReviewOpen, RawModesPassTheDataStreamThrough) {
    {
        TMemoryStream data;
        TMOXStream s(&data, false, u"pw", mox::zlibNormal, 0);
        EXPECT_EQ(s.GetSize(), 0);
        EXPECT_EQ(s.CompressionRate(), 0);
        EXPECT_FALSE(s.Encrypted());
        EXPECT_EQ(s.CustomHeaderSize(), 0);
        EXPECT_EQ(s.Write("abc", 3), 3);
        EXPECT_EQ(StreamBytes(data), Bytes({'a', 'b', 'c'}));
    }
    {
        TMemoryStream data;
        Fill(data, Pattern(500, 2, 61));
        TMOXStream s(&data, true, u"", mox::moxNone, 0);
        EXPECT_EQ(s.GetSize(), 0);
        EXPECT_EQ(data.GetSize(), 0);
    }
    // Too short for a header although it begins with the signature; no signature; level 0.
    Bytes shortOne = Pattern(127, 2, 62);
    std::memcpy(shortOne.data(), "QTZB", 4);
    Bytes levelZero = BuildContainer(300, mox::zlibNormal, {}, {}, 0);
    levelZero[20] = 0;
    levelZero.resize(160, 0x55);
    for (const Bytes& b : {shortOne, Pattern(200, 1, 63), levelZero}) {
        TMemoryStream data;
        Fill(data, b);
        TMOXStream s(&data, false, u"", mox::zlibNormal, 0);
        EXPECT_EQ(s.GetSize(), static_cast<int64_t>(b.size()));
        EXPECT_EQ(s.CustomHeaderSize(), 0);
        Bytes back(b.size());
        EXPECT_EQ(s.Read(back.data(), static_cast<int32_t>(back.size())), static_cast<int32_t>(b.size()));
        EXPECT_EQ(back, b);
    }
}

// One record of 100 stored bytes for 1,000 bytes of content, no gap: the stored size counts the
// whole data stream (244), the rate only the header and the stored bytes: 1 - 228/1000.
TEST(ReviewOpen, PackedSizeAndRateOfAHandBuiltContainer) {
    TMemoryStream data;
    Fill(data, BuildContainer(1000, mox::zlibNormal, {{100, 1000, 0, 244}}, {Bytes(100, 7)}, 1));
    TMOXStream s(&data, false, u"", mox::zlibFastest, 0);
    EXPECT_EQ(s.GetSize(), 1000);
    EXPECT_EQ(s.PackedSize(), 244);
    EXPECT_NEAR(s.CompressionRate(), 77.2, 1e-9);
    EXPECT_EQ(s.CompressionLevel(), mox::zlibNormal);
}

struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
    const char* message;
};

// A sound three-block container (300, 300 and 250 bytes, records at 128, r1, r2), damaged one
// field at a time. Each is refused with the message, allocates nothing big and leaves the
// data stream as it was.
TEST(ReviewOpen, DamagedHeadersAndChainsAreRefusedUntouched) {
    std::vector<Bytes> blocks, stored;
    std::vector<Rec> recs;
    uint32_t at = 128;
    for (int i = 0; i < 3; ++i) {
        blocks.push_back(Pattern(i < 2 ? 300 : 250, 1, 70 + i));
        stored.push_back(Deflate(blocks.back().data(), blocks.back().size(), 5));
        const uint32_t next = at + 16 + static_cast<uint32_t>(stored.back().size());
        recs.push_back({static_cast<uint32_t>(stored.back().size()), static_cast<uint32_t>(blocks.back().size()),
                        PlainCrc(blocks.back().data(), blocks.back().size()), next});
        at = next;
    }
    const Bytes sound = BuildContainer(300, mox::zlibNormal, recs, stored, 3);
    const uint32_t r1 = recs[0].next, r2 = recs[1].next, end = recs[2].next;
    ASSERT_EQ(end, sound.size());
    {
        TMemoryStream data;
        Fill(data, sound);
        TMOXStream s(&data, false, u"", mox::zlibFastest, 0);
        Bytes all(850);
        ASSERT_EQ(s.Read(all.data(), 850), 850);
        Bytes want = blocks[0];
        want.insert(want.end(), blocks[1].begin(), blocks[1].end());
        want.insert(want.end(), blocks[2].begin(), blocks[2].end());
        ASSERT_EQ(all, want) << "the sound container itself";
    }
    const char* header = "TMOXStream.LoadHeaders - invalid container header.";
    const char* chain = "TMOXStream.LoadHeaders - damaged block chain.";
    const std::vector<Damage> table = {
        {"block size 0", [](Bytes& b) { Put32(b, 4, 0); }, header},
        {"block size -1", [](Bytes& b) { Put32(b, 4, 0xFFFFFFFF); }, header},
        {"gap -200", [](Bytes& b) { Put32(b, 23, static_cast<uint32_t>(-200)); }, header},
        {"gap past 2 GiB", [](Bytes& b) { Put32(b, 23, 0x7FFFFFF0); }, header},
        {"block count -1", [](Bytes& b) { Put32(b, 12, 0xFFFFFFFF); }, header},
        {"gap past the end with blocks", [](Bytes& b) { Put32(b, 23, 1000); },
         "TMOXStream.LoadHeaders - container cut short: 0 of 3 blocks present."},
        {"next pointing back", [&](Bytes& b) { Put32(b, r1 + 12, 128); }, chain},
        {"next pointing at itself", [&](Bytes& b) { Put32(b, r1 + 12, r1); }, chain},
        {"next far away", [](Bytes& b) { Put32(b, 128 + 12, 0xFFFFFFF0); },
         "TMOXStream.LoadHeaders - container cut short: 1 of 3 blocks present."},
        {"last next past the end", [&](Bytes& b) { Put32(b, r2 + 12, end + 5); }, chain},
        {"last next inside its bytes", [&](Bytes& b) { Put32(b, r2 + 12, end - 1); }, chain},
        {"packed size 0xFFFFFFFF", [](Bytes& b) { Put32(b, 128, 0xFFFFFFFF); }, chain},
        {"packed size 0", [](Bytes& b) { Put32(b, 128, 0); }, chain},
        {"true size above the block size", [&](Bytes& b) { Put32(b, r1 + 4, 301); }, chain},
        {"short block in the middle", [&](Bytes& b) { Put32(b, r1 + 4, 299); }, chain},
        {"last true size 0", [&](Bytes& b) { Put32(b, r2 + 4, 0); }, chain},
        {"sizes past INT32_MAX",
         [&](Bytes& b) {
             Put32(b, 4, 0x7FFFFFFF);
             Put32(b, 128 + 4, 0x7FFFFFFF);
             Put32(b, r1 + 4, 0x7FFFFFFF);
         },
         chain},
        {"stored bytes cut short", [&](Bytes& b) { b.resize(r2 + 20); },
         "TMOXStream.LoadHeaders - container cut short: 2 of 3 blocks present."},
    };
    for (const Damage& d : table) {
        SCOPED_TRACE(d.name);
        const Bytes b = Applied(sound, d.apply);
        TMemoryStream data;
        Fill(data, b);
        try {
            TMOXStream s(&data, false, u"", mox::zlibFastest, 0);
            ADD_FAILURE() << "opened";
        } catch (const mox::Exception& e) {
            EXPECT_EQ(e.Message(), d.message);
        }
        EXPECT_EQ(StreamBytes(data), b);
    }
}

// The three block messages, and which of them salvage (errors ignored) silences.
TEST(ReviewOpen, BlockErrorsAndWhatSalvageSilences) {
    BlockSizeGuard guard(mox::BlockSizeForNormal, 300);
    const Bytes content = Pattern(550, 1, 80);
    const Bytes sound = NewContainerBytes(content);
    const uint32_t r1 = Get32(sound, 128 + 12);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> apply;
        const char* message;
        bool salvaged;
    };
    const std::vector<Case> cases = {
        {"checksum", [&](Bytes& b) { Put32(b, r1 + 8, Get32(b, r1 + 8) ^ 1); },
         "TMOXStream.LoadBlock - decompression crc error.", false},
        {"size one short", [&](Bytes& b) { Put32(b, r1 + 4, 249); },
         "TMOXStream.LoadBlock - decompression error, invalid size.", false},
        {"stored bytes zeroed",
         [&](Bytes& b) { std::fill(b.begin() + r1 + 16, b.begin() + r1 + 16 + Get32(b, r1), 0); },
         "TMOXStream.LoadBlock - decompression error.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMemoryStream data;
        Fill(data, Applied(sound, c.apply));
        TMOXStream s(&data, false, u"", mox::zlibFastest, 0);
        Bytes buf(550);
        try {
            s.Read(buf.data(), 550);
            ADD_FAILURE() << "read a damaged block";
        } catch (const mox::Exception& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
        TMemoryStream out;
        if (c.salvaged) {
            s.SaveToStream(out, true);
            const Bytes got = StreamBytes(out);
            ASSERT_EQ(got.size(), 550u);
            EXPECT_TRUE(std::equal(content.begin(), content.begin() + 300, got.begin()));
            EXPECT_TRUE(std::all_of(got.begin() + 300, got.end(), [](uint8_t x) { return x == 0; }));
        } else {
            try {
                s.SaveToStream(out, true);
                ADD_FAILURE() << "salvage silenced a check it must not";
            } catch (const mox::Exception& e) {
                EXPECT_EQ(e.Message(), c.message);
            }
        }
    }
}

// The program's own header in the gap, written through the data-stream wrapper after the
// blocks: the next operation reads the headers again and finds the same chain.
TEST(ReviewOpen, AHeaderWrittenIntoTheGapLeavesTheChainAlone) {
    BlockSizeGuard guard(mox::BlockSizeForNormal, 300);
    const Bytes content = Pattern(700, 1, 90);
    TMemoryStream data;
    TMOXStream s(&data, true, u"", mox::zlibNormal, 16);
    s.Write(content.data(), 700);
    Bytes want = StreamBytes(data);
    ASSERT_EQ(Get32(want, 23), 16u);
    EXPECT_TRUE(std::all_of(want.begin() + 128, want.begin() + 144, [](uint8_t x) { return x == 0; }));
    const Bytes own(16, 'H');
    s.CompressedDataStream()->Seek(128, mox::soBeginning);
    s.CompressedDataStream()->Write(own.data(), 16);
    std::copy(own.begin(), own.end(), want.begin() + 128);
    EXPECT_EQ(s.CustomHeaderSize(), 16);
    EXPECT_EQ(StreamBytes(data), want);
    EXPECT_EQ(s.GetSize(), 700);
    Bytes back(700);
    s.Seek(0, mox::soBeginning);
    ASSERT_EQ(s.Read(back.data(), 700), 700);
    EXPECT_EQ(back, content);
    s.Seek(650, mox::soBeginning);
    s.Write(content.data(), 100);
    EXPECT_TRUE(std::equal(own.begin(), own.end(), StreamBytes(data).begin() + 128));
}

// ---------------------------------------------------------------------------------------
// Base stream figures.

TEST(ReviewBaseStream, SaveAndCopyReportTheWorkedFigures) {
    BlockSizeGuard guard(mox::DefaultMaxBlockSize, 1048576);
    TMemoryStream inner;
    inner.SetSize(2500000);
    mox::TMOXBaseStream s(&inner);
    Recorder rec;
    s.SetOnProgress(rec.Event());
    TMemoryStream dest;
    s.SaveToStream(dest, false);
    EXPECT_EQ(dest.GetSize(), 2500000);
    ExpectProgress(rec.values, {0, 41.94304, 83.88608, 100, 100}, "save");

    TMemoryStream src;
    src.SetSize(3000000);
    TMemoryStream target;
    mox::TMOXBaseStream t(&target);
    Recorder copy;
    t.SetOnProgress(copy.Event());
    EXPECT_EQ(t.CopyFrom(src, 3000000), 3000000);
    ExpectProgress(copy.values, {0, 100 - 1951424.0 / 30000, 100 - 902848.0 / 30000, 100}, "copy");
    EXPECT_EQ(target.GetSize(), 3000000);

    // Modified: only a positive write and a real size change set it.
    TMemoryStream m;
    mox::TMOXBaseStream w(&m);
    w.Write("x", 0);
    w.SetSize(0);
    char c;
    w.Read(&c, 1);
    w.Seek(5, mox::soBeginning);
    EXPECT_FALSE(w.Modified());
    w.SetSize(3);
    EXPECT_TRUE(w.Modified());
}

// A progress handler that makes the content grow between two pieces must not make the next
// piece larger than the work buffer: pieces stay within the piece size.
TEST(ReviewBaseStream, SavePiecesNeverExceedThePieceSize) {
    BlockSizeGuard guard(mox::DefaultMaxBlockSize, 4);
    TMemoryStream inner;
    const Bytes six = {1, 2, 3, 4, 5, 6};
    inner.Write(six.data(), 6);
    mox::TMOXBaseStream s(&inner);
    bool grown = false;
    s.SetOnProgress([&](mox::TObject*, double p) {
        if (p > 0 && !grown) {
            grown = true;
            const Bytes more(100, 0xAB);
            const int64_t at = inner.GetPosition();
            inner.Seek(0, mox::soEnd);
            inner.Write(more.data(), 100);
            inner.SetPosition(at);
        }
    });
    TMemoryStream dest;
    s.SaveToStream(dest, false);
    const Bytes got = StreamBytes(dest);
    EXPECT_LE(got.size(), 8u) << "a piece larger than the piece size was moved";
    ASSERT_GE(got.size(), 6u);
    EXPECT_TRUE(std::equal(six.begin(), six.end(), got.begin()));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Progress handlers that hand a refused call the running operation's own source.

namespace {

using moxtest::ModelReads;

// A load or copy from a progress handler is refused, but the handler may give it the very
// source that the running load or copy reads. The refused call must leave that source where
// it was: moved, the running operation goes on from the wrong place and stores other bytes
// without a word. Each class, each running operation, each refused call, on the object and
// on its CompressedDataStream().
class ReviewHandlerSource : public moxtest::SmallBlocksTest {};

TEST_F(ReviewHandlerSource, ARefusedLoadOrCopyLeavesTheRunningOperationsSourceAlone) {
    mox::DefaultMaxBlockSize = 8192;  // the base stream's piece
    const Bytes content = moxtest::MakeData(40000, moxtest::TDataKind::Text, 29);
    enum class Kind { Container, Memory, File, Base };
    const std::pair<Kind, const char*> kinds[] = {
        {Kind::Container, "TMOXStream"}, {Kind::Memory, "TMOXMemoryStream"}, {Kind::File, "TMOXFileStream"},
        {Kind::Base, "TMOXBaseStream"}};
    using TCall = std::function<void(mox::TMOXBaseStream&, mox::TStream&)>;
    const std::pair<const char*, TCall> running[] = {
        {"LoadFromStream", [](mox::TMOXBaseStream& s, mox::TStream& src) { s.LoadFromStream(src); }},
        {"CopyFrom", [](mox::TMOXBaseStream& s, mox::TStream& src) { s.CopyFrom(src, 0); }}};
    const std::pair<const char*, TCall> refused[] = {
        {"CopyFrom of all", [](mox::TMOXBaseStream& s, mox::TStream& src) { s.CopyFrom(src, 0); }},
        {"CopyFrom of 100", [](mox::TMOXBaseStream& s, mox::TStream& src) { s.CopyFrom(src, 100); }},
        {"LoadFromStream", [](mox::TMOXBaseStream& s, mox::TStream& src) { s.LoadFromStream(src); }}};
    for (const auto& [kind, kindName] : kinds)
        for (const auto& [runName, run] : running)
            for (const auto& [callName, call] : refused)
                for (const bool onData : {false, true}) {
                    if (onData && kind == Kind::Base) continue;
                    SCOPED_TRACE(std::string(kindName) + " " + runName + ", the handler's " + callName +
                                 (onData ? " through CompressedDataStream()" : ""));
                    const auto path = File("c.mox");
                    std::filesystem::remove(path);
                    TMemoryStream data;
                    std::unique_ptr<mox::TMOXBaseStream> s;
                    switch (kind) {
                        case Kind::Container:
                            s = std::make_unique<TMOXStream>(&data, true, u"", mox::zlibFastest, 0);
                            break;
                        case Kind::Memory:
                            s = std::make_unique<mox::TMOXMemoryStream>(u"", mox::zlibFastest, 0);
                            break;
                        case Kind::File:
                            s = std::make_unique<mox::TMOXFileStream>(moxtest::U(path), mox::fmCreate, u"",
                                                                      mox::zlibFastest, 0);
                            break;
                        case Kind::Base: s = std::make_unique<mox::TMOXBaseStream>(&data); break;
                    }
                    TMemoryStream source;
                    moxtest::WriteAll(source, content);
                    source.SetPosition(0);
                    int reports = 0;
                    std::string refusal;
                    s->SetOnProgress([&](mox::TObject*, double) {
                        if (++reports != 2) return;
                        mox::TMOXBaseStream& target =
                            onData ? *static_cast<mox::TMOXBaseCompressedStream&>(*s).CompressedDataStream() : *s;
                        try {
                            call(target, source);
                        } catch (const mox::Exception& e) {
                            refusal = e.what();
                        }
                    });
                    EXPECT_NO_THROW(run(*s, source));
                    EXPECT_TRUE(refusal.find(" run") != std::string::npos ||
                                refusal.find("being replaced") != std::string::npos)
                        << "not refused as a change from a handler: " << refusal;
                    Bytes stored;
                    if (kind == Kind::Memory) {
                        TMemoryStream copy;
                        static_cast<mox::TMOXMemoryStream&>(*s).CompressedDataStream()->SaveToStream(copy);
                        stored = StreamBytes(copy);
                    } else if (kind == Kind::File) {
                        s.reset();
                        stored = moxtest::ReadFileBytes(path);
                    } else {
                        stored = StreamBytes(data);
                    }
                    if (kind == Kind::Base) EXPECT_EQ(stored, content);
                    else EXPECT_TRUE(ModelReads(stored, u"", content));
                }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creating a container over stored bytes, stopped in its header writes.

namespace {

const char* const kInterruptedText = "TMOXStream.LoadHeaders - container was interrupted while being written.";

// A memory data stream that notes its writes and that a crash stops in write DieAt (from 1)
// behind Keep of its bytes: that write stores only them, and every call from then on raises.
class TCrashingStream final : public mox::TStream {
public:
    struct TWrite {
        int64_t At;
        size_t Size;
    };
    explicit TCrashingStream(const Bytes& content, size_t dieAt = 0, size_t keep = 0) : FDieAt(dieAt), FKeep(keep) {
        moxtest::SetContents(FInner, content);
    }
    int32_t Read(void* buffer, int32_t count) override { return Alive().Read(buffer, count); }
    int32_t Write(const void* buffer, int32_t count) override {
        Writes.push_back({Alive().GetPosition(), size_t(std::max(count, 0))});
        if (Writes.size() == FDieAt) {
            FInner.Write(buffer, int32_t(std::min<size_t>(FKeep, Writes.back().Size)));
            FDead = true;
            Alive();
        }
        return FInner.Write(buffer, count);
    }
    int64_t Seek(int64_t offset, mox::TSeekOrigin origin) override { return Alive().Seek(offset, origin); }
    int64_t GetSize() override { return Alive().GetSize(); }
    void SetSize(int64_t size) override { Alive().SetSize(size); }
    Bytes Content() const { return moxtest::Contents(FInner); }

    std::vector<TWrite> Writes;

private:
    TMemoryStream& Alive() {
        if (FDead) throw mox::EStreamError("killed");
        return FInner;
    }
    TMemoryStream FInner;
    size_t FDieAt, FKeep;
    bool FDead = false;
};

using TJudge = std::function<std::string(const Bytes& stored)>;

// Runs op over start, then again stopped at each of its writes into the header up to its first
// write behind it (the create's own writes; what the store that follows does is tested with
// the stores): before the write, and when torn, behind each of its bytes. Returns one line for
// each state judge refuses.
std::vector<std::string> CrashInTheHeaderWrites(const Bytes& start, const std::function<void(mox::TStream&)>& op,
                                                bool torn, const TJudge& judge) {
    TCrashingStream dry(start);
    op(dry);
    std::vector<std::string> failures;
    size_t n = 0;
    for (; n < dry.Writes.size() && dry.Writes[n].At < 128; ++n)
        for (size_t keep = 0; keep < (torn ? dry.Writes[n].Size : 1); ++keep) {
            TCrashingStream s(start, n + 1, keep);
            try {
                op(s);
            } catch (const std::exception&) {
            }
            const std::string why = judge(s.Content());
            if (!why.empty())
                failures.push_back("stopped in write " + std::to_string(n + 1) + " behind " + std::to_string(keep) +
                                   " bytes: " + why);
        }
    if (n == dry.Writes.size()) {
        const std::string why = judge(dry.Content());
        if (!why.empty()) failures.push_back("complete: " + why);
    }
    return failures;
}

// The stored bytes op leaves over start when nothing stops it.
Bytes Completed(const Bytes& start, const std::function<void(mox::TStream&)>& op) {
    TCrashingStream s(start);
    op(s);
    return s.Content();
}

std::string FirstLines(const std::vector<std::string>& lines) {
    std::string text = std::to_string(lines.size()) + " states fail:";
    for (size_t i = 0; i < lines.size() && i < 12; ++i) text += "\n  " + lines[i];
    return text;
}

// "" when stored is what a stopped create may leave: raw data (when raw allows it), an empty
// container (when empty allows it), or, under one of the passwords, a container refused as
// interrupted whose salvage gives one of salvages and returns false. A refusal for a missing
// or wrong password sends the judge to the next password.
std::string JudgeCreate(const Bytes& stored, const std::vector<mox::UnicodeString>& passwords, bool raw, bool empty,
                        const std::vector<Bytes>& salvages) {
    std::string refusals;
    for (const mox::UnicodeString& password : passwords) {
        TMemoryStream data;
        moxtest::SetContents(data, stored);
        try {
            TMOXStream s(&data, false, password, mox::zlibFastest, 0);
            if (s.CompressionLevel() == mox::moxNone) return raw ? "" : "opens as raw data";
            const int64_t size = s.GetSize();
            return size == 0 && empty ? "" : "opens as a container of " + std::to_string(size) + " bytes";
        } catch (const std::exception& e) {
            const std::string what = e.what();
            if (what.find("password") != std::string::npos) {
                refusals += " \"" + what + "\"";
                continue;
            }
            if (what != kInterruptedText) return "refused as \"" + what + "\"";
        }
        TMemoryStream source, out;
        moxtest::SetContents(source, stored);
        bool whole = false;
        try {
            whole = mox::MOXDecompressStream(&source, &out, password, true);
        } catch (const std::exception& e) {
            return std::string("the salvage raises \"") + e.what() + "\"";
        }
        const Bytes got = moxtest::Contents(out);
        if (std::find(salvages.begin(), salvages.end(), got) == salvages.end())
            return "the salvage gives " + std::to_string(got.size()) + " bytes of another content";
        return whole ? "the salvage says the container was whole" : "";
    }
    return "refused under every password:" + refusals;
}

// Plain data of a header's size or more that a create overwrites: a header torn behind its
// level byte made them a container before its mark and its fields were in place, which
// opened as a whole empty container (the data gone, the salvage saying it was whole) or was
// refused for a password or as a damaged header. Every torn state must be raw data (plain
// data that a crash overwrites in place keep what reached them) or a container refused as
// interrupted that salvages to nothing, under no password, a wrong one and the create's
// (replace_judge.h); only the completed create opens as its own container.
TEST(ReviewCreate, OverPlainDataATornHeaderNeverOpensAsAnotherContainer) {
    BlockSizeGuard block(mox::BlockSizeForFastest, 1024);
    const Bytes source = moxtest::MakeData(3000, moxtest::TDataKind::Text, 5);
    const std::pair<const char*, Bytes> olds[] = {{"zeros", Bytes(5000, 0)},
                                                  {"text", moxtest::MakeData(5000, moxtest::TDataKind::Text, 6)}};
    for (const auto& [oldName, old] : olds)
        for (const mox::UnicodeString password : {u"", u"pw"})
            for (const bool compress : {true, false}) {
                SCOPED_TRACE(std::string(compress ? "MOXCompressStream" : "TMOXStream create") + " over plain " +
                             oldName + (password.empty() ? "" : " under a password"));
                auto create = [&](mox::TStream& data) {
                    if (compress) {
                        TMemoryStream in;
                        moxtest::SetContents(in, source);
                        mox::MOXCompressStream(&in, &data, password, mox::zlibFastest);
                    } else {
                        TMOXStream s(&data, true, password, mox::zlibFastest, 0);
                    }
                };
                const moxtest::TReplacement r{u"", password, old, compress ? source : Bytes{}, Completed(old, create),
                                              1024, old};
                const auto failures = CrashInTheHeaderWrites(old, create, true, [&](const Bytes& stored) {
                    std::string found;
                    return moxtest::JudgeReplacement(stored, r, found);
                });
                EXPECT_TRUE(failures.empty()) << FirstLines(failures);
            }
}

// A create over stored bytes ends by cutting the data stream behind the new header. A data
// stream that cannot take a size used to refuse only that last step, with the old header
// already rewritten: a container left refused as interrupted that salvaged to nothing, where
// before the field-by-field header the salvage still gave the old content. It must refuse
// before anything changes, over a container, a marked one and plain data alike.
TEST(ReviewCreate, ADataStreamThatCannotTakeASizeRefusesACreateBeforeAnythingChanges) {
    BlockSizeGuard block(mox::BlockSizeForFastest, 1024);
    const Bytes content = moxtest::MakeData(5000, moxtest::TDataKind::Text, 9);
    TMemoryStream container;
    {
        TMOXStream s(&container, true, u"", mox::zlibFastest, 0);
        s.WriteBuffer(content.data(), int32_t(content.size()));
    }
    Bytes marked = StreamBytes(container);
    marked[27] = 1;
    const std::pair<const char*, Bytes> olds[] = {
        {"a container", StreamBytes(container)}, {"a marked container", marked}, {"plain data", content}};
    for (const auto& [name, old] : olds)
        for (const bool compress : {true, false}) {
            SCOPED_TRACE(std::string(compress ? "MOXCompressStream" : "TMOXStream create") + " over " + name);
            moxtest::TFaultStream data(old);
            data.FailNth(moxtest::kFaultSetSize, 1, moxtest::TFaultAction::Raise, true);
            TMemoryStream source;
            moxtest::SetContents(source, content);
            EXPECT_THROW(compress ? (void)mox::MOXCompressStream(&source, &data, u"", mox::zlibFastest)
                                  : (void)TMOXStream(&data, true, u"", mox::zlibFastest, 0),
                         mox::EStreamError);
            EXPECT_EQ(data.Content(), old);
        }
}

// The gap changes byte by byte while the header counts no blocks. Its mixes must stay between
// the old and the new gap: taken with their nonzero bytes first, a gap of 16 MiB less one
// changing into one of 2032 MiB mixed into one past the largest a header may carry, and that
// header was refused as damaged rather than interrupted.
TEST(ReviewCreate, AGapChangedByteByByteNeverMixesPastTheLimit) {
    const std::pair<int32_t, int32_t> gaps[] = {
        {0x00FFFFFF, 0x7F000000}, {0x7F000000, 0x00FFFFFF}, {0x0000FFFF, 0x00010000}};
    for (const auto& [oldGap, newGap] : gaps) {
        SCOPED_TRACE("gap " + std::to_string(oldGap) + " to " + std::to_string(newGap));
        TMemoryStream old;
        { TMOXStream s(&old, true, u"", mox::zlibFastest, oldGap); }
        const auto failures = CrashInTheHeaderWrites(
            StreamBytes(old),
            [&](mox::TStream& data) { TMOXStream s(&data, true, u"", mox::zlibFastest, newGap); }, true,
            [](const Bytes& stored) { return JudgeCreate(stored, {u""}, false, true, {Bytes{}}); });
        EXPECT_TRUE(failures.empty()) << FirstLines(failures);
    }
}

// A container that a store left marked holds its content only for a salvage, through the
// store's copy and trailer (or its counted blocks). A create over it that rewrote the mark
// first sent the salvage to the half-rewritten chain in place: a mix of the content before
// and after. Every stop of the create must leave what the old container salvaged to, or
// nothing, under each pair of passwords.
TEST(ReviewCreate, OverAnInterruptedContainerEveryStopSalvagesItsContentOrNothing) {
    BlockSizeGuard block(mox::BlockSizeForFastest, 1024);
    const Bytes before = moxtest::MakeData(6000, moxtest::TDataKind::Text, 7);
    const Bytes patch = moxtest::MakeData(1500, moxtest::TDataKind::Noise, 8);  // the block grows: moves
    const std::pair<const char16_t*, const char16_t*> pairs[] = {{u"old", u"old"}, {u"old", u"new"}, {u"old", u""},
                                                                 {u"", u"new"}};
    for (const auto& [oldPassword, newPassword] : pairs) {
        SCOPED_TRACE(std::string("passwords ") + (*oldPassword ? "old" : "none") + " to " +
                     (*newPassword ? "new" : "none"));
        TMemoryStream whole;
        {
            TMOXStream s(&whole, true, oldPassword, mox::zlibFastest, 0);
            s.WriteBuffer(before.data(), int32_t(before.size()));
        }
        std::set<uint8_t> marks;
        // The store stopped at each of its writes: the states it leaves marked.
        for (size_t n = 1;; ++n) {
            TCrashingStream store(StreamBytes(whole), n);
            try {
                TMOXStream s(&store, false, oldPassword, mox::zlibFastest, 0);
                s.Seek(1100, mox::soBeginning);
                s.WriteBuffer(patch.data(), int32_t(patch.size()));
                break;
            } catch (const std::exception&) {
            }
            const Bytes interrupted = store.Content();
            if (interrupted[27] == 0) continue;
            marks.insert(interrupted[27]);
            TMemoryStream in, out;
            moxtest::SetContents(in, interrupted);
            ASSERT_FALSE(mox::MOXDecompressStream(&in, &out, oldPassword, true));
            const Bytes old = moxtest::Contents(out);
            for (const bool compress : {true, false}) {
                SCOPED_TRACE(std::string(compress ? "MOXCompressStream" : "TMOXStream create") +
                             " over the store stopped in write " + std::to_string(n) + ", mark " +
                             std::to_string(interrupted[27]));
                auto create = [&](mox::TStream& data) {
                    if (compress) {
                        TMemoryStream empty;
                        mox::MOXCompressStream(&empty, &data, newPassword, mox::zlibFastest);
                    } else {
                        TMOXStream s(&data, true, newPassword, mox::zlibFastest, 0);
                    }
                };
                // Also under no password and a wrong one: a header that asks for a password is
                // the old one or the whole new one.
                const moxtest::TReplacement r{oldPassword, newPassword, old, Bytes{}, Completed(interrupted, create),
                                              1024, interrupted};
                const auto failures = CrashInTheHeaderWrites(interrupted, create, false, [&](const Bytes& stored) {
                    std::string found, why = JudgeCreate(stored, {newPassword, oldPassword}, false, true, {old, Bytes{}});
                    const std::string passwords = moxtest::JudgeReplacement(stored, r, found);
                    return why.empty() || passwords.empty() ? why + passwords : why + "; " + passwords;
                });
                EXPECT_TRUE(failures.empty()) << FirstLines(failures);
            }
        }
        EXPECT_EQ(marks, (std::set<uint8_t>{1, 2, 3})) << "the store no longer leaves every mark";
    }
}

}  // namespace
