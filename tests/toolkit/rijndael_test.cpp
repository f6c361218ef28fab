// TCipher_Rijndael: known answers on both engines, key sizes, the schedule, and the
// hardware engine against the table engine.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "mox/toolkit.h"
#include "toolkit/cipher_test_util.h"
#include "toolkit/rijndael_core.h"

namespace mox {
namespace {

using test::Bytes;
using test::FromHex;
using test::ToHex;

const Bytes Key32 = FromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
const Bytes Plain = FromHex("00112233445566778899AABBCCDDEEFF");

// Every test of this fixture runs on the table engine and, where the processor has the
// AES instructions, on the hardware engine.
class RijndaelOnEngine : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp skips the test body, so the Hardware instance passes without running
        // on processors that lack the instructions.
        if (GetParam() && !detail::RijndaelHardwareEngine()) GTEST_SKIP() << "no AES instructions";
        detail::RijndaelSelectEngine(GetParam());
    }
    // Sets the selection back to true whichever parameter ran, so tests outside this fixture do
    // not inherit the table engine from a Portable run.
    void TearDown() override { detail::RijndaelSelectEngine(true); }
};

// The name generator gives the instances the suffixes Portable and Hardware in place of the
// indexes 0 and 1.
INSTANTIATE_TEST_SUITE_P(Engines, RijndaelOnEngine, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Hardware" : "Portable"; });

// Keys without a vector and codes in cmECB in place, so block's length must be a multiple of 16:
// cmECB raises on a tail before writing anything.
Bytes EncryptBlock(const Bytes& key, int32_t size, const Bytes& block) {
    Ref<TCipher_Rijndael> c(TCipher_Rijndael::Create());
    c->Init(key.data(), size, nullptr);
    c->SetMode(cmECB);
    Bytes out = block;
    c->EncodeBuffer(out.data(), out.data(), int32_t(out.size()));
    return out;
}

TEST_P(RijndaelOnEngine, KnownAnswers) {
    struct Case {
        int32_t size;
        const char* cipher;
        int32_t rounds;
    } cases[] = {
        {16, "69C4E0D86A7B0430D8CDB78070B4C55A", 10},  // FIPS-197 C.1
        {24, "DDA97CA4864CDFE06EAF70A0EC0D7191", 12},  // FIPS-197 C.2
        // The library's own expansion for 32-byte keys (AES-256 gives 8EA2B7CA...).
        {32, "7DB8CA4EBC1555CD9B4E8C321B572299", 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Ref<TCipher_Rijndael> r(TCipher_Rijndael::Create());
        // Every case keys from the same 32 bytes and reads only its first size bytes: 16, 24 or
        // all 32.
        r->Init(Key32.data(), c.size, nullptr);
        EXPECT_EQ(r->Rounds(), c.rounds);
        r->SetMode(cmECB);
        Bytes block = Plain;
        r->EncodeBuffer(block.data(), block.data(), 16);
        EXPECT_EQ(ToHex(block), c.cipher);
        r->DecodeBuffer(block.data(), block.data(), 16);
        EXPECT_EQ(block, Plain);
    }
    // A zero-length key is not refused: it is padded like a short key and gets 10 rounds, as the
    // padding test below also shows.
    EXPECT_EQ(ToHex(EncryptBlock(Key32, 0, Bytes(16, 0))), "66E94BD4EF8A2C3B884CFA59CA342B2E");
}

TEST_P(RijndaelOnEngine, KeysArePaddedWithZeros) {
    struct Case {
        int32_t size, padded, rounds;
    } cases[] = {{-1, 16, 10}, {0, 16, 10}, {5, 16, 10}, {16, 16, 10}, {17, 24, 12},
                 {20, 24, 12}, {24, 24, 12}, {25, 32, 14}, {31, 32, 14}, {32, 32, 14}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes padded(size_t(c.padded), 0);
        // The guard keeps a size of 0 or -1 away from memcpy and leaves those keys all zero. For
        // example, size 20 copies 20 bytes of Key32 and leaves 4 zeros, to be compared as a
        // 24-byte key with 12 rounds.
        if (c.size > 0) std::memcpy(padded.data(), Key32.data(), size_t(c.size));
        Ref<TCipher_Rijndael> r(TCipher_Rijndael::Create());
        r->Init(Key32.data(), c.size, nullptr);
        EXPECT_EQ(r->Rounds(), c.rounds);
        // A short key must encrypt exactly as its zero-padded form, so padding decides the round
        // count: up to 16 bytes gives 10, 17 to 24 gives 12, 25 to 32 gives 14.
        EXPECT_EQ(EncryptBlock(Key32, c.size, Plain), EncryptBlock(padded, c.padded, Plain));
    }
}

TEST_P(RijndaelOnEngine, DecodeInvertsEncodeForEveryKeySize) {
    // A fixed seed keeps the random keys and data the same on every run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    // Sizes 0 to 32 cross both round-count boundaries; the key is always 32 random bytes, of which
    // Init reads only the first size.
    for (int32_t size = 0; size <= 32; ++size) {
        Bytes key(32), data(16 * 9);
        for (auto& b : key) b = uint8_t(rng());
        for (auto& b : data) b = uint8_t(rng());
        Ref<TCipher_Rijndael> r(TCipher_Rijndael::Create());
        r->Init(key.data(), size, nullptr);
        r->SetMode(cmECB);
        Bytes coded = data;
        r->EncodeBuffer(coded.data(), coded.data(), int32_t(coded.size()));
        // Guards against coding that leaves the data unchanged, which would also pass the round
        // trip.
        EXPECT_NE(coded, data);
        r->DecodeBuffer(coded.data(), coded.data(), int32_t(coded.size()));
        EXPECT_EQ(coded, data) << "key size " << size;
    }
}

TEST_P(RijndaelOnEngine, InitialVectorDefaultOrGiven) {
    // Without a vector: the encryption of VectorWipeByte over a block.
    Ref<TCipher_Rijndael> r(TCipher_Rijndael::Create());
    r->Init(Key32.data(), 16, nullptr);
    // Init with no vector encodes the wiped vector, VectorWipeByte in each byte, with the new key,
    // then copies it into the feedback.
    EXPECT_EQ(ToHex(r->Vector(), 16), ToHex(EncryptBlock(Key32, 16, Bytes(16, VectorWipeByte))));
    EXPECT_EQ(ToHex(r->Feedback(), 16), ToHex(r->Vector(), 16));
    const Bytes iv = FromHex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
    // Keying again with a given vector replaces both the vector and the feedback with it.
    r->Init(Key32.data(), 16, iv.data());
    EXPECT_EQ(ToHex(r->Vector(), 16), ToHex(iv));
    EXPECT_EQ(ToHex(r->Feedback(), 16), ToHex(iv));
}

TEST_P(RijndaelOnEngine, MarkedInitialisedWithoutAKeyStaysInItsSchedule) {
    // FRounds is 0 and the schedule zero: coding must run 10 rounds over it, not outside.
    Ref<TCipher_Rijndael> r(TCipher_Rijndael::Create());
    // Only the initialised flag is set: no key schedule is built. The test has no expected values;
    // it passes when each mode encodes and decodes without a fault.
    r->SetInitialized(true);
    EXPECT_EQ(r->Rounds(), 0);
    for (TCipherMode mode : {cmCTS, cmCBC, cmCFB, cmOFB, cmECB, cmCTSMAC, cmCBCMAC, cmCFBMAC}) {
        r->SetMode(mode);
        // 48 bytes are three whole blocks, so cmECB accepts the buffer as well.
        Bytes data = test::Pattern(48);
        r->EncodeBuffer(data.data(), data.data(), 48);
        r->DecodeBuffer(data.data(), data.data(), 48);
    }
}

TEST_P(RijndaelOnEngine, LongChainedRunsMatchAnIndependentModel) {
    // 21 blocks and a 5-byte tail: through the engines' multi-block runs, their rest loops
    // and the key-stream tail. Expected values from an independent model (FIPS-197 AES with
    // the library's own 32-byte step, the mode steps written out); the output is pinned by
    // its RIPEMD-128, its first block and its last 21 bytes.
    const Bytes iv = FromHex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
    struct Case {
        int32_t keySize;
        TCipherMode mode;
        const char* digest;
        const char* feedback;
        const char* first;
        const char* last;
    } cases[] = {
        {16, cmCTS, "0F8AAA1C7273C51291E4E26B36EF83E6", "820C1403F2125BCDD4D1562ECFAB63A1",
         "753D5EACF88ED4C2C30496112E5F2221", "907B30C50059C5102CE1785E3FEE974BF71C8EAA00"},
        {16, cmCBC, "F5B22868B2760593D9AF7358422330FE", "096258CE221107BEFB295F612F686835",
         "753D5EACF88ED4C2C30496112E5F2221", "A4A3D1252658826B297DE1BAD0FFC298F897DEB35D"},
        {32, cmCTS, "8812A9F58271F454234AF78D14C88AFD", "3185B10E28CD0C487B43BCFD592CBE21",
         "C108B2696E7B0C2D39CF129A7BB38B5B", "FED057BEE25D1A5CE80F9D28221F605927E2FB8CD9"},
        {32, cmCBC, "B34AF05E6547E8727C612A86B3D1ED57", "39E051461EDCC07452C2ECD9B6C42126",
         "C108B2696E7B0C2D39CF129A7BB38B5B", "FA6BA3623EB372E66B8199412AB75F6C96DDA57C79"},
    };
    // 341 = 21 × 16 + 5: the 21 whole blocks plus the 5-byte tail.
    const Bytes plain = test::Pattern(341);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.keySize << ", mode " << int(c.mode));
        Ref<TCipher_Rijndael> e(TCipher_Rijndael::Create());
        e->Init(Key32.data(), c.keySize, iv.data());
        e->SetMode(c.mode);
        Bytes data = plain;
        e->EncodeBuffer(data.data(), data.data(), int32_t(data.size()));
        EXPECT_EQ(THash_RipeMD128::Class()->CalcBuffer(data.data(), int32_t(data.size()), nullptr, sfHEX), c.digest);
        EXPECT_EQ(ToHex(data.data(), 16), c.first);
        // The last 21 bytes begin at offset 320: the final whole block and then the 5 tail bytes.
        EXPECT_EQ(ToHex(data.data() + data.size() - 21, 21), c.last);
        // The tail step in cmCTS and cmCBC updates F as F ^= E(F) in both directions, so encoder
        // and decoder end on the same feedback.
        EXPECT_EQ(ToHex(e->Feedback(), 16), c.feedback);
        // Back again, in place and between buffers.
        for (bool inPlace : {true, false}) {
            Ref<TCipher_Rijndael> d(TCipher_Rijndael::Create());
            d->Init(Key32.data(), c.keySize, iv.data());
            d->SetMode(c.mode);
            Bytes coded = data, out(data.size());
            // In place the decode writes back into coded; otherwise it goes to out and coded stays
            // as the source.
            Bytes& target = inPlace ? coded : out;
            d->DecodeBuffer(coded.data(), target.data(), int32_t(coded.size()));
            EXPECT_EQ(target, plain);
            EXPECT_EQ(ToHex(d->Feedback(), 16), c.feedback);
        }
    }
}

