// The stored formats byte by byte, from outside the container code: containers assembled by
// hand from the real zlib and bzip2 libraries, zlib's CRC-32 and a cipher object of the
// toolkit used as the format prescribes (one fresh object per region, in place), read by the
// library; and the library's own containers taken apart the same way.
#include <cmath>

#include "containers/container_test_util.h"
#include "containers/outside_codecs.h"
#include "mox/containers.h"
#include "mox/toolkit.h"

using namespace mox;
using namespace moxtest;
namespace fs = std::filesystem;

namespace {

struct BufferFields {
    uint32_t trueSize = 0, crc = 0;
    uint8_t level = 0, crcMode = 0, encMethod = 0, hashMethod = 0;
    Bytes extra;
};

// 24-byte header, extra bytes, payload; packedSize and extraSize follow from the parts.
Bytes BufferContainer(const BufferFields& f, const Bytes& payload) {
    Bytes c(24, 0);
    std::memcpy(c.data(), "QTZB", 4);
    Put32(c, 4, static_cast<uint32_t>(payload.size()));
    Put32(c, 8, f.trueSize);
    Put32(c, 12, f.crc);
    c[16] = f.level;
    c[17] = f.crcMode;
    c[18] = f.encMethod;
    c[19] = f.hashMethod;
    Put32(c, 20, static_cast<uint32_t>(f.extra.size()));
    c.insert(c.end(), f.extra.begin(), f.extra.end());
    c.insert(c.end(), payload.begin(), payload.end());
    return c;
}

bool Read(const Bytes& container, const AnsiString& pw, Bytes* data) {
    auto copy = ExactCopy(container);
    Owned out;
    if (!MOXDecompressAndDecryptBuffer(copy.get(), static_cast<int32_t>(container.size()), out.p, out.n, pw))
        return false;
    *data = out.bytes();
    return true;
}

Bytes Write(const Bytes& in, TMOXCompressionLevel level, const AnsiString& pw, bool noCRC) {
    Owned out;
    EXPECT_TRUE(MOXCompressAndEncryptBuffer(in.data(), static_cast<int32_t>(in.size()), out.p, out.n, pw, level, noCRC));
    return out.bytes();
}

}  // namespace

