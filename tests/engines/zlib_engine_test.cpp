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

// Deflate data written bit by bit after RFC 1951, for streams that no encoder writes.
class BitWriter {
public:
    // Header fields and extra bits go least significant bit first.
    void Bits(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
    }
    // Huffman codes go most significant bit first.
    void Code(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
    }
    // The zlib stream of these data, its Adler-32 computed over content: the reading the
    // stream is meant to have.
    Bytes Zlib(const Bytes& content) const {
        Bytes s = {0x78, 0x01};
        s.insert(s.end(), FBytes.begin(), FBytes.end());
        if (FCount != 0) s.push_back(FPartial);
        const uLong a = adler32(adler32(0, nullptr, 0), content.data(), uInt(content.size()));
        for (int shift = 24; shift >= 0; shift -= 8) s.push_back(uint8_t(a >> shift));
        return s;
    }

private:
    void Bit(uint32_t bit) {
        FPartial = uint8_t(FPartial | bit << FCount);
        if (++FCount == 8) {
            FBytes.push_back(FPartial);
            FPartial = 0;
            FCount = 0;
        }
    }
    Bytes FBytes;
    uint8_t FPartial = 0;
    int FCount = 0;
};

// The canonical code of a list of code lengths (RFC 1951, 3.2.2).
class Huffman {
public:
    explicit Huffman(std::vector<int> lengths) : FLength(std::move(lengths)), FCode(FLength.size()) {
        int count[16] = {}, next[16] = {};
        for (int l : FLength) count[l]++;
        count[0] = 0;
        for (int bits = 1, code = 0; bits < 16; ++bits) next[bits] = code = (code + count[bits - 1]) << 1;
        for (size_t s = 0; s < FLength.size(); ++s)
            if (FLength[s] != 0) FCode[s] = uint32_t(next[FLength[s]]++);
    }
    void Put(BitWriter& w, int symbol) const { w.Code(FCode[size_t(symbol)], FLength[size_t(symbol)]); }

private:
    std::vector<int> FLength;
    std::vector<uint32_t> FCode;
};

const Huffman& FixedLiterals() {
    static const Huffman code([] {
        std::vector<int> l(288);
        for (int s = 0; s < 288; ++s) l[size_t(s)] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        return l;
    }());
    return code;
}
const Huffman& FixedDistances() {
    static const Huffman code(std::vector<int>(32, 5));
    return code;
}

// Code lengths as the entries (symbol, extra bits) of the code-length alphabet.
using LengthRun = std::vector<std::pair<int, int>>;

// Lengths entry by entry, runs of zeros as symbol 18 or 17.
LengthRun Runs(const std::vector<int>& lengths) {
    LengthRun out;
    for (size_t i = 0; i < lengths.size();) {
        size_t zeros = 0;
        while (i + zeros < lengths.size() && lengths[i + zeros] == 0 && zeros < 138) ++zeros;
        if (zeros >= 11) {
            out.push_back({18, int(zeros) - 11});
        } else if (zeros >= 3) {
            out.push_back({17, int(zeros) - 3});
        } else {
            out.push_back({lengths[i], 0});
            zeros = 1;
        }
        i += zeros;
    }
    return out;
}

// A dynamic block header that declares hlit and hdist codes and sends their lengths as
// given, under a complete code-length code (symbols 0-12 in 4 bits, 13-18 in 5).
void DynamicHeader(BitWriter& w, int hlit, int hdist, const LengthRun& lengths) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<int> codeLengths(19, 5);
    std::fill(codeLengths.begin(), codeLengths.begin() + 13, 4);
    w.Bits(1, 1);
    w.Bits(2, 2);
    w.Bits(uint32_t(hlit - 257), 5);
    w.Bits(uint32_t(hdist - 1), 5);
    w.Bits(19 - 4, 4);
    for (int s : order) w.Bits(uint32_t(codeLengths[size_t(s)]), 3);
    const Huffman code(codeLengths);
    for (const auto& [symbol, extra] : lengths) {
        code.Put(w, symbol);
        if (symbol >= 16) w.Bits(uint32_t(extra), symbol == 16 ? 2 : symbol == 17 ? 3 : 7);
    }
}

// A stream and the content it is meant to read as.
struct Crafted {
    Bytes stream, content;
};

// The literal/length code of the dynamic cases: 'a', 'b', end of block and length 3, with
// hlit lengths; and its code lengths followed by the distance lengths given (padded with
// zeros to count) and then by the entries in tail.
std::vector<int> SmallLiterals(int hlit) {
    std::vector<int> l(size_t(hlit), 0);
    l['a'] = 1;
    l['b'] = 2;
    l[256] = 3;
    l[257] = 3;
    return l;
}
LengthRun SmallLengths(int hlit, std::vector<int> distances, size_t count = 0, const LengthRun& tail = {}) {
    distances.resize(std::max(distances.size(), count), 0);
    LengthRun run = Runs(SmallLiterals(hlit));
    for (int l : distances) run.push_back({l, 0});
    run.insert(run.end(), tail.begin(), tail.end());
    return run;
}

// "ab", then a match of 3 whose distance is the one-bit code word given, in one dynamic
// block; the code lengths are sent as given.
Crafted AbThenMatch(int hlit, int hdist, const LengthRun& lengths, uint32_t word, const Bytes& content) {
    BitWriter w;
    DynamicHeader(w, hlit, hdist, lengths);
    const Huffman lit(SmallLiterals(hlit));
    lit.Put(w, 'a');
    lit.Put(w, 'b');
    lit.Put(w, 257);
    w.Code(word, 1);
    lit.Put(w, 256);
    return {w.Zlib(content), content};
}

