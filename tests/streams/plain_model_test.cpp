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
    Bytes expected = {'Q', 'T', 'Z', 'B', 0x00, 0x00, 0x10, 0x00,  // block size 1,048,576
                      0, 0, 0, 0, 0, 0, 0, 0,                      // check value, block count
                      0x8F, 0xC2, 0xBD, 0x40,                      // 5.93
                      2, 0, 0,                                     // level, checksum mode, encryption
                      0, 0, 0, 0, 0};                              // gap (offset 23), reserved
    expected.resize(128, 0);
    EXPECT_EQ(pm::HeaderBytes(2, "", 1048576, 0, 0), expected);
    expected[23] = 32;
    EXPECT_EQ(pm::HeaderBytes(2, "", 1048576, 32, 0), expected);

    const Bytes h = pm::HeaderBytes(9, "key", 1572864, 0, 0);
    EXPECT_EQ(h[22], 1);
    EXPECT_EQ(Get32(h, 8), PlainCrc(Code("key", Bytes(h.begin() + 28, h.end()), false)));
}

TEST(PlainModel, StoredBlocksDecodeWithTheRealEngines) {
    const Bytes content = SampleText(5000, 2);
    const int zlibLevel[] = {0, 1, 5, 0, 0, 9};
    for (uint8_t level : {1, 2, 5, 7, 9}) {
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
        if (level <= 5) EXPECT_EQ(stored, Zlib(plain, zlibLevel[level]));
        EXPECT_EQ(r.crc, PlainCrc(plain));
        EXPECT_EQ(c.records[2].trueSize, 1000u);
        EXPECT_EQ(c.records[2].next, s.size());
    }
}

TEST(PlainModel, ReadsWhatItWritesAtEveryLevel) {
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
                EXPECT_EQ(pm::ReadContainer(s, "Model").outcome, pm::Outcome::InvalidPassword);
            }
        }
    }
    EXPECT_EQ(pm::WriteContainer(content, 0, "", 1024, 0), content);
}

TEST(PlainModel, ChainEndingShortOfAWholeRecordIsCut) {
    // The header counts three blocks; the stream ends 10 bytes after the second.
    const Bytes content = SampleText(2500, 6);
    Bytes s = pm::WriteContainer(Bytes(content.begin(), content.begin() + 2000), 2, "", 1000, 0);
    const size_t end = s.size();
    Put32(s, 12, 3);
    s.resize(end + 10, 0xEE);
    const pm::Chain c = pm::WalkChain(s);
    EXPECT_EQ(c.outcome, pm::Outcome::Content);
    EXPECT_EQ(c.records.size(), 2u);
    EXPECT_TRUE(c.cut);
    EXPECT_EQ(c.cutAt, end);
}
