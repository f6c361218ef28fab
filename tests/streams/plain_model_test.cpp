// The plain model of the stream container against fixed facts before it serves as a judge:
// the header of a new container byte for byte, the real engines reading what it stores, and
// its walk over a chain cut short.
#include <gtest/gtest.h>

#include "containers/container_test_util.h"
#include "containers/outside_codecs.h"
#include "streams/plain_model.h"

using namespace moxtest;
namespace pm = plainmodel;

TEST(PlainModel, NewHeaderByteForByte) {
    // Block size 1,048,576 is 0x00100000, stored little-endian as 00 00 10 00. The check value and
    // check block stay zero without a password.
    Bytes expected = {'Q', 'T', 'Z', 'B', 0x00, 0x00, 0x10, 0x00,  // block size 1,048,576
                      0, 0, 0, 0, 0, 0, 0, 0,                      // check value, block count
                      0x8F, 0xC2, 0xBD, 0x40,                      // 5.93
                      2, 0, 0,                                     // level, checksum mode, encryption
                      0, 0, 0, 0, 0};                              // gap (offset 23), reserved
    expected.resize(128, 0);
    EXPECT_EQ(pm::HeaderBytes(2, "", 1048576, 0, 0), expected);
    // A gap of 32 fits in the low byte at offset 23.
    expected[23] = 32;
    EXPECT_EQ(pm::HeaderBytes(2, "", 1048576, 32, 0), expected);

    const Bytes h = pm::HeaderBytes(9, "key", 1572864, 0, 0);
    EXPECT_EQ(h[22], 1);
    // The check value must be the CRC of the stored check block, bytes 28 to 127, decrypted with
    // the same password.
    EXPECT_EQ(Get32(h, 8), PlainCrc(Code("key", Bytes(h.begin() + 28, h.end()), false)));
}

TEST(PlainModel, StoredBlocksDecodeWithTheRealEngines) {
    const Bytes content = SampleText(5000, 2);
    // Indexed by the level byte: levels 1, 2 and 5 stand for zlib 1, 5 and 9, as in the model's
    // table; the other entries are not used.
    const int zlibLevel[] = {0, 1, 5, 0, 0, 9};
    for (uint8_t level : {1, 2, 5, 7, 9}) {
        // 5000 bytes in blocks of 2000 give blocks of 2000, 2000 and 1000; the middle one is
        // checked.
        const Bytes s = pm::WriteContainer(content, level, "", 2000, 0);
        const pm::Chain c = pm::WalkChain(s);
        ASSERT_EQ(c.records.size(), 3u) << pm::DumpChain(s);
        const pm::Record& r = c.records[1];
        const Bytes stored(s.begin() + r.offset + 16, s.begin() + r.offset + 16 + r.packedSize);
        const Bytes plain(content.begin() + 2000, content.begin() + 4000);
        if (level <= 5)
            EXPECT_EQ(Unzlib(stored, 2000), plain);
        else
            EXPECT_EQ(TryUnbzip2(stored, 2000), plain);
        // zlib output must match byte for byte; bzip2 is only checked by reading it back.
        if (level <= 5) EXPECT_EQ(stored, Zlib(plain, zlibLevel[level]));
        EXPECT_EQ(r.crc, PlainCrc(plain));
        EXPECT_EQ(c.records[2].trueSize, 1000u);
        // With no extras, the last record's next is the stream's end.
        EXPECT_EQ(c.records[2].next, s.size());
    }
}

TEST(PlainModel, ReadsWhatItWritesAtEveryLevel) {
    // 4500 bytes in blocks of 1024 give 5 records, and the 7-byte gap puts the first record at 128
    // + 7 = 135.
    Bytes content = SampleText(3000, 4);
    const Bytes noise = SampleNoise(1500, 4);
    content.insert(content.end(), noise.begin(), noise.end());
    for (uint8_t level = 1; level <= 9; ++level) {
        for (const std::string pw : {"", "model"}) {
            pm::WriteExtras extras;
            extras.leftovers = level;  // left-overs between blocks, which readers pass over
            extras.tail = {1, 2, 3};
            const Bytes s = pm::WriteContainer(content, level, pw, 1024, 7, {'g', 'a', 'p'}, extras);
            SCOPED_TRACE(pm::DumpChain(s));
            const pm::ReadResult r = pm::ReadContainer(s, pw);
            ASSERT_EQ(r.outcome, pm::Outcome::Content) << r.why;
            EXPECT_EQ(r.content, content);
            EXPECT_EQ(r.chain.records.size(), 5u);
            EXPECT_EQ(r.chain.records[0].offset, 135u);
            if (!pw.empty()) {
                EXPECT_EQ(pm::ReadContainer(s, "").outcome, pm::Outcome::NoPassword);
                // A password differing only in case fails the check block.
                EXPECT_EQ(pm::ReadContainer(s, "Model").outcome, pm::Outcome::InvalidPassword);
            }
        }
    }
    EXPECT_EQ(pm::WriteContainer(content, 0, "", 1024, 0), content);
}

TEST(PlainModel, ChainsThatEndBeforeOrGoOnAfterTheirCount) {
    // Three blocks of 1,000, 1,000 and 500 bytes.
    const Bytes content = SampleText(2500, 6);
    const Bytes whole = pm::WriteContainer(content, 2, "", 1000, 0);
    const pm::Chain sound = pm::WalkChain(whole);
    ASSERT_EQ(sound.outcome, pm::Outcome::Content);
    ASSERT_EQ(sound.records.size(), 3u);
    // The third record, holding the 500-byte block, where the cut-short cases end the stream.
    const size_t r2 = size_t(sound.records[2].offset);
    struct Case {
        const char* what;
        Bytes stream;
        pm::Outcome outcome;
        size_t records, behind;
    };
    Bytes counted2 = whole, counted0 = whole, marked = whole, afterShort = whole;
    Put32(counted2, 12, 2);
    Put32(counted0, 12, 0);
    marked[27] = 1;
    Put32(afterShort, 12, 4);
    // Cutting at r2 + 10 leaves too little for a 16-byte record. Counts of 2 and 0 leave 1 and 3
    // sound blocks behind. A count of 4 reaches past the short third block.
    const Case cases[] = {
        {"10 bytes after the second block", Bytes(whole.begin(), whole.begin() + long(r2) + 10), pm::Outcome::CutShort, 2, 0},
        {"at the second block's end", Bytes(whole.begin(), whole.begin() + long(r2)), pm::Outcome::CutShort, 2, 0},
        {"inside the last block", Bytes(whole.begin(), whole.end() - 1), pm::Outcome::CutShort, 2, 0},
        {"count lowered to 2", counted2, pm::Outcome::LoweredCount, 2, 1},
        {"count lowered to 0", counted0, pm::Outcome::LoweredCount, 0, 3},
        {"marked", marked, pm::Outcome::Interrupted, 0, 0},
        {"counted past a short block", afterShort, pm::Outcome::DamagedChain, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pm::Chain chain = pm::WalkChain(c.stream);
        EXPECT_EQ(chain.outcome, c.outcome) << chain.why;
        EXPECT_EQ(chain.records.size(), c.records);
        EXPECT_EQ(chain.behind, c.behind);
    }
}