// "xyz" in a fixed block, then a dynamic block whose only literal/length code is the end
// of block in one bit, ended by the other bit.
Crafted EndedByTheUnusedWord() {
    BitWriter w;
    w.Bits(0, 1);
    w.Bits(1, 2);
    for (char c : {'x', 'y', 'z'}) FixedLiterals().Put(w, c);
    FixedLiterals().Put(w, 256);
    std::vector<int> lit(257, 0);
    lit[256] = 1;
    LengthRun lengths = Runs(lit);
    lengths.push_back({0, 0});  // no distance code: a block of literals only
    DynamicHeader(w, 257, 1, lengths);
    w.Code(1, 1);
    const Bytes content = {'x', 'y', 'z'};
    return {w.Zlib(content), content};
}

// "abc" and a match at distance 3 of the length symbol given, in a fixed block.
Crafted FixedLength(int symbol, int length) {
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(1, 2);
    Bytes content = {'a', 'b', 'c'};
    for (char c : {'a', 'b', 'c'}) FixedLiterals().Put(w, c);
    FixedLiterals().Put(w, symbol);
    FixedDistances().Put(w, 2);
    FixedLiterals().Put(w, 256);
    for (int k = 0; k < length; ++k) content.push_back(content[content.size() - 3]);
    return {w.Zlib(content), content};
}

// A fixed block: the bytes 0-255, copies of them up to 24,766 bytes, and a match of 3 at
// distance symbol `symbol` with 13 extra bits of 100, which reads as `distance`.
Crafted FarMatch(int symbol, int distance) {
    BitWriter w;
    w.Bits(1, 1);
    w.Bits(1, 2);
    Bytes content;
    for (int b = 0; b < 256; ++b) {
        FixedLiterals().Put(w, b);
        content.push_back(uint8_t(b));
    }
    for (int i = 0; i < 95; ++i) {
        FixedLiterals().Put(w, 285);  // length 258
        FixedDistances().Put(w, 15);  // distances 193-256
        w.Bits(63, 6);
        for (int k = 0; k < 258; ++k) content.push_back(content[content.size() - 256]);
    }
    FixedLiterals().Put(w, 257);
    FixedDistances().Put(w, symbol);
    w.Bits(100, 13);
    FixedLiterals().Put(w, 256);
    for (int k = 0; k < 3; ++k) content.push_back(content[content.size() - size_t(distance)]);
    return {w.Zlib(content), content};
}

// zlib's reason for refusing a stream, "" when it reads it.
std::string ZlibRefusal(const Bytes& stream) {
    Bytes out(1 << 16);
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = uInt(stream.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int r = inflate(&z, Z_FINISH);
    const std::string reason = r == Z_STREAM_END ? "" : z.msg != nullptr ? z.msg : "no message";
    inflateEnd(&z);
    return reason;
}

TEST(ZlibDecompress, InvalidConstructsLibdeflateReadsNeedTheirChecksum) {
    // Each stream carries one invalid construct that libdeflate reads and zlib refuses (the
    // list in engines.h), and the Adler-32 of libdeflate's reading: the adapter returns that
    // reading. With any other checksum the stream is refused, as zlib refuses it.
    const Bytes ababa = {'a', 'b', 'a', 'b', 'a'};
    const struct Case {
        const char* name;
        Crafted crafted;
        const char* zlibSays;
    } cases[] = {
        {"287 literal/length codes declared", AbThenMatch(287, 2, SmallLengths(287, {1, 1}), 1, ababa),
         "too many length or distance symbols"},
        {"32 distance codes declared", AbThenMatch(258, 32, SmallLengths(258, {1, 1}, 32), 1, ababa),
         "too many length or distance symbols"},
        {"a repeat of 11 zero lengths, 10 past the count",
         AbThenMatch(258, 3, SmallLengths(258, {1, 1}, 0, {{18, 0}}), 1, ababa), "invalid bit length repeat"},
        {"a repeat of the last length 3 times, 2 past the count",
         AbThenMatch(258, 2, SmallLengths(258, {1}, 0, {{16, 0}}), 1, ababa), "invalid bit length repeat"},
        {"length symbol 286 in a fixed block", FixedLength(286, 258), "invalid literal/length code"},
        {"length symbol 287 in a fixed block", FixedLength(287, 258), "invalid literal/length code"},
        {"the unused word of a one-symbol distance code (distance 2)",
         AbThenMatch(258, 2, SmallLengths(258, {0, 1}), 1, ababa), "invalid distance code"},
        {"the unused word of a one-symbol literal/length code (end of block)", EndedByTheUnusedWord(),
         "invalid literal/length code"},
        {"distance symbol 30 in a fixed block", FarMatch(30, 24577 + 100), "invalid distance code"},
        {"distance symbol 31 in a fixed block", FarMatch(31, 24577 + 100), "invalid distance code"},
        {"a word of an empty distance code (distance 1)",
         AbThenMatch(258, 1, SmallLengths(258, {0}), 0, {'a', 'b', 'b', 'b', 'b'}), "invalid distance code"},
    };
    for (const auto& [name, crafted, zlibSays] : cases) {
        SCOPED_TRACE(name);
        const auto& [stream, content] = crafted;
        EXPECT_EQ(ZlibRefusal(stream), zlibSays);
        for (int32_t estimate : {0, int32_t(content.size())}) {
            Out out;
            ZLIBDecompressBuf(stream.data(), int32_t(stream.size()), estimate, out.buf, out.bytes);
            EXPECT_EQ(out.Data(), content) << "estimate " << estimate;
        }
        Bytes otherSum = stream;
        otherSum.back() ^= 1;
        Out out;
        ZLIBDecompressBuf(otherSum.data(), int32_t(otherSum.size()), 0, out.buf, out.bytes);
        EXPECT_EQ(out.buf, nullptr);
        EXPECT_EQ(out.bytes, 0);
    }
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
