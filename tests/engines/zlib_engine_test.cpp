// The zlib adapter against the real zlib: its streams are read by uncompress, zlib's
// streams are read by the adapter, and damaged input ends in the empty result.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mox/engines.h"
#include "engines/adapter_test_util.h"

namespace mox {
namespace {

using testing::Bytes;
using testing::Noise;
using testing::Out;
using testing::Text;

struct Samples {
    const char* name;
    Bytes data;
};
const std::vector<Samples>& Inputs() {
    static const std::vector<Samples> inputs = {
        {"one byte", Bytes{'x'}},
        {"text", Text(300000)},
        {"noise", Noise(70000)},
        {"zeros", Bytes(1 << 20, 0)},
    };
    return inputs;
}

Bytes ZlibCompress(const Bytes& in, int level) {
    uLongf n = compressBound(uLong(in.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), level), Z_OK);
    out.resize(n);
    return out;
}

Bytes ZlibUncompress(const Bytes& in, size_t size) {
    Bytes out(size + 1);
    uLongf n = uLongf(out.size());
    EXPECT_EQ(uncompress(out.data(), &n, in.data(), uLong(in.size())), Z_OK);
    out.resize(n);
    return out;
}

TEST(ZlibCompress, StreamsAreZlibsOwnAndReadByUncompress) {
    for (const auto& [name, data] : Inputs())
        for (int level : {0, 1, 5, 9}) {
            SCOPED_TRACE(std::string(name) + " level " + std::to_string(level));
            Out out;
            ZLIBCompressBuf(data.data(), int32_t(data.size()), out.buf, out.bytes, uint8_t(level));
            // Same library, same defaults: the very bytes compress2 writes.
            EXPECT_EQ(out.Data(), ZlibCompress(data, level));
            EXPECT_EQ(ZlibUncompress(out.Data(), data.size()), data);
        }
}

TEST(ZlibCompress, EmptyInputGivesTheEmptyStream) {
    const std::vector<std::pair<int, Bytes>> cases = {
        {1, {0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {5, {0x78, 0x5E, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {9, {0x78, 0xDA, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {0, {0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}},
    };
    for (const auto& [level, stream] : cases) {
        Out out;
        ZLIBCompressBuf(nullptr, 0, out.buf, out.bytes, uint8_t(level));
        EXPECT_EQ(out.Data(), stream) << "level " << level;
    }
}

TEST(ZlibCompress, RefusalsRaiseAndLeaveNothing) {
    const Bytes data = Text(1000);
    struct Case {
        const void* in;
        int32_t bytes;
        int level;
        const char* message;
    } cases[] = {
        {data.data(), 1000, 10, "error -2"},
        {data.data(), 1000, 255, "error -2"},
        {data.data(), -1, 1, "error -2"},
        {data.data(), INT32_MIN, 9, "error -2"},
        {nullptr, 10, 1, "error -2"},
    };
    for (const auto& c : cases) {
        Out out;
        try {
            ZLIBCompressBuf(c.in, c.bytes, out.buf, out.bytes, uint8_t(c.level));
            ADD_FAILURE() << "no exception for level " << c.level << ", " << c.bytes << " bytes";
        } catch (const ECompressionError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(out.buf, nullptr);
        EXPECT_EQ(out.bytes, 0);
    }
}

TEST(ZlibDecompress, ReadsZlibStreamsWithAnyEstimate) {
    for (const auto& [name, data] : Inputs())
        for (int level : {1, 5, 9}) {
            const Bytes stream = ZlibCompress(data, level);
            const int32_t size = int32_t(data.size());
            for (int32_t estimate : {0, size, size / 2, 1, size + 4096}) {
                SCOPED_TRACE(std::string(name) + " level " + std::to_string(level) + " estimate " +
                             std::to_string(estimate));
                Out out;
                ZLIBDecompressBuf(stream.data(), int32_t(stream.size()), estimate, out.buf, out.bytes);
                ASSERT_EQ(out.bytes, size);
                EXPECT_EQ(out.Data(), data);
            }
        }
}

TEST(ZlibDecompress, IgnoresBytesAfterTheStream) {
    const Bytes data = Text(5000);
    Bytes stream = ZlibCompress(data, 9);
    const Bytes junk = Noise(100);
    stream.insert(stream.end(), junk.begin(), junk.end());
    Out out;
    ZLIBDecompressBuf(stream.data(), int32_t(stream.size()), 0, out.buf, out.bytes);
    EXPECT_EQ(out.Data(), data);
}

TEST(ZlibDecompress, WindowSizeInTheHeaderIsZlibsVerdict) {
    // Distances of 6,000 bytes under headers that declare windows of 256 bytes to 32 KiB
    // (and two sizes zlib refuses): whatever zlib's one call makes of them, with its output
    // growing or not, the adapter returns.
    Bytes data = Noise(6000);
    data.insert(data.end(), data.begin(), data.end());
    const Bytes stream = ZlibCompress(data, 9);
    for (int cinfo = 0; cinfo <= 9; ++cinfo) {
        Bytes relabelled = stream;
        relabelled[0] = uint8_t(cinfo << 4 | 8);
        relabelled[1] = uint8_t(relabelled[1] & 0xE0);
        relabelled[1] = uint8_t(relabelled[1] + (31 - (relabelled[0] * 256 + relabelled[1]) % 31) % 31);
        Bytes expected(data.size() + 1);
        uLongf n = uLongf(expected.size());
        const bool zlibReads = uncompress(expected.data(), &n, relabelled.data(), uLong(relabelled.size())) == Z_OK;
        expected.resize(zlibReads ? n : 0);
        for (int32_t estimate : {0, int32_t(data.size())}) {
            SCOPED_TRACE("window bits " + std::to_string(cinfo + 8) + " estimate " + std::to_string(estimate));
            Out out;
            ZLIBDecompressBuf(relabelled.data(), int32_t(relabelled.size()), estimate, out.buf, out.bytes);
            EXPECT_EQ(out.Data(), expected);
        }
        EXPECT_EQ(zlibReads, cinfo <= 7);
    }
}

TEST(ZlibDecompress, BadInputGivesTheEmptyResult) {
    const Bytes data = Text(20000);
    const Bytes good = ZlibCompress(data, 5);
    auto flipped = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x10;
        return b;
    };
    Bytes withDictionary;
    {
        z_stream z{};
        ASSERT_EQ(deflateInit(&z, 9), Z_OK);
        ASSERT_EQ(deflateSetDictionary(&z, (const Bytef*)"the block", 9), Z_OK);
        withDictionary.resize(deflateBound(&z, uLong(data.size())));
        z.next_in = const_cast<Bytef*>(data.data());
        z.avail_in = uInt(data.size());
        z.next_out = withDictionary.data();
        z.avail_out = uInt(withDictionary.size());
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        withDictionary.resize(z.total_out);
        deflateEnd(&z);
    }
    const Bytes empty, garbage = Noise(5000);
    const Bytes emptyStream = ZlibCompress(Bytes(), 9);
    struct Case {
        const char* name;
        Bytes in;
        int32_t estimate;
    } cases[] = {
        {"empty", empty, 0},
        {"empty with estimate", empty, 100},
        {"garbage", garbage, 0},
        {"cut in the header", Bytes(good.begin(), good.begin() + 1), 0},
        {"cut in the data", Bytes(good.begin(), good.begin() + good.size() / 2), 0},
        {"cut in the data, exact estimate", Bytes(good.begin(), good.begin() + good.size() / 2), 20000},
        {"cut in the trailer", Bytes(good.begin(), good.end() - 1), 20000},
        {"header flipped", flipped(1), 0},
        {"data flipped", flipped(good.size() / 2), 20000},
        {"checksum flipped", flipped(good.size() - 2), 20000},
        {"preset dictionary", withDictionary, 0},
        {"stream of no data", emptyStream, 0},
    };
    for (const auto& c : cases) {
        Out out;
        EXPECT_NO_THROW(ZLIBDecompressBuf(c.in.empty() ? nullptr : c.in.data(), int32_t(c.in.size()),
                                          c.estimate, out.buf, out.bytes))
            << c.name;
        EXPECT_EQ(out.buf, nullptr) << c.name;
        EXPECT_EQ(out.bytes, 0) << c.name;
    }

    // Sizes that cannot be right.
    for (auto [bytes, estimate] : {std::pair{-1, 0}, {int32_t(good.size()), -1}, {INT32_MIN, INT32_MIN}}) {
        Out out;
        ZLIBDecompressBuf(good.data(), bytes, estimate, out.buf, out.bytes);
        EXPECT_EQ(out.buf, nullptr);
        EXPECT_EQ(out.bytes, 0);
    }
}

TEST(ZlibDecompress, AnEstimateBeyondWhatDeflateCanHoldIsNotAllocated) {
    // 64 bytes of input cannot hold 2 GiB; the claim must not become a 2 GiB block.
    const Bytes data = Text(300);
    const Bytes stream = ZlibCompress(data, 9);
    Out out;
    ZLIBDecompressBuf(stream.data(), int32_t(stream.size()), INT32_MAX, out.buf, out.bytes);
    EXPECT_EQ(out.Data(), data);
}

TEST(ZlibDecompress, LargeExpansionWithoutEstimate) {
    // A few KiB that expand a thousandfold: the output grows many times.
    const Bytes data(16 << 20, 'a');
    const Bytes stream = ZlibCompress(data, 9);
    Out out;
    ZLIBDecompressBuf(stream.data(), int32_t(stream.size()), 0, out.buf, out.bytes);
    ASSERT_EQ(out.bytes, int32_t(data.size()));
    EXPECT_EQ(out.Data(), data);
}

// Zeros deflated at level 1, fed in 1 MiB pieces; a few MiB of stream.
Bytes ZeroStream(int64_t size) {
    const Bytes zeros(1 << 20, 0);
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 1), Z_OK);
    Bytes out;
    Bytef piece[1 << 16];
    for (int64_t left = size; ;) {
        const uInt n = uInt(std::min<int64_t>(left, int64_t(zeros.size())));
        left -= n;
        z.next_in = const_cast<Bytef*>(zeros.data());
        z.avail_in = n;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = piece;
            z.avail_out = sizeof piece;
            deflate(&z, flush);
            out.insert(out.end(), piece, piece + (sizeof piece - z.avail_out));
        } while (z.avail_out == 0);
        if (left == 0) break;
    }
    deflateEnd(&z);
    return out;
}

// Several seconds and 2 GiB of memory: a long test.
TEST(ZlibLong, DecompressResultsUpToInt32MaxAndNotBeyond) {
    {
        const Bytes stream = ZeroStream(INT32_MAX);
        Out out;
        ZLIBDecompressBuf(stream.data(), int32_t(stream.size()), 0, out.buf, out.bytes);
        ASSERT_EQ(out.bytes, INT32_MAX);
        EXPECT_EQ(static_cast<uint8_t*>(out.buf)[INT32_MAX - 1], 0);
    }
    const Bytes stream = ZeroStream(int64_t(INT32_MAX) + 1);
    for (int32_t estimate : {0, INT32_MAX}) {
        Out out;
        ZLIBDecompressBuf(stream.data(), int32_t(stream.size()), estimate, out.buf, out.bytes);
        EXPECT_EQ(out.buf, nullptr);
        EXPECT_EQ(out.bytes, 0);
    }
}

// 4 GiB of memory: a long test. Stored blocks add a few bytes to each 64 KiB,
// so the largest input cannot fit.
TEST(ZlibLong, CompressStreamBeyondInt32MaxRaises) {
    const Bytes data(INT32_MAX, 0);
    Out out;
    try {
        ZLIBCompressBuf(data.data(), INT32_MAX, out.buf, out.bytes, 0);
        ADD_FAILURE() << "no exception";
    } catch (const ECompressionError& e) {
        EXPECT_STREQ(e.what(), "error -5");
    }
    EXPECT_EQ(out.buf, nullptr);
    EXPECT_EQ(out.bytes, 0);
}

TEST(ZlibEngine, CallsInParallelThreads) {
    const Bytes data = Text(100000);
    std::vector<std::thread> threads;
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                void* c = nullptr;
                int32_t cn = 0;
                ZLIBCompressBuf(data.data(), int32_t(data.size()), c, cn, uint8_t(1 + t % 9));
                void* d = nullptr;
                int32_t dn = 0;
                ZLIBDecompressBuf(c, cn, 0, d, dn);
                ok[t] += dn == int32_t(data.size()) && std::memcmp(d, data.data(), data.size()) == 0;
                FreeMem(c);
                FreeMem(d);
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 5) << "thread " << t;
}

TEST(ZlibChecks, PassCodesAndRaiseNegativeOnes) {
    for (int32_t code : {0, 1, 2, 100}) {
        EXPECT_EQ(CCheck(code), code);
        EXPECT_EQ(DCheck(code), code);
    }
    try {
        CCheck(-3);
        ADD_FAILURE();
    } catch (const ECompressionError& e) {
        EXPECT_STREQ(e.what(), "error -3");
    }
    try {
        DCheck(-3);
        ADD_FAILURE();
    } catch (const EDecompressionError& e) {
        EXPECT_STREQ(e.what(), "error");
    }
    EXPECT_THROW(CCheck(-1), EZlibError);
    EXPECT_THROW(DCheck(INT32_MIN), EZlibError);
}

TEST(ZlibChecks, MessageRecordsAndMemoryRoutines) {
    EXPECT_EQ(_sTargetBufferTooSmall.Identifier, 65520);
    EXPECT_EQ(LoadResString(_sTargetBufferTooSmall), u"ZLib error: target buffer may be too small");
    EXPECT_EQ(_sInvalidStreamOp.Identifier, 65521);
    EXPECT_EQ(LoadResString(_sInvalidStreamOp), u"Invalid stream operation");
    EXPECT_EQ(FindModuleOf(_sInvalidStreamOp.Module), FindModuleOf(reinterpret_cast<const void*>(&CCheck)));

    auto* p = static_cast<uint8_t*>(ZlibAllocMem(nullptr, 10, 100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0);
    ZlibFillMem(p, 0x5A, 1000);
    ZlibCopyMem(p + 1, p, 999);
    EXPECT_EQ(p[999], 0x5A);
    ZlibFreeMem(nullptr, p);
    EXPECT_EQ(ZlibAllocMem(nullptr, 65536, 65536), nullptr);  // the product passes 32 bits
    EXPECT_EQ(ZlibAllocMem(nullptr, -1, 16), nullptr);
    debugStr("ignored");
}

}  // namespace
}  // namespace mox