TEST(ContainerFormat, HandBuiltBufferContainersAreRead) {
    const Bytes in = SampleText(20000, 3);
    const struct {
        const char* what;
        BufferFields fields;
        Bytes payload;
        AnsiString password;
    } cases[] = {
        {"zlib level 9 with checksum", {20000, PlainCrc(in), zlibMax, 1, 0, 0, {}}, Zlib(in, 9), ""},
        {"zlib, no checksum, extra bytes", {20000, 0, zlibFastest, 0, 0, 0, {0xEE, 0, 0x11}}, Zlib(in, 1), ""},
        {"bzip2, checksum mode 2", {20000, PlainCrc(in), bzipFastest, 2, 0, 0, {}}, Bzip2(in, 2), ""},
        {"stored, hash flag ignored", {20000, PlainCrc(in), moxNone, 1, 0, 9, {}}, in, ""},
        {"encrypted zlib", {20000, PlainCrc(in), zlibNormal, 1, 1, 1, {}}, Code("hand", Zlib(in, 5), true), "hand"},
        {"encryption flag 3", {20000, PlainCrc(in), bzipMax, 1, 3, 0, {1, 2}}, Code("hand", Bzip2(in, 9), true), "hand"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes container = BufferContainer(c.fields, c.payload);
        Bytes data;
        ASSERT_TRUE(Read(container, c.password, &data));
        EXPECT_TRUE(data == in);
        EXPECT_EQ(IsMOXBufferEncrypted(container.data()), c.fields.encMethod != 0);
        if (c.fields.crcMode != 0) {
            // The checksum covers the uncompressed bytes: one wrong bit in it is refused.
            BufferFields wrong = c.fields;
            wrong.crc ^= 0x80000000u;
            EXPECT_FALSE(Read(BufferContainer(wrong, c.payload), c.password, &data));
        }
    }
}

TEST(ContainerFormat, WrittenBufferContainersDecodeOutsideTheLibrary) {
    const Bytes in = SampleText(30000, 5);
    for (bool noCRC : {false, true}) {
        for (const AnsiString pw : {"", "outside"}) {
            const Bytes c = Write(in, zlibNormal, pw, noCRC);
            ASSERT_GT(c.size(), 24u);
            EXPECT_EQ(Bytes(c.begin(), c.begin() + 4), (Bytes{'Q', 'T', 'Z', 'B'}));
            EXPECT_EQ(Get32(c, 4), c.size() - 24);
            EXPECT_EQ(Get32(c, 8), in.size());
            EXPECT_EQ(Get32(c, 12), noCRC ? 0u : PlainCrc(in));
            EXPECT_EQ(c[16], zlibNormal);
            EXPECT_EQ(c[17], noCRC ? 0 : 1);
            EXPECT_EQ(c[18], pw.empty() ? 0 : 1);
            EXPECT_EQ(c[19], pw.empty() ? 0 : 1);
            EXPECT_EQ(Get32(c, 20), 0u);
            // Only the payload is encrypted, as one region from a fresh cipher.
            Bytes payload(c.begin() + 24, c.end());
            if (!pw.empty()) payload = Code(pw, payload, false);
            EXPECT_TRUE(Unzlib(payload, in.size()) == in);
        }
    }
}

TEST(ContainerFormat, ShortStoredPayloadsAreOneRegionEachWay) {
    // Lengths around the cipher's 16-byte block exercise the tail of the chaining.
    for (size_t n = 1; n <= 40; ++n) {
        const Bytes in = SampleNoise(n, static_cast<uint32_t>(n));
        const Bytes c = Write(in, moxNone, "tail", true);
        ASSERT_EQ(c.size(), 24 + n);
        EXPECT_EQ(Code("tail", Bytes(c.begin() + 24, c.end()), false), in) << n;
        Bytes data;
        ASSERT_TRUE(Read(BufferContainer({static_cast<uint32_t>(n), PlainCrc(in), moxNone, 1, 1, 1, {}},
                                         Code("tail", in, true)),
                         "tail", &data));
        EXPECT_EQ(data, in) << n;
    }
}

class HugeFileFormat : public ScratchDir {};

TEST_F(HugeFileFormat, HandBuiltEncryptedContainerIsRead) {
    const AnsiString pw = "by hand";
    const Bytes in = SampleText(2500, 11);
    // A check pattern of our own: readers compare only the CRC of what they decrypt.
    Bytes pattern(100);
    for (size_t i = 0; i < 100; ++i) pattern[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
    Bytes file(128, 0);
    std::memcpy(file.data(), "QTZH", 4);
    const Bytes version = {0x8F, 0xC2, 0xBD, 0x40};
    std::copy(version.begin(), version.end(), file.begin() + 4);
    file[8] = 2;  // any nonzero value means encrypted
    Put32(file, 9, PlainCrc(pattern));
    file[13] = zlibNormal;
    Put32(file, 14, 5);  // a gap of five bytes that the reader skips
    const Bytes stored = Code(pw, pattern, true);
    std::copy(stored.begin(), stored.end(), file.begin() + 28);
    file.insert(file.end(), {'g', 'a', 'p', 0, 0xFF});
    // Three chunks of unequal size, each payload encrypted on its own.
    for (auto [from, to] : {std::pair<size_t, size_t>{0, 1000}, {1000, 2000}, {2000, 2500}}) {
        const Bytes piece(in.begin() + from, in.begin() + to);
        const Bytes chunk = BufferContainer({static_cast<uint32_t>(piece.size()), 0, zlibNormal, 0, 1, 1, {}},
                                            Code(pw, Zlib(piece, 5), true));
        file.insert(file.end(), chunk.begin(), chunk.end());
    }
    const fs::path box = File("hand.qtzh"), out = File("out.dat");
    WriteFileBytes(box, file);

    std::vector<double> reports;
    MOXDecompressHugeFile(U(box), U(out), pw, [&](TObject*, double percent, bool&) { reports.push_back(percent); });
    EXPECT_EQ(ReadFileBytes(out), in);
    // Positions count from the file's start, header and gap included; whole percent, halves
    // to even.
    std::vector<double> expected;
    size_t at = 128 + 5;
    while (at < file.size()) {
        at += 24 + Get32(file, at + 4);
        expected.push_back(std::nearbyint(static_cast<double>(at * 100) / static_cast<double>(file.size())));
    }
    EXPECT_EQ(reports, expected);

    try {
        MOXDecompressHugeFile(U(box), U(out), "By hand", nullptr);
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot decrypt file \"" + box.string() + "\". Invalid password.");
    }
}

TEST_F(HugeFileFormat, WrittenContainerDecodesOutsideTheLibrary) {
    BlockSizeGuard guard;
    BlockSizeForFastest = 4000;
    const Bytes in = SampleText(10000, 13);
    const fs::path src = File("in.dat"), box = File("in.qtzh");
    WriteFileBytes(src, in);
    for (const AnsiString pw : {"", "outside"}) {
        MOXCompressHugeFile(U(src), U(box), pw, zlibFastest, nullptr);
        const Bytes file = ReadFileBytes(box);
        ASSERT_GE(file.size(), 128u);
        EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{'Q', 'T', 'Z', 'H', 0x8F, 0xC2, 0xBD, 0x40}));
        EXPECT_EQ(file[8], pw.empty() ? 0 : 1);
        EXPECT_EQ(file[13], zlibFastest);
        EXPECT_EQ(Get32(file, 14), 0u);
        EXPECT_EQ(Bytes(file.begin() + 18, file.begin() + 28), Bytes(10, 0));
        const Bytes block(file.begin() + 28, file.begin() + 128);
        if (pw.empty()) {
            EXPECT_EQ(Get32(file, 9), 0u);
            EXPECT_EQ(block, Bytes(100, 0));
        } else {
            // The check value is the CRC of the plain block, stored before it was encrypted.
            const Bytes plain = Code(pw, block, false);
            EXPECT_NE(plain, Bytes(100, 0));
            EXPECT_EQ(Get32(file, 9), PlainCrc(plain));
        }
        // Chunks of the block size, without checksum, each decrypted by a cipher of its own.
        Bytes data;
        size_t at = 128;
        int chunks = 0;
        while (at + 24 <= file.size()) {
            const uint32_t packed = Get32(file, at + 4);
            ASSERT_LE(at + 24 + packed, file.size());
            EXPECT_EQ(Bytes(file.begin() + at, file.begin() + at + 4), (Bytes{'Q', 'T', 'Z', 'B'}));
            EXPECT_EQ(Get32(file, at + 8), chunks < 2 ? 4000u : 2000u);
            EXPECT_EQ(Get32(file, at + 12), 0u);
            EXPECT_EQ(file[at + 16], zlibFastest);
            EXPECT_EQ(file[at + 17], 0);
            EXPECT_EQ(file[at + 18], pw.empty() ? 0 : 1);
            EXPECT_EQ(file[at + 19], pw.empty() ? 0 : 1);
            EXPECT_EQ(Get32(file, at + 20), 0u);
            Bytes payload(file.begin() + at + 24, file.begin() + at + 24 + packed);
            if (!pw.empty()) payload = Code(pw, payload, false);
            const Bytes piece = Unzlib(payload, Get32(file, at + 8));
            data.insert(data.end(), piece.begin(), piece.end());
            at += 24 + packed;
            ++chunks;
        }
        EXPECT_EQ(at, file.size());
        EXPECT_EQ(chunks, 3);
        EXPECT_EQ(data, in);
    }
}
