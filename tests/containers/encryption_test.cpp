// The containers' encryption convention: one fresh cipher per region, and the password
// check block.
#include "containers/container_test_util.h"
#include "containers/encryption.h"

using namespace mox;
using namespace moxtest;

TEST(ContainerEncryption, RegionsAreIndependentAndDeterministic) {
    const Bytes a = SampleText(1000, 1), b = SampleText(37, 2);
    Bytes ea = a, eb = b;
    EncryptRegion(AnsiString("pw"), ea.data(), int32_t(ea.size()));
    EncryptRegion(AnsiString("pw"), eb.data(), int32_t(eb.size()));
    EXPECT_NE(ea, a);
    EXPECT_NE(eb, b);
    // Same password, same region, same bytes: no state survives a region.
    Bytes again = a;
    EncryptRegion(AnsiString("pw"), again.data(), int32_t(again.size()));
    EXPECT_EQ(again, ea);
    // Decrypted in the other order, each by a cipher of its own.
    DecryptRegion(AnsiString("pw"), eb.data(), int32_t(eb.size()));
    DecryptRegion(AnsiString("pw"), ea.data(), int32_t(ea.size()));
    EXPECT_EQ(ea, a);
    EXPECT_EQ(eb, b);
}

TEST(ContainerEncryption, ShortRegionsKeepTheirLength) {
    for (int32_t n = 1; n <= 33; ++n) {
        const Bytes plain = SampleNoise(size_t(n), uint32_t(n));
        Bytes r = plain;
        EncryptRegion(AnsiString("short"), r.data(), n);
        EXPECT_NE(r, plain) << n;
        DecryptRegion(AnsiString("short"), r.data(), n);
        EXPECT_EQ(r, plain) << n;
    }
}

TEST(ContainerEncryption, Utf16PasswordKeysLikeItsAnsiBytes) {
    const Bytes plain = SampleText(100);
    Bytes wide = plain, narrow = plain;
    EncryptRegion(UnicodeString(u"caf\u00e9\u20ac"), wide.data(), 100);
    EncryptRegion(AnsiString("caf\xe9\x80"), narrow.data(), 100);
    EXPECT_EQ(wide, narrow);
}

TEST(ContainerEncryption, CheckBlockAcceptsOnlyItsPassword) {
    uint8_t block[CheckBlockSize];
    uint32_t check = 0;
    MakeCheckBlock("open sesame", block, check);
    const Bytes stored(block, block + CheckBlockSize);

    // The plain pattern is never the all-zero block of a container without password.
    Bytes plain = stored;
    DecryptRegion(AnsiString("open sesame"), plain.data(), CheckBlockSize);
    EXPECT_NE(plain, Bytes(CheckBlockSize, 0));
    EXPECT_EQ(CRC32(0, plain.data(), CheckBlockSize), check);

    EXPECT_TRUE(CheckBlockMatches("open sesame", block, check));
    EXPECT_FALSE(CheckBlockMatches("open sesamE", block, check));
    EXPECT_FALSE(CheckBlockMatches("x", block, check));
    EXPECT_EQ(Bytes(block, block + CheckBlockSize), stored) << "verifying never alters the stored block";
}