TEST(Rijndael, KeyLongerThan32Bytes) {
    const Bytes key40(40, 0x5A);
    Bytes first32(key40.begin(), key40.begin() + 32);
    // With the check off, Init clamps a key longer than 32 bytes to its first 32, so both keys
    // encrypt the same.
    EXPECT_EQ(EncryptBlock(key40, 40, Plain), EncryptBlock(first32, 32, Plain));

    // With the check on, InitBegin raises ceInvalidKeySize instead of clamping. It is turned off
    // again at the end so other tests see the default clamping.
    CheckCipherKeySize = true;
    for (int32_t size : {33, 40}) {
        Ref<TCipher_Rijndael> r(TCipher_Rijndael::Create());
        // Keying with a valid key first lets the test show that the failed Init wiped that state.
        r->Init(Key32.data(), 16, nullptr);
        try {
            r->Init(key40.data(), size, nullptr);
            ADD_FAILURE();
        } catch (const ECipherException& e) {
            EXPECT_EQ(e.ErrorCode, ceInvalidKeySize);
            EXPECT_EQ(e.Message(),
                      "Length from Encryptionkey is invalid.\r\nKeysize for TCipher_Rijndael must be to 0-32 bytes");
        }
        // Wiped before the check: nothing of the earlier key is left.
        EXPECT_FALSE(r->Initialized());
        // Protect leaves VectorWipeByte in every vector byte and clears the initialised flag
        // before the size check raises.
        EXPECT_EQ(ToHex(r->Vector(), 16), ToHex(Bytes(16, VectorWipeByte)));
    }
    CheckCipherKeySize = false;
}

