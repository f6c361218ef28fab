// The 128 bytes of a new stream container, written by TMOXStream and read back field by
// field through the record codec.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "containers/encryption.h"
#include "containers/records.h"
#include "mox/streams.h"

using namespace mox;

namespace {

// Copies the whole memory stream from its start, whatever its current position, so that tests
// compare every stored byte.
std::vector<uint8_t> Bytes(TMemoryStream& m) {
    const auto* p = static_cast<const uint8_t*>(m.Memory());
    return std::vector<uint8_t>(p, p + m.GetSize());
}

}  // namespace

TEST(StreamHeaderBytes, NewContainerWithoutPasswordIsExactly128KnownBytes) {
    TMemoryStream data;
    { TMOXStream s(&data, true, u"", zlibNormal, 0); }
    const std::vector<uint8_t> got = Bytes(data);
    std::vector<uint8_t> expected = {0x51, 0x54, 0x5A, 0x42, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8F, 0xC2, 0xBD, 0x40,
                                     0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // Only the first 28 bytes are listed. Resizing pads the other 100 with zeros, so the
    // comparison still covers the full 128-byte header.
    expected.resize(128, 0);
    EXPECT_EQ(got, expected);
}

TEST(StreamHeaderBytes, CustomGapIsStoredUnalignedAtOffset23AndTheLevelsBlockSizeAt4) {
    TMemoryStream data;
    { TMOXStream s(&data, true, u"", bzipMax, 0x01020304); }
    const std::vector<uint8_t> got = Bytes(data);
    ASSERT_EQ(got.size(), 128u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 4, got.begin() + 8),
              (std::vector<uint8_t>{0x00, 0x00, 0x18, 0x00}));  // 1,572,864
    EXPECT_EQ(got[20], 9);
    // Bytes 22 and 27 are zero around 04 03 02 01, which is 0x01020304 little-endian at offsets 23
    // to 26, an offset that is not a multiple of four.
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 22, got.begin() + 28),
              (std::vector<uint8_t>{0x00, 0x04, 0x03, 0x02, 0x01, 0x00}));
}

TEST(StreamHeaderBytes, PasswordSetsTheFlagAndAStoredCheckBlockThatOnlyItsPasswordOpens) {
    TMemoryStream data;
    { TMOXStream s(&data, true, u"secret", ppmNormal, 32); }
    const std::vector<uint8_t> got = Bytes(data);
    ASSERT_EQ(got.size(), 128u);
    const TMOXStreamHeader h = LoadStreamHeader(got.data());
    EXPECT_EQ(h.EncMethod, 1);
    EXPECT_EQ(h.CrcMode, 0);
    EXPECT_EQ(h.reserved, 0);
    EXPECT_EQ(h.NumBlocks, 0);
    EXPECT_EQ(h.CustomHeaderSize, 32);
    EXPECT_NE(h.Crc32, 0);
    // The check value is the CRC of the plain block, which the stored bytes hide.
    uint8_t plain[100];
    std::memcpy(plain, h.controlBlock, 100);
    DecryptRegion(AnsiString("secret"), plain, 100);
    EXPECT_EQ(CRC32(0, plain, 100), uint32_t(h.Crc32));
    // Decryption must change the stored bytes. Otherwise the CRC check above would also pass for a
    // block stored in plain form.
    EXPECT_NE(std::memcmp(plain, h.controlBlock, 100), 0);
    EXPECT_TRUE(CheckBlockMatches("secret", h.controlBlock, uint32_t(h.Crc32)));
    // A password that differs only in the case of one letter must fail, so the check compares
    // passwords exactly.
    EXPECT_FALSE(CheckBlockMatches("Secret", h.controlBlock, uint32_t(h.Crc32)));
}

TEST(StreamHeaderBytes, CodecGivesBackEveryByteItLoaded) {
    uint8_t in[128];
    // Because 37 is odd, i * 37 + 11 taken modulo 256 gives a different byte at each of the 128
    // offsets, so any field the codec drops or swaps changes the output.
    for (int i = 0; i < 128; ++i) in[i] = uint8_t(i * 37 + 11);
    uint8_t out[128];
    StoreStreamHeader(LoadStreamHeader(in), out);
    EXPECT_EQ(std::memcmp(in, out, 128), 0);
    uint8_t rec[16], back[16];
    for (int i = 0; i < 16; ++i) rec[i] = uint8_t(0xF0 - i);
    StoreBlockRecord(LoadBlockRecord(rec), back);
    EXPECT_EQ(std::memcmp(rec, back, 16), 0);
    const TMOXHeader r = LoadBlockRecord(rec);
    // The record bytes F0 EF EE ED at offsets 0 to 3, read little-endian, give 0xEDEEEFF0. Offsets
    // 12 to 15 hold E4 E3 E2 E1, which give 0xE1E2E3E4.
    EXPECT_EQ(r.packedSize, 0xEDEEEFF0u);
    EXPECT_EQ(r.nextHeaderNo, 0xE1E2E3E4u);
}

TEST(StreamHeaderBytes, SignatureNeedsAWholeHeader) {
    uint8_t h[128] = {'Q', 'T', 'Z', 'B'};
    EXPECT_TRUE(HasStreamSignature(h, 128));
    // The same signature in 127 bytes is rejected, because the check needs room for a whole
    // 128-byte header.
    EXPECT_FALSE(HasStreamSignature(h, 127));
    h[3] = 'H';
    EXPECT_FALSE(HasStreamSignature(h, 128));
    EXPECT_FALSE(HasStreamSignature(nullptr, 128));
}
