// Whole-stream compression and decompression: round trips over memory and file streams at
// every level, the positions they keep, damaged containers both ways, and which failures
// come back as false and which are raised.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "streams/fault_stream.h"
#include "streams/recipes.h"
#include "streams/wrapper_test_util.h"

namespace {

using moxtest::Bytes;
using moxtest::MessageOf;
using moxtest::ReadAll;
using moxtest::WriteAll;
using mox::MOXCompressStream;
using mox::MOXDecompressStream;

class StreamFunctionsTest : public moxtest::SmallBlocksTest {
protected:
    static Bytes Compressed(const Bytes& data, mox::TMOXCompressionLevel level, const mox::UnicodeString& pw) {
        mox::TMemoryStream source, dest;
        WriteAll(source, data);
        EXPECT_TRUE(MOXCompressStream(&source, &dest, pw, level));
        return ReadAll(dest);
    }
    const Bytes data = moxtest::SampleText(40000, 5);
};

TEST_F(StreamFunctionsTest, RoundTripOverMemoryAndFilesAtEveryLevel) {
    for (int level = mox::moxNone; level <= mox::bzipMax; ++level) {
        for (const mox::UnicodeString pw : {u"", u"pass word"}) {
            for (bool files : {false, true}) {
                SCOPED_TRACE(std::string(moxtest::LevelName(level)) + (pw.empty() ? "" : " with password") +
                             (files ? " over files" : " over memory"));
                std::unique_ptr<mox::TStream> source, packed, plain;
                if (files) {
                    moxtest::WriteFileBytes(File("source"), data);
                    source = std::make_unique<mox::TFileStream>(moxtest::U(File("source")), mox::fmOpenRead);
                    packed = std::make_unique<mox::TFileStream>(moxtest::U(File("packed")), mox::fmCreate);
                    plain = std::make_unique<mox::TFileStream>(moxtest::U(File("plain")), mox::fmCreate);
                } else {
                    source.reset(moxtest::NewMemory(data));
                    packed = std::make_unique<mox::TMemoryStream>();
                    plain = std::make_unique<mox::TMemoryStream>();
                }
                ASSERT_TRUE(MOXCompressStream(source.get(), packed.get(), pw, mox::TMOXCompressionLevel(level)));
                const Bytes stored = ReadAll(*packed);
                // At moxNone a plain copy, password or not.
                EXPECT_TRUE(moxtest::ModelReads(stored, pw, data,
                                                level == mox::moxNone ? plainmodel::Outcome::Raw
                                                                      : plainmodel::Outcome::Content));
                if (level != mox::moxNone) {
                    ASSERT_GE(stored.size(), 128u);
                    EXPECT_EQ(std::memcmp(stored.data(), "QTZB", 4), 0);
                    EXPECT_EQ(stored[20], level);
                    EXPECT_EQ(stored[22] != 0, !pw.empty());
                    EXPECT_LT(stored.size(), data.size());
                }
                packed->SetPosition(0);
                ASSERT_TRUE(MOXDecompressStream(packed.get(), plain.get(), pw, false));
                EXPECT_EQ(ReadAll(*plain), data);
                EXPECT_EQ(ReadAll(*packed), stored);  // the source of a decompression is only read
            }
        }
    }
}

TEST_F(StreamFunctionsTest, CompressionReplacesDestAndKeepsSourcePosition) {
    mox::TMemoryStream source, dest;
    WriteAll(source, data);
    source.SetPosition(12345);
    WriteAll(dest, moxtest::SampleNoise(100000));
    ASSERT_TRUE(MOXCompressStream(&source, &dest, u"", mox::zlibNormal));
    EXPECT_EQ(source.GetPosition(), 12345);
    EXPECT_EQ(ReadAll(dest), Compressed(data, mox::zlibNormal, u""));  // nothing of the old content
}

TEST_F(StreamFunctionsTest, EmptySourceGivesABareHeader) {
    mox::TMemoryStream source, dest, plain;
    ASSERT_TRUE(MOXCompressStream(&source, &dest, u"pw", mox::bzipNormal));
    EXPECT_EQ(dest.GetSize(), 128);
    dest.SetPosition(0);
    ASSERT_TRUE(MOXDecompressStream(&dest, &plain, u"pw", false));
    EXPECT_EQ(plain.GetSize(), 0);
}

TEST_F(StreamFunctionsTest, DecompressionWritesAtDestPositionAndKeepsTheRest) {
    mox::TMemoryStream packed, dest;
    WriteAll(packed, Compressed(data, mox::ppmNormal, u""));
    const Bytes before = moxtest::SampleNoise(100000);
    WriteAll(dest, before);
    dest.SetPosition(10);
    packed.SetPosition(0);
    ASSERT_TRUE(MOXDecompressStream(&packed, &dest, u"", false));
    EXPECT_EQ(dest.GetPosition(), 10);
    Bytes expect = before;
    std::copy(data.begin(), data.end(), expect.begin() + 10);
    EXPECT_EQ(ReadAll(dest), expect);
}

TEST_F(StreamFunctionsTest, PlainDataCopyAsTheyAre) {
    // Data that are no container copy exactly, past the first piece too, and read back.
    mox::DefaultMaxBlockSize = 4096;
    mox::TMemoryStream source, copy, back;
    WriteAll(source, data);
    ASSERT_TRUE(MOXCompressStream(&source, &copy, u"pw", mox::moxNone));
    EXPECT_EQ(ReadAll(copy), data);
    copy.SetPosition(0);
    ASSERT_TRUE(MOXDecompressStream(&copy, &back, u"pw", false));
    EXPECT_EQ(ReadAll(back), data);
}

TEST_F(StreamFunctionsTest, PlainDataThatBeginLikeAContainerAreRefused) {
    // Kept as it is, a content that begins like a container would be read back as the
    // container's content: refused with false, Dest untouched.
    const Bytes container = Compressed(moxtest::SampleNoise(30000), mox::zlibFastest, u"");
    mox::TMemoryStream source, dest;
    WriteAll(source, container);
    source.SetPosition(1000);
    WriteAll(dest, data);
    dest.SetPosition(5);
    EXPECT_FALSE(MOXCompressStream(&source, &dest, u"", mox::moxNone));
    EXPECT_EQ(ReadAll(dest), data);
    EXPECT_EQ(dest.GetPosition(), 5);
    EXPECT_EQ(source.GetPosition(), 1000);
    // At any other level it is kept in a container, and comes back as it was.
    mox::TMemoryStream packed, back;
    ASSERT_TRUE(MOXCompressStream(&source, &packed, u"", mox::zlibNormal));
    ASSERT_TRUE(MOXDecompressStream(&packed, &back, u"", false));
    EXPECT_EQ(ReadAll(back), container);
}

TEST_F(StreamFunctionsTest, NullOrSharedStreamsReturnFalseAndTouchNothing) {
    mox::TMemoryStream a;
    WriteAll(a, data);
    a.SetPosition(77);
    EXPECT_FALSE(MOXCompressStream(nullptr, &a, u"", mox::zlibNormal));
    EXPECT_FALSE(MOXCompressStream(&a, nullptr, u"", mox::zlibNormal));
    EXPECT_FALSE(MOXDecompressStream(nullptr, &a, u"", false));
    EXPECT_FALSE(MOXDecompressStream(&a, nullptr, u"", false));
    EXPECT_FALSE(MOXCompressStream(&a, &a, u"", mox::zlibNormal));
    mox::TMemoryStream packed;
    WriteAll(packed, Compressed(data, mox::zlibNormal, u""));
    const Bytes stored = ReadAll(packed);
    packed.SetPosition(0);
    EXPECT_FALSE(MOXDecompressStream(&packed, &packed, u"", false));
    EXPECT_EQ(ReadAll(packed), stored);
    EXPECT_EQ(a.GetPosition(), 77);
    EXPECT_EQ(ReadAll(a), data);
}

TEST_F(StreamFunctionsTest, ACompressionStoppedPartWayIsRefusedAsInterrupted) {
    // The destination fails at its n-th write after the header, for every n: false, and a
    // container that says it was interrupted, whose salvage gives the blocks stored so far.
    // Over plain data (here noise) the header takes four writes: one that changes nothing (a
    // read-only stream refuses it), its other fields, its signature and level byte, and its
    // password flag. A failure of any of them is raised; up to the third it leaves plain data
    // (a header torn there must not make them a container before its fields are in place),
    // the fourth the same as later ones.
    for (int64_t n = 2;; ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        mox::TMemoryStream source;
        WriteAll(source, data);
        moxtest::TFaultStream dest(moxtest::SampleNoise(300));
        dest.FailNth(moxtest::kFaultWrite, n);
        bool done = false;
        const std::string raised = MessageOf([&] { done = MOXCompressStream(&source, &dest, u"pw", mox::zlibNormal); });
        if (!dest.Fired()) {
            EXPECT_EQ(raised, "");
            EXPECT_TRUE(done);
            break;
        }
        const char* const headerRefused =
            "TMOXStream.Create - error writing to data stream. May be data stream in read only mode.";
        EXPECT_EQ(raised, n <= 4 ? headerRefused : "");
        EXPECT_FALSE(done);
        dest.Disarm();
        if (n <= 3) {
            mox::TMOXStream s(&dest, false, u"pw", mox::zlibNormal, 0);
            EXPECT_EQ(s.CompressionLevel(), mox::moxNone);
            continue;
        }
        EXPECT_EQ(MessageOf([&] { mox::TMOXStream s(&dest, false, u"pw", mox::zlibNormal, 0); }),
                  "TMOXStream.LoadHeaders - container was interrupted while being written.");
        mox::TMemoryStream salvaged;
        EXPECT_FALSE(MOXDecompressStream(&dest, &salvaged, u"pw", true));
        const Bytes got = ReadAll(salvaged);
        EXPECT_LE(got.size(), data.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
    }
}

// The failures that streams.h says MOXCompressStream raises rather than returning false, and
// the false of a level byte no engine has, which leaves Dest as it was.
TEST_F(StreamFunctionsTest, FailuresBeforeTheFirstBlockAreRaisedAndAnUnknownLevelFails) {
    const Bytes before = moxtest::SampleNoise(300);
    const struct {
        const char* what;
        int level;
        unsigned sourceFault, destFault;  // the first call of these kinds fails
        std::function<void()> setUp;
        const char* raised;  // prefix; nullptr: false is returned
    } cases[] = {
        {"Dest cannot be cut behind the header", mox::zlibNormal, 0, moxtest::kFaultSetSize, nullptr,
         "Injected fault: "},
        {"Dest cannot be emptied at moxNone", mox::moxNone, 0, moxtest::kFaultSetSize, nullptr, "Injected fault: "},
        {"Source's first bytes cannot be read at moxNone", mox::moxNone, moxtest::kFaultRead, 0, nullptr,
         "Injected fault: "},
        {"the level's block size below 1", mox::bzipMax, 0, 0, [] { mox::BlockSizeForMax = 0; },
         "TMOXStream.Create - invalid block size."},
        {"a level byte no engine has", 10, 0, 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        moxtest::BlockSizeGuard guard;
        if (c.setUp) c.setUp();
        moxtest::TFaultStream source(data), dest(before);
        if (c.sourceFault) source.FailNth(c.sourceFault, 1);
        if (c.destFault) dest.FailNth(c.destFault, 1);
        bool result = true;
        const std::string raised =
            MessageOf([&] { result = MOXCompressStream(&source, &dest, u"", mox::TMOXCompressionLevel(c.level)); });
        dest.Disarm();
        if (c.raised) {
            EXPECT_EQ(raised.rfind(c.raised, 0), 0u) << raised;
            continue;
        }
        EXPECT_EQ(raised, "");
        EXPECT_FALSE(result);
        EXPECT_EQ(dest.Content(), before);
    }
}

// Offsets of block record k of a container without a gap.
uint32_t RecordOffset(const Bytes& stored, int k) {
    uint32_t p = 128;
    for (int i = 0; i < k; ++i) p = mox::LoadLE32(&stored[p + 12]);
    return p;
}

TEST_F(StreamFunctionsTest, OpeningFailuresAreRaisedNotReturned) {
    const Bytes encrypted = Compressed(data, mox::zlibMax, u"right");
    struct Case {
        const char* name;
        Bytes stored;
        const char16_t* password;
        const char* message;
    };
    Bytes cut = encrypted;
    const uint32_t blocks = mox::LoadLE32(&cut[12]);
    cut.resize(RecordOffset(cut, 1) + 20);  // the chain ends inside block 1
    const std::string cutShort =
        "TMOXStream.LoadHeaders - container cut short: 1 of " + std::to_string(blocks) + " blocks present.";
    const Case cases[] = {
        {"no password", encrypted, u"", "TMOXStream.LoadHeaders - no password specified."},
        {"wrong password", encrypted, u"wrong", "TMOXStream.LoadHeaders - invalid password."},
        {"cut in the middle", cut, u"right", cutShort.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        moxtest::TFaultStream source(c.stored);
        mox::TMemoryStream dest;
        EXPECT_EQ(MessageOf([&] { MOXDecompressStream(&source, &dest, c.password, false); }), c.message);
        EXPECT_EQ(source.Content(), c.stored);
        EXPECT_EQ(source.Writes() + source.SetSizes(), 0);
        EXPECT_EQ(dest.GetSize(), 0);
    }
    // A destination that takes fewer than the 128 header bytes.
    mox::TMemoryStream source;
    WriteAll(source, data);
    moxtest::TFaultStream dest(moxtest::SampleNoise(500));
    dest.SetSizeLimit(100);
    EXPECT_EQ(MessageOf([&] { MOXCompressStream(&source, &dest, u"", mox::zlibNormal); }),
              "TMOXStream.Create - error writing to data stream. May be data stream in read only mode.");
}

TEST_F(StreamFunctionsTest, CopyFailuresReturnFalse) {
    const Bytes stored = Compressed(data, mox::bzipFastest, u"pw");
    for (auto action : {moxtest::TFaultAction::Raise, moxtest::TFaultAction::Short, moxtest::TFaultAction::Zero}) {
        SCOPED_TRACE(int(action));
        {   // the source fails while it is read
            moxtest::TFaultStream source(data);
            mox::TMemoryStream dest;
            source.FailNth(moxtest::kFaultRead, 2, action);
            EXPECT_FALSE(MOXCompressStream(&source, &dest, u"pw", mox::zlibNormal));
        }
        {   // the destination of a compression fills up
            mox::TMemoryStream source;
            WriteAll(source, data);
            moxtest::TFaultStream dest;
            dest.FailNth(moxtest::kFaultWrite, 3, action);
            EXPECT_FALSE(MOXCompressStream(&source, &dest, u"pw", mox::zlibNormal));
        }
        {   // the destination of a decompression refuses bytes
            moxtest::TFaultStream source(stored);
            moxtest::TFaultStream dest;
            dest.FailNth(moxtest::kFaultWrite, 2, action);
            EXPECT_FALSE(MOXDecompressStream(&source, &dest, u"pw", false));
            EXPECT_EQ(source.Content(), stored);
        }
    }
}

TEST_F(StreamFunctionsTest, DamagedBlocksWithAndWithoutIgnoreErrors) {
    const Bytes stored = Compressed(data, mox::zlibNormal, u"");  // blocks of 12,288 bytes
    const uint32_t r1 = RecordOffset(stored, 1);
    const uint32_t packed1 = mox::LoadLE32(&stored[r1]);
    Bytes badBlock = stored;  // block 1 no longer decompresses
    std::fill(badBlock.begin() + r1 + 16, badBlock.begin() + r1 + 16 + packed1, 0);
    Bytes badCrc = stored;  // block 1 decompresses to bytes that its checksum refuses
    badCrc[r1 + 8] ^= 0x55;

    Bytes zeroed = data;  // what a salvage gives for block 1
    std::fill(zeroed.begin() + 12288, zeroed.begin() + 2 * 12288, 0);
    struct Case {
        const char* name;
        const Bytes* stored;
        bool ignore;
        bool result;
        const Bytes* output;  // nullptr: a prefix of the data
    };
    const Case cases[] = {
        {"undecodable block", &badBlock, false, false, nullptr},
        {"undecodable block, errors ignored", &badBlock, true, false, &zeroed},
        {"checksum mismatch", &badCrc, false, false, nullptr},
        // A salvage does not stop at a block torn by an interrupted store.
        {"checksum mismatch, errors ignored", &badCrc, true, false, &zeroed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        moxtest::TFaultStream source(*c.stored);
        mox::TMemoryStream dest;
        EXPECT_EQ(MOXDecompressStream(&source, &dest, u"", c.ignore), c.result);
        const Bytes out = ReadAll(dest);
        if (c.output) {
            EXPECT_EQ(out, *c.output);
        } else {
            ASSERT_LE(out.size(), data.size());
            EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
            EXPECT_LT(out.size(), 2 * 12288u);
        }
        EXPECT_EQ(source.Content(), *c.stored);
        EXPECT_EQ(source.Writes() + source.SetSizes(), 0);
    }
}

TEST_F(StreamFunctionsTest, RefusedContainersAreSalvagedWithErrorsIgnored) {
    const Bytes whole = moxtest::SampleText(5 * 8192, 6);  // whole blocks only
    const Bytes sound = Compressed(whole, mox::zlibFastest, u"");
    const int32_t blocks = int32_t(mox::LoadLE32(&sound[12]));
    ASSERT_GT(blocks, 2);
    Bytes counted = sound;  // one record more than there are, and fewer than 16 bytes for it
    mox::StoreLE32(&counted[12], uint32_t(blocks + 1));
    counted.insert(counted.end(), 10, 0xAB);
    Bytes marked = sound;
    marked[27] = 1;
    Bytes lowered = sound;
    mox::StoreLE32(&lowered[12], 1);
    const std::string n = std::to_string(blocks);
    const struct {
        const char* name;
        const Bytes* stored;
        std::string message;
    } cases[] = {
        {"counted past the end", &counted,
         "TMOXStream.LoadHeaders - container cut short: " + n + " of " + std::to_string(blocks + 1) + " blocks present."},
        {"marked", &marked, "TMOXStream.LoadHeaders - container was interrupted while being written."},
        {"lowered count", &lowered, "TMOXStream.LoadHeaders - block count lower than the chain: 1 of " + n + " blocks counted."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        moxtest::TFaultStream source(*c.stored);
        mox::TMemoryStream dest;
        EXPECT_EQ(MessageOf([&] { MOXDecompressStream(&source, &dest, u"", false); }), c.message);
        EXPECT_EQ(dest.GetSize(), 0);
        EXPECT_FALSE(MOXDecompressStream(&source, &dest, u"", true));
        EXPECT_EQ(ReadAll(dest), whole);
        EXPECT_EQ(source.Content(), *c.stored);
        EXPECT_EQ(source.Writes() + source.SetSizes(), 0);
    }
    moxtest::TFaultStream source(sound);
    mox::TMemoryStream dest;
    EXPECT_TRUE(MOXDecompressStream(&source, &dest, u"", true));
    EXPECT_EQ(ReadAll(dest), whole);
}

// The repair streams.h shows (tests/streams/recipes.h holds its code), run on a file of each
// kind in a child bounded in time and memory (a repair that skipped its limit would spend
// minutes and gigabytes on the forged block), then the program's check: a journal at 64 KiB
// blocks with a gap, whose append failed part way, comes back with its level, block size,
// gap, owner and mode, the old file kept until the check; so it does beside a file or a link
// of the user's named journal.mox.new, both untouched, and through a symbolic link, repaired
// at its target with the link kept. A journal.mox.old that waits for its check is refused
// before any work; a whole container has nothing to repair (false); a forged container whose
// record claims a 2 GiB block, and a text file that begins like a marked container, pass the
// memory limit (TOverLimit); another file that begins like one is repaired into an empty
// container, which the check refuses and puts the old file back; another refusal is raised.
// Whatever is refused changes nothing under the directory.
TEST_F(StreamFunctionsTest, RepairOfAnInterruptedContainerKeepsLevelBlockSizeGapAndTheOldFile) {
    const mox::UnicodeString password = u"journal";
    const Bytes journal = moxtest::SampleText(200000, 6), record = moxtest::SampleText(70000, 7);
    Bytes appended = journal;
    appended.insert(appended.end(), record.begin(), record.end());
    const Bytes gap = {'j', 'o', 'u', 'r', 'n', 'a', 'l', ' ', 'v', '2', 0, 0xFF};
    // The first failing write that leaves the journal interrupted (earlier ones are given back).
    Bytes interrupted, whole;
    for (int64_t n = 1; n < 100 && interrupted.empty(); ++n) {
        moxtest::BlockSizeGuard guard;
        mox::BlockSizeForNormal = 65280;
        moxtest::TFaultStream data;
        mox::TMOXStream s(&data, true, password, mox::zlibNormal, int32_t(gap.size()));
        mox::TMOXBaseStream& stored = *s.CompressedDataStream();
        stored.Seek(128, mox::soBeginning);
        stored.WriteBuffer(gap.data(), int32_t(gap.size()));
        s.WriteBuffer(journal.data(), int32_t(journal.size()));
        whole = data.Content();
        data.FailNth(moxtest::kFaultWrite, n);
        s.Seek(0, mox::soEnd);
        EXPECT_NE(MessageOf([&] { s.WriteBuffer(record.data(), int32_t(record.size())); }), "");
        data.Disarm();
        if (MessageOf([&] { mox::TMOXStream again(&data, false, password, mox::zlibFastest, 0); }) ==
            "TMOXStream.LoadHeaders - container was interrupted while being written.")
            interrupted = data.Content();
    }
    ASSERT_FALSE(interrupted.empty());
    ASSERT_NE(mox::BlockSizeForNormal, 65280);

    Bytes forged(128 + 16 + 1500);  // marked, one record claiming a block of INT32_MAX bytes
    std::memcpy(forged.data(), "QTZB", 4);
    mox::StoreLE32(&forged[4], 0x7FFFFFFF);
    mox::StoreLE32(&forged[12], 1);
    forged[20] = mox::zlibNormal;
    forged[27] = 1;
    mox::StoreLE32(&forged[128], 1500);
    mox::StoreLE32(&forged[132], 0x7FFFFFFF);
    mox::StoreLE32(&forged[140], uint32_t(forged.size()));
    // Another program's files: text, and a binary header whose block size field is small.
    Bytes text = moxtest::SampleText(4096, 8);
    std::memcpy(text.data(), "QTZB", 4);
    text[20] = mox::zlibNormal;
    std::fill(text.begin() + 21, text.begin() + 27, 0);  // unencrypted, no gap
    text[27] = '!';
    Bytes binary = text;
    mox::StoreLE32(&binary[4], 4096);
    Bytes cut = Compressed(journal, mox::zlibNormal, password);
    cut.resize(cut.size() - 10);

    // What lies beside the journal, or leads to it.
    enum TBeside { kAlone, kUsersNewFile, kNewLinkOutside, kReachedByLink, kEarlierOld };
    const struct {
        const char* what;
        const Bytes* stored;
        TBeside beside;
        std::string outcome;  // "true" or "false" returned, or a part of "over limit: ..." or "raised ..."
        bool passes;          // the program's check accepts the repaired content
    } cases[] = {
        {"interrupted journal", &interrupted, kAlone, "true", true},
        {"beside the user's file journal.mox.new", &interrupted, kUsersNewFile, "true", true},
        {"beside journal.mox.new, a link to a file outside", &interrupted, kNewLinkOutside, "true", true},
        {"reached by a symbolic link", &interrupted, kReachedByLink, "true", true},
        {"beside journal.mox.old waiting for its check", &interrupted, kEarlierOld, "journal.mox.old waits for its check: ", false},
        {"whole: nothing to repair", &whole, kAlone, "false", false},
        {"forged record of 2 GiB", &forged, kAlone, "over limit: repairing ", false},
        {"text that begins like a marked container", &text, kAlone, "over limit: repairing ", false},
        {"binary data that begin like a marked container", &binary, kAlone, "true", false},
        {"cut short", &cut, kAlone, "raised TMOXStream.LoadHeaders - container cut short: ", false},
    };
    const bool root = geteuid() == 0;
    const std::string name = File("app/journal.mox").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(File("app"));
        std::filesystem::remove_all(File("data"));
        std::filesystem::create_directory(File("app"));
        std::filesystem::create_directory(File("data"));
        const std::string target = c.beside == kReachedByLink ? File("data/journal.mox").string() : name,
                          kept = target + ".old";
        moxtest::WriteFileBytes(target, *c.stored);
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        if (root) ASSERT_EQ(chown(target.c_str(), 4321, 4322), 0);
        if (c.beside == kReachedByLink) std::filesystem::create_symlink("../data/journal.mox", name);
        if (c.beside == kUsersNewFile) moxtest::WriteFileBytes(name + ".new", {'m', 'i', 'n', 'e'});
        if (c.beside == kNewLinkOutside) {
            moxtest::WriteFileBytes(File("data/precious.txt"), {'k', 'e', 'e', 'p'});
            std::filesystem::create_symlink("../data/precious.txt", name + ".new");
        }
        if (c.beside == kEarlierOld) moxtest::WriteFileBytes(kept, {'o', 'l', 'd'});
        struct stat before {};
        ASSERT_EQ(stat(target.c_str(), &before), 0);
        const auto treeBefore = moxtest::Tree(dir);

        const moxtest::TChildOutcome o = moxtest::InChild(
            [&] {
                std::string got;
                try {
                    got = recipe::Repair(name, password, 256 << 20) ? "true" : "false";
                } catch (const recipe::TOverLimit& e) {
                    got = std::string("over limit: ") + e.what();
                }
                if (mox::BlockSizeForNormal != 12288) got += "; the block size variable stays changed";
                return got;
            },
            20, int64_t(512) << 20);
        EXPECT_LT(o.peakGrowth, 64 << 20);
        if (c.outcome == "true" || c.outcome == "false") EXPECT_EQ(o.text, c.outcome);
        else EXPECT_NE(o.text.find(c.outcome), std::string::npos) << o.text;
        const auto treeAfter = moxtest::Tree(dir);
        if (o.text != "true") {  // nothing written, nothing beside
            EXPECT_EQ(treeAfter, treeBefore);
            continue;
        }
        // Kept until the check: the old file under the second name, and the new one with its
        // owner, group and mode; every other file, link and directory as it was (no new file
        // or directory left over, the link still the same link).
        EXPECT_EQ(moxtest::ReadFileBytes(kept), *c.stored);
        auto others = treeAfter, othersBefore = treeBefore;
        for (const std::string& replaced : {target, kept}) {
            others.erase(std::filesystem::relative(replaced, dir).string());
            othersBefore.erase(std::filesystem::relative(replaced, dir).string());
        }
        EXPECT_EQ(others, othersBefore);
        struct stat after {};
        ASSERT_EQ(lstat(target.c_str(), &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_NE(after.st_ino, before.st_ino);

        // The program's check, as the header asks for it, through the name it repaired.
        Bytes content;
        {
            mox::TFileStream file(moxtest::U(name), mox::fmOpenRead);
            mox::TMOXStream s(&file, false, password, mox::zlibFastest, 0);
            content = ReadAll(s);
            if (c.passes) {
                EXPECT_EQ(s.CompressionLevel(), mox::zlibNormal);
                EXPECT_EQ(s.Header().BlockSize, 65280);
                EXPECT_TRUE(s.GetEncrypted());
                EXPECT_EQ(s.CustomHeaderSize(), int32_t(gap.size()));
                EXPECT_TRUE(ReadAll(*s.CompressedDataStream()).size() > 128 + gap.size());
                EXPECT_TRUE(std::equal(gap.begin(), gap.end(), ReadAll(*s.CompressedDataStream()).begin() + 128));
            }
        }
        const bool accepted = content == journal || content == appended;
        EXPECT_EQ(accepted, c.passes);
        if (accepted) {
            ASSERT_EQ(unlink(kept.c_str()), 0);
        } else {
            ASSERT_EQ(rename(kept.c_str(), target.c_str()), 0);
            EXPECT_EQ(moxtest::ReadFileBytes(target), *c.stored);
        }
    }
}

// What recipes.h runs is what streams.h shows, line for line (leaving out its namespace, the
// function around the password change and the "inline" a header needs): a change of one
// without the other fails here.
TEST(StreamFunctionsRecipe, TheTestsRunTheCodeTheHeaderShows) {
    auto lines = [](const std::string& path, const std::string& from, const std::string& to, bool comment) {
        std::ifstream in(path);
        std::vector<std::string> out;
        bool on = false;
        for (std::string line; std::getline(in, line);) {
            if (comment) {
                if (line.rfind("//   ", 0) != 0) continue;
                line = line.substr(5);
            }
            for (size_t at; (at = line.find("inline ")) != std::string::npos;) line.erase(at, 7);
            line.erase(0, line.find_first_not_of(' '));
            on = on || line.rfind(from, 0) == 0;
            if (on && !line.empty()) out.push_back(line);
            if (on && line == to) break;
        }
        return out;
    };
    const std::filesystem::path root = std::filesystem::path(MOX_TEST_DATA_DIR).parent_path().parent_path();
    const struct {
        const char* from;
        const char* to;
        size_t least;  // lines
    } recipes[] = {
        {"[[noreturn]] void Fail", "return true;", 90},
        {"const std::string name = std::filesystem::canonical(\"data.mox\");",
         "unlink((name + \".old\").c_str());  // the old file, under the old password", 9},
    };
    for (const auto& r : recipes) {
        SCOPED_TRACE(r.from);
        const auto shown = lines((root / "include/mox/streams.h").string(), r.from, r.to, true);
        const auto run = lines((root / "tests/streams/recipes.h").string(), r.from, r.to, false);
        ASSERT_GE(shown.size(), r.least);
        EXPECT_EQ(shown, run);
    }
}

}  // namespace