TEST(Rijndael, ClassLevel) {
    int32_t buf = -1, key = -1, user = -1;
    // Block 16 and key 32 bytes; the user area is 480 bytes, the size of the schedule buffers
    // passed to RijndaelExpandKey below.
    TCipher_Rijndael::Class()->GetContext(buf, key, user);
    EXPECT_EQ(buf, 16);
    EXPECT_EQ(key, 32);
    EXPECT_EQ(user, 480);
    EXPECT_EQ(TCipher_Rijndael::Class()->MaxKeySize(), 32);
    // The base class's GetContext sets every size to zero, so its MaxKeySize is 0.
    EXPECT_EQ(TCipher::Class()->MaxKeySize(), 0);
    try {
        // TestVector raises rather than returning data; the test pins the exact message.
        TCipher_Rijndael::Class()->TestVector();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "TCipher_Rijndael.TestVector not implemented 20");
    }
}

// ---------------------------------------------------------------------------------------
// The schedule itself

TEST(RijndaelSchedule, LayoutAndTheOwn32ByteStep) {
    // Two 240-byte halves: encryption round keys from byte 0 and decryption round keys from byte
    // 240.
    uint8_t s[480];
    for (int32_t rounds : {10, 12, 14}) {
        // Zeroing first lets the loop below spot any byte the expansion wrote past its round keys.
        std::memset(s, 0, sizeof s);
        detail::RijndaelExpandKey(Key32.data(), rounds, s);
        // Bytes of round keys in each half: 10 rounds give 176, 12 give 208 and 14 give all 240,
        // so for 14 rounds the check loop runs zero times.
        const size_t used = 16 * size_t(rounds + 1);
        for (size_t i = used; i < 240; ++i) {
            ASSERT_EQ(s[i], 0) << rounds << " rounds, byte " << i;
            ASSERT_EQ(s[240 + i], 0) << rounds << " rounds, byte " << 240 + i;
        }
        // Decryption round keys 0 and `rounds` are the encryption ones.
        EXPECT_EQ(std::memcmp(s, s + 240, 16), 0);
        EXPECT_EQ(std::memcmp(s + 16 * rounds, s + 240 + 16 * rounds, 16), 0);
    }
    // 32-byte key: round keys 0 to 2 are those of FIPS-197 C.3, round key 3 is not
    // (FIPS-197: 1651A8CD0244BEDA1A5DA4C10640BADE).
    std::memset(s, 0, sizeof s);
    detail::RijndaelExpandKey(Key32.data(), 14, s);
    // The first two round keys are the 32 key bytes themselves; the last 16 expected bytes are
    // round key 2.
    EXPECT_EQ(ToHex(s, 48), ToHex(Key32) + "A573C29FA176C498A97FCE93A572C09C");
    EXPECT_NE(ToHex(s + 48, 16), "1651A8CD0244BEDA1A5DA4C10640BADE");
}

