// The bzip2 adapter against libbz2's own one-call functions, and the error codes that
// damaged input and bad parameters raise.
#include <gtest/gtest.h>
#include <bzlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "mox/engines.h"
#include "engines/adapter_test_util.h"

namespace mox {
namespace {

using testing::Bytes;
using testing::Noise;
using testing::Out;
using testing::Text;

// Sizes the output as the input plus one percent plus 601 bytes, so 250000 input bytes get a
// 253101-byte buffer. n goes in as that capacity and comes back as the stream length.
Bytes BzCompress(const Bytes& in, int blockSize) {
    Bytes out(in.size() + in.size() / 100 + 601);
    unsigned n = unsigned(out.size());
    // An empty vector may hand back a null data pointer, so a one-byte local stands in as the
    // source. libbz2 therefore always gets a non-null source, even with a length of 0.
    char dummy = 0;
    // Block size 1 to 9, verbosity 0 and work factor 0 are libbz2's usual settings. The adapter
    // must match exactly this stream.
    EXPECT_EQ(BZ2_bzBuffToBuffCompress((char*)out.data(), &n, in.empty() ? &dummy : (char*)in.data(),
                                       unsigned(in.size()), blockSize, 0, 0),
              BZ_OK);
    out.resize(n);
    return out;
}

Bytes BzDecompress(const Bytes& in, size_t size) {
    // Leaves one byte more than the expected size. A result longer than expected can then still
    // decode and fail the comparison as a length mismatch.
    Bytes out(size + 1);
    unsigned n = unsigned(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffDecompress((char*)out.data(), &n, (char*)in.data(), unsigned(in.size()), 0, 0),
              BZ_OK);
    out.resize(n);
    return out;
}

// Runs f and returns the message of the EBZDecompressionError / EBZCompressionError it
// raises ("" when none), checking that nothing is left behind.
template <class E, class F>
std::string Raised(F f, Out& out) {
    // Only E is caught; any other exception type passes through to the test. Returning "" when
    // nothing is thrown makes the caller's message comparison fail visibly.
    try {
        f();
    } catch (const E& e) {
        // Out starts with buf at 1 and bytes at -1. These two checks therefore prove the adapter
        // reset both outputs before raising.
        EXPECT_EQ(out.buf, nullptr);
        EXPECT_EQ(out.bytes, 0);
        return e.what();
    }
    return "";
}

// Built once on first call and shared by every test. The one-byte, 1 MiB zeros and noise cases
// cover the tiny, highly repetitive and incompressible extremes.
const std::vector<std::pair<const char*, Bytes>>& Inputs() {
    static const std::vector<std::pair<const char*, Bytes>> inputs = {
        {"one byte", Bytes{'x'}},
        {"text", Text(250000)},
        {"noise", Noise(50000)},
        {"zeros", Bytes(1 << 20, 0)},
    };
    return inputs;
}

TEST(BZCompress, StreamsAreLibbz2sOwnAndReadByIt) {
    for (const auto& [name, data] : Inputs())
        for (int blockSize : {1, 2, 6, 9}) {
            SCOPED_TRACE(std::string(name) + " block size " + std::to_string(blockSize));
            Out out;
            // The adapter's stream is compared byte for byte with libbz2's at the same block size.
            // It is then decoded by libbz2, so both format and content are checked.
            BZCompressBuf(data.data(), int32_t(data.size()), out.buf, out.bytes, blockSize);
            EXPECT_EQ(out.Data(), BzCompress(data, blockSize));
            EXPECT_EQ(BzDecompress(out.Data(), data.size()), data);
        }
}

TEST(BZCompress, EmptyInputGivesTheEmptyStream) {
    for (int blockSize : {2, 6, 9}) {
        // Only the fourth byte depends on the block size, computed as '0' + blockSize.
        const Bytes stream = {0x42, 0x5A, 0x68, uint8_t('0' + blockSize), 0x17, 0x72, 0x45,
                              0x38, 0x50, 0x90, 0x00, 0x00, 0x00, 0x00};
        const Bytes nothing;
        // A null pointer and a real pointer with a count of 0 must both give the same empty
        // stream.
        for (const void* in : {static_cast<const void*>(nullptr), static_cast<const void*>("x")}) {
            Out out;
            BZCompressBuf(in, 0, out.buf, out.bytes, blockSize);
            EXPECT_EQ(out.Data(), stream) << "block size " << blockSize;
        }
    }
}

// The cases are block sizes 0, 10 and -1 outside 1..9, counts of -1 and INT32_MIN, and a null
// input with a positive count. Each must raise BZ_PARAM_ERROR (-2) with the output reset.
TEST(BZCompress, RefusalsRaiseAndLeaveNothing) {
    const Bytes data = Text(1000);
    struct Case {
        const void* in;
        int32_t bytes;
        int32_t blockSize;
    } cases[] = {
        {data.data(), 1000, 0}, {data.data(), 1000, 10},  {data.data(), 1000, -1},
        {data.data(), -1, 9},   {data.data(), INT32_MIN, 2}, {nullptr, 10, 9},
    };
    for (const auto& c : cases) {
        Out out;
        EXPECT_EQ(Raised<EBZCompressionError>(
                      [&] { BZCompressBuf(c.in, c.bytes, out.buf, out.bytes, c.blockSize); }, out),
                  "error -2")
            << c.bytes << " bytes, block size " << c.blockSize;
    }
}

TEST(BZDecompress, ReadsLibbz2StreamsWithAnyEstimate) {
    for (const auto& [name, data] : Inputs())
        for (int blockSize : {2, 9}) {
            const Bytes stream = BzCompress(data, blockSize);
            const int32_t size = int32_t(data.size());
            // The estimates are none, exact, a third, a single byte and 1000 over. The decoder
            // must grow or trim its buffer so that out.bytes ends exactly at the real size.
            for (int32_t estimate : {0, size, size / 3, 1, size + 1000}) {
                SCOPED_TRACE(std::string(name) + " estimate " + std::to_string(estimate));
                Out out;
                BZDecompressBuf(stream.data(), int32_t(stream.size()), estimate, out.buf, out.bytes);
                ASSERT_EQ(out.bytes, size);
                EXPECT_EQ(out.Data(), data);
            }
        }
}

TEST(BZDecompress, LargeExpansionWithoutEstimate) {
    // Forty-odd bytes for 32 MiB: many rounds of growth, each decoding again.
    const Bytes data(32 << 20, 'z');
    const Bytes stream = BzCompress(data, 9);
    // Guards the premise: unless the stream is tiny, the test would not force the many growth
    // rounds it is meant to exercise.
    ASSERT_LT(stream.size(), 200u);
    Out out;
    BZDecompressBuf(stream.data(), int32_t(stream.size()), 0, out.buf, out.bytes);
    ASSERT_EQ(out.bytes, int32_t(data.size()));
    EXPECT_EQ(out.Data(), data);
}

TEST(BZDecompress, IgnoresBytesAfterTheStream) {
    const Bytes data = Text(3000);
    Bytes stream = BzCompress(data, 6);
    // Fifty 0xEE bytes after the end of the stream must be left unread rather than reported as
    // damage.
    stream.insert(stream.end(), 50, 0xEE);
    Out out;
    BZDecompressBuf(stream.data(), int32_t(stream.size()), 0, out.buf, out.bytes);
    EXPECT_EQ(out.Data(), data);
}

TEST(BZDecompress, BadInputRaisesTheNamedError) {
    const Bytes data = Text(20000);
    const Bytes good = BzCompress(data, 6);
    // Bytes 10-13 hold the first block's CRC; bytes from 4 on are the block magic.
    auto flipped = [&](size_t at) {
        Bytes b = good;
        b[at] ^= 0x01;
        return b;
    };
    struct Case {
        const char* name;
        Bytes in;
        int32_t bytes;  // -1: the whole of in
        int32_t estimate;
        const char* message;
    } cases[] = {
        {"empty, no estimate", {}, -1, 0, "error -2"},
        {"empty, estimate", {}, -1, 100, "error -7"},
        {"cut short", Bytes(good.begin(), good.begin() + good.size() / 2), -1, 20000, "error -7"},
        {"cut short, no estimate", Bytes(good.begin(), good.end() - 3), -1, 0, "error -7"},
        {"block checksum flipped", flipped(12), -1, 20000, "error -4"},
        {"block magic flipped", flipped(5), -1, 20000, "error -4"},
        {"not bzip2", Noise(1000), -1, 0, "error -5"},
        {"negative size", good, -5, 0, "error -2"},
        {"negative estimate", good, -1, -1, "error -2"},
        {"both negative", good, INT32_MIN, INT32_MIN, "error -2"},
    };
    for (const auto& c : cases) {
        Out out;
        // The sentinel -1 turns into the real length; any other value is passed as given, negative
        // ones included.
        const int32_t bytes = c.bytes == -1 ? int32_t(c.in.size()) : c.bytes;
        EXPECT_EQ(Raised<EBZDecompressionError>(
                      [&] {
                          // An empty case passes nullptr, so the null-with-zero-length path is the
                          // one tested.
                          BZDecompressBuf(c.in.empty() ? nullptr : c.in.data(), bytes, c.estimate,
                                          out.buf, out.bytes);
                      },
                      out),
                  c.message)
            << c.name;
    }
}

TEST(BZErrors, ClassesAndMessages) {
    try {
        BZInternalError(1007);
    } catch (const EBZip2Error& e) {
        EXPECT_STREQ(e.what(), "Compression Error 1007");
    }
    Out out;
    // Block size 0, and "abc" that is not a bzip2 stream, must both raise classes derived from
    // EBZip2Error. The decode error must also derive from Exception.
    EXPECT_THROW(BZCompressBuf("abc", 3, out.buf, out.bytes, 0), EBZip2Error);
    EXPECT_THROW(BZDecompressBuf("abc", 3, 0, out.buf, out.bytes), EBZip2Error);
    EXPECT_THROW(BZDecompressBuf("abc", 3, 0, out.buf, out.bytes), Exception);

    // The memory helpers: fill 64 bytes with 7, then copy over an overlapping range. Every byte
    // stays 7 whatever the copy direction.
    auto* p = static_cast<uint8_t*>(BZGetMem(64));
    ASSERT_NE(p, nullptr);
    BZFillMem(p, 7, 64);
    BZCopyMem(p, p + 1, 63);
    EXPECT_EQ(p[0], 7);
    BZFreeMem(p);
    // Freeing null must be accepted. Requests of 0 or a negative size return null instead of a
    // block.
    BZFreeMem(nullptr);
    EXPECT_EQ(BZGetMem(0), nullptr);
    EXPECT_EQ(BZGetMem(-1), nullptr);
}

}  // namespace
}  // namespace mox
