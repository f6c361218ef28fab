// Sizes that a damaged header or record claims: reading such a container commits memory only
// as its stored bytes produce content. The zeros a salvage writes for a block that cannot be
// read come from a small buffer; the destination grows, the process does not.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "containers/container_test_util.h"
#include "containers/outside_codecs.h"
#include "mox/streams.h"
#include "streams/fault_stream.h"
#include "streams/model_test_util.h"

using namespace mox;
using namespace moxtest;

namespace {

constexpr int64_t kMiB = 1 << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
constexpr uint32_t kClaim = 0x7FFFFFFF;  // the largest block and content a container may hold

// 128-byte header, one 16-byte record and one stored byte: blocks of 2 GiB claimed, one block
// of 2 GiB claimed over a single byte that decodes to nothing.
Bytes ClaimingContainer(TMOXCompressionLevel level) {
    Bytes b(145, 0);
    std::memcpy(b.data(), "QTZB", 4);
    Put32(b, 4, kClaim);  // block size
    Put32(b, 12, 1);      // block count
    b[20] = level;
    Put32(b, 128, 1);       // packed size
    Put32(b, 132, kClaim);  // true size
    Put32(b, 136, 0x12345678);
    Put32(b, 140, 145);  // the end of the last block
    b[144] = 0x78;
    return b;
}

// A file that must hold exactly `size` zero bytes (sampled: every 64 MiB and the end).
std::string ZerosCheck(const std::filesystem::path& path, int64_t size) {
    if (int64_t(std::filesystem::file_size(path)) != size)
        return "the destination holds " + std::to_string(std::filesystem::file_size(path)) + " bytes";
    std::ifstream in(path, std::ios::binary);
    char sample[4096];
    for (int64_t at = 0; at < size; at += 64 * kMiB)
        for (const int64_t where : {at, std::max<int64_t>(0, size - int64_t(sizeof sample))}) {
            in.seekg(where);
            in.read(sample, sizeof sample);
            for (std::streamsize i = 0; i < in.gcount(); ++i)
                if (sample[i] != 0) return "a nonzero byte near " + std::to_string(where);
        }
    return "";
}

}  // namespace

TEST(StreamClaimedSize, HugeBlockClaimsOverAFewBytesCommitLittleMemory) {
    const char* decodeError = "TMOXStream.LoadBlock - decompression error.";
    char tmpl[] = "/tmp/mox-claims-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    const std::filesystem::path destPath = dir / "dest";
    // Each operation on an open container (or on the data stream, for the whole-stream
    // function); returns what went wrong.
    struct Case {
        const char* what;
        std::function<std::string(TMemoryStream& data, TFileStream& dest)> run;
        bool zeros;  // the destination must then hold the claimed size in zeros
    };
    auto expectRaise = [&](const std::function<void()>& f) {
        const std::string m = MessageOf(f);
        return m == decodeError ? std::string() : "raised \"" + m + "\"";
    };
    const Case cases[] = {
        {"Read",
         [&](TMemoryStream& data, TFileStream&) {
             TMOXStream st(&data, false, u"", moxNone, 0);
             Bytes piece(64 << 10);
             return expectRaise([&] { st.Read(piece.data(), int32_t(piece.size())); });
         },
         false},
        {"SaveToStream",
         [&](TMemoryStream& data, TFileStream& dest) {
             TMOXStream st(&data, false, u"", moxNone, 0);
             return expectRaise([&] { st.SaveToStream(dest, false); });
         },
         false},
        {"SaveToStream, errors ignored",
         [&](TMemoryStream& data, TFileStream& dest) {
             TMOXStream st(&data, false, u"", moxNone, 0);
             st.SaveToStream(dest, true);
             return std::string();
         },
         true},
        {"MOXDecompressStream",
         [&](TMemoryStream& data, TFileStream& dest) {
             return MOXDecompressStream(&data, &dest, u"", false) ? "true" : "";
         },
         false},
        {"MOXDecompressStream, errors ignored",
         [&](TMemoryStream& data, TFileStream& dest) {
             // The block was replaced by zeros: not a whole success.
             return MOXDecompressStream(&data, &dest, u"", true) ? "true" : "";
         },
         true},
    };
    for (const TMOXCompressionLevel level : {zlibNormal, ppmNormal, bzipNormal}) {
        for (const Case& c : cases) {
            // Two gigabytes of zeros reach the disk; once, through zlib, is enough.
            if (c.zeros && level != zlibNormal) continue;
            SCOPED_TRACE(std::string(c.what) + " at level " + std::to_string(level));
            const TChildOutcome o = InChild([&] {
                TMemoryStream data;
                SetStreamBytes(data, ClaimingContainer(level));
                std::string failures;
                {
                    TFileStream dest(U(destPath), fmCreate);
                    failures = c.run(data, dest);
                }
                if (failures.empty() && c.zeros) failures = ZerosCheck(destPath, kClaim);
                if (failures.empty() && !c.zeros && std::filesystem::file_size(destPath) != 0)
                    failures = "the destination was written";
                std::filesystem::remove(destPath);
                return failures;
            });
            EXPECT_EQ(o.text, "");
            // The PPM decoder takes a block of the recorded size and the bzip2 adapter starts
            // from it: address space only, which the process commits as bytes are decoded, but
            // the address sanitizer writes shadow for all of it up front.
            if (!kSanitized || level == zlibNormal) EXPECT_LT(o.peakGrowth, 64 * kMiB);
        }
    }
    std::filesystem::remove_all(dir);
}