// ---------------------------------------------------------------------------------------
// The hardware engine gives the bytes of the table engine

TEST(RijndaelEngines, HardwareEqualsPortableOnRandomKeysAndData) {
    // Returns null when the processor has no AES instructions; the table engine is always there.
    const detail::TRijndaelEngine* hw = detail::RijndaelHardwareEngine();
    if (!hw) GTEST_SKIP() << "no AES instructions";
    const detail::TRijndaelEngine& sw = detail::RijndaelPortableEngine();
    std::mt19937 rng(2024);
    for (int trial = 0; trial < 300; ++trial) {
        uint8_t key[32] = {};
        // Key sizes 0 to 32; bytes past size stay zero, and rounds come from the size as Init
        // would choose them.
        const int32_t size = int32_t(rng() % 33);
        for (int32_t i = 0; i < size; ++i) key[i] = uint8_t(rng());
        const int32_t rounds = detail::RijndaelRounds(size);
        uint8_t schedule[480] = {};
        detail::RijndaelExpandKey(key, rounds, schedule);
        // 0 to 26 blocks, so runs can be empty, shorter than eight blocks, or eight-block runs
        // with a remainder.
        const size_t blocks = rng() % 27;  // across the eight-block runs and their rest
        Bytes data(blocks * 16);
        for (auto& b : data) b = uint8_t(rng());
        uint8_t iv[16];
        for (auto& b : iv) b = uint8_t(rng());

        // Each of the eight runs starts both engines from the same data and the same vector, so
        // one run's output never feeds the next.
        for (int run = 0; run < 8; ++run) {
            Bytes out[2] = {data, data};
            uint8_t f[2][16];
            const detail::TRijndaelEngine* e[2] = {&sw, hw};
            for (int k = 0; k < 2; ++k) {
                std::memcpy(f[k], iv, 16);
                uint8_t* d = out[k].data();
                switch (run) {
                    case 0: e[k]->encryptCTS(schedule, rounds, d, d, blocks, f[k]); break;
                    case 1: e[k]->decryptCTS(schedule, rounds, d, d, blocks, f[k]); break;
                    case 2: e[k]->encryptCBC(schedule, rounds, d, d, blocks, f[k]); break;
                    case 3: e[k]->decryptCBC(schedule, rounds, d, d, blocks, f[k]); break;
                    case 4: e[k]->encryptECB(schedule, rounds, d, d, blocks); break;
                    case 5: e[k]->decryptECB(schedule, rounds, d, d, blocks); break;
                    case 6:
                        // Single-block encrypt and decrypt are skipped on an empty buffer, since
                        // there is no block to code.
                        if (blocks) e[k]->encrypt(schedule, rounds, d);
                        break;
                    case 7:
                        if (blocks) e[k]->decrypt(schedule, rounds, d);
                        break;
                }
            }
            ASSERT_EQ(out[0], out[1]) << "run " << run << ", key size " << size << ", blocks " << blocks;
            // The feedback is compared too; the ECB and single-block runs never touch it, so both
            // copies must still equal the vector.
            ASSERT_EQ(ToHex(f[0], 16), ToHex(f[1], 16)) << "run " << run;
        }
    }
}

TEST(RijndaelEngines, BetweenBuffersEqualsInPlace) {
    std::mt19937 rng(99);
    uint8_t key[32];
    for (auto& b : key) b = uint8_t(rng());
    uint8_t schedule[480] = {};
    detail::RijndaelExpandKey(key, 14, schedule);
    Bytes data(16 * 19);
    for (auto& b : data) b = uint8_t(rng());
    // The hardware engine may be null; the loop then tests the table engine alone.
    for (const detail::TRijndaelEngine* e : {&detail::RijndaelPortableEngine(), detail::RijndaelHardwareEngine()}) {
        if (!e) continue;
        SCOPED_TRACE(e->name);
        Bytes inPlace = data, out(data.size());
        // {1} sets the first byte to 1 and the other 15 to zero, the same start for both calls.
        uint8_t f1[16] = {1}, f2[16] = {1};
        e->decryptCTS(schedule, 14, inPlace.data(), inPlace.data(), 19, f1);
        // The same 19 blocks decoded into a separate buffer must give the bytes and the feedback
        // of the in-place decode.
        e->decryptCTS(schedule, 14, data.data(), out.data(), 19, f2);
        EXPECT_EQ(inPlace, out);
        EXPECT_EQ(std::memcmp(f1, f2, 16), 0);
    }
}

}  // namespace
}  // namespace mox