// Behind a full last block, a record that fits the data stream is decoded by every open (is
// the count lowered?) and by the salvage walk past the count: a block size and a record that
// claim 2 GiB over one stored byte cost address space there, not memory.
TEST(StreamClaimedSize, ARecordBehindTheLastBlockIsDecodedWithinLittleMemory) {
    for (const TMOXCompressionLevel level : {zlibNormal, ppmNormal, bzipNormal}) {
        SCOPED_TRACE("level " + std::to_string(level));
        Bytes stored = ClaimingContainer(level);
        const Bytes behind = [] {
            Bytes r(17, 0);
            Put32(r, 0, 1);       // packed size
            Put32(r, 4, kClaim);  // true size: a full block
            Put32(r, 8, 0x12345678);
            Put32(r, 12, 145 + 17);
            r[16] = 0x78;
            return r;
        }();
        stored.insert(stored.end(), behind.begin(), behind.end());
        const TChildOutcome o = InChild([&] {
            TMemoryStream data;
            SetStreamBytes(data, stored);
            std::string failures = MessageOf([&] { TMOXStream st(&data, false, u"", moxNone, 0); });
            // The salvage opens, walks past the count, then fails at once on a destination
            // that takes nothing.
            TFaultStream dest;
            dest.SetReadOnly(true);
            if (MOXDecompressStream(&data, &dest, u"", true)) failures += "; the salvage returns true";
            if (StreamBytes(data) != stored) failures += "; the data stream changed";
            return failures;
        });
        EXPECT_EQ(o.text, "");
        if (!kSanitized || level == zlibNormal) EXPECT_LT(o.peakGrowth, 64 * kMiB);
    }
}

namespace {

// A container whose index holds a record that claims a size its place denies, as a record
// torn by an interrupted store can: every block but the last stands for a full block.
class TTornIndex : public TMOXStream {
public:
    using TMOXStream::TMOXStream;
    void ClaimTrueSize(int32_t k, uint32_t size) { headers->Items[size_t(k)].trueSize = size; }
};

}  // namespace

TEST(StreamClaimedSize, SalvageZerosFollowTheBlockPlaceNotTheClaim) {
    // Three blocks of 1,000, 1,000 and 500 bytes; block 1's stored bytes do not decode.
    constexpr int32_t kBlock = 1000;
    const Bytes content = SampleText(2500, 3);
    Bytes stored = plainmodel::WriteContainer(content, zlibNormal, "", kBlock, 0);
    const plainmodel::Chain chain = plainmodel::WalkChain(stored);
    ASSERT_EQ(chain.records.size(), 3u);
    const size_t at = size_t(chain.records[1].offset) + 16;
    std::fill(stored.begin() + long(at), stored.begin() + long(at + chain.records[1].packedSize), 0);
    Bytes expected = content;
    std::fill(expected.begin() + kBlock, expected.begin() + 2 * kBlock, 0);
    for (const uint32_t claim : {1u, 300u, uint32_t(kBlock), 0x7FFFFFFFu}) {
        SCOPED_TRACE("block 1 claims " + std::to_string(claim));
        TMemoryStream data;
        SetStreamBytes(data, stored);
        TTornIndex st(&data, false, u"", moxNone, 0);
        st.ClaimTrueSize(1, claim);
        TMemoryStream out;
        EXPECT_EQ(MessageOf([&] { st.SaveToStream(out, true); }), "");
        EXPECT_EQ(StreamBytes(out), expected);
    }
}
