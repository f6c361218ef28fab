// Damaged stream containers: headers and chains that break the layout's rules, chains cut
// short, block counts lowered and containers marked as being written are refused on opening
// with a clear message, blocks that do not decode are refused when read, and in every case
// the data stream keeps its bytes and its length, nothing crashes and nothing is allocated by
// a size field that was not checked. What a refused container still holds is salvaged by
// MOXDecompressStream with errors ignored.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "containers/container_test_util.h"
#include "containers/outside_codecs.h"
#include "mox/streams.h"
#include "streams/fault_stream.h"
#include "streams/model_test_util.h"
#include "streams/plain_model.h"

using namespace mox;
using namespace moxtest;
namespace pm = plainmodel;

namespace {

constexpr int32_t kBlock = 1000;
const char* const kHeaderRefused = "TMOXStream.LoadHeaders - invalid container header.";
const char* const kChainRefused = "TMOXStream.LoadHeaders - damaged block chain.";
const char* const kInterrupted = "TMOXStream.LoadHeaders - container was interrupted while being written.";

std::string CutShort(size_t present, size_t counted) {
    return "TMOXStream.LoadHeaders - container cut short: " + std::to_string(present) + " of " +
           std::to_string(counted) + " blocks present.";
}

std::string Lowered(size_t counted, size_t chain) {
    return "TMOXStream.LoadHeaders - block count lower than the chain: " + std::to_string(counted) + " of " +
           std::to_string(chain) + " blocks counted.";
}

// Three blocks of 1,000, 1,000 and 500 bytes at zlibNormal, records at 128, r1 and r2.
struct Sample {
    Bytes content = SampleText(2500, 17);
    Bytes stored = pm::WriteContainer(content, zlibNormal, "", kBlock, 0);
    pm::Chain chain = pm::WalkChain(stored);
    size_t Rec(size_t i) const { return size_t(chain.records.at(i).offset); }
};

// A data stream that refuses every change, as a file opened for reading.
class TReadOnlyStream : public TStream {
public:
    explicit TReadOnlyStream(const Bytes& b) { SetStreamBytes(FInner, b); }
    int32_t Read(void* buffer, int32_t count) override { return FInner.Read(buffer, count); }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FInner.Seek(offset, origin); }
    int64_t GetSize() override { return FInner.GetSize(); }
    void SetSize(int64_t) override { throw EStreamError("read-only data stream"); }
    Bytes Content() { return StreamBytes(FInner); }

private:
    TMemoryStream FInner;
};

// A data stream that claims a size it does not hold: its first bytes as given, zeros after
// them; every change refused.
class TSparseStream : public TStream {
public:
    TSparseStream(const Bytes& head, int64_t size) : FHead(head), FSize(size) {}
    int32_t Read(void* buffer, int32_t count) override {
        const int64_t n = std::max<int64_t>(0, std::min<int64_t>(count, FSize - FPos));
        for (int64_t i = 0; i < n; ++i) {
            const uint64_t at = uint64_t(FPos + i);
            static_cast<uint8_t*>(buffer)[i] = at < FHead.size() ? FHead[at] : 0;
        }
        FPos += n;
        return int32_t(n);
    }
    int32_t Write(const void*, int32_t) override {
        ++FChanges;
        return 0;
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPos : FSize;
        FPos = std::max<int64_t>(0, base + offset);
        return FPos;
    }
    int64_t GetSize() override { return FSize; }
    void SetSize(int64_t) override {
        ++FChanges;
        throw EStreamError("fixed-size data stream");
    }
    int Changes() const { return FChanges; }

private:
    Bytes FHead;
    int64_t FSize;
    int64_t FPos = 0;
    int FChanges = 0;
};

struct DamageCase {
    const char* what;
    std::function<void(Bytes&, const Sample&)> damage;
    std::string onOpen;  // the refusal of the open, "" when it opens
    std::string onRead;  // the refusal of reading it whole, when it opens
    size_t readable = 2500;  // bytes of the sample's content that a sound open reads
};

std::vector<DamageCase> DamageTable() {
    auto field = [](size_t at, uint32_t v) { return [=](Bytes& b, const Sample&) { Put32(b, at, v); }; };
    auto record = [](size_t i, size_t field, uint32_t v) {
        return [=](Bytes& b, const Sample& s) { Put32(b, s.Rec(i) + field, v); };
    };
    enum { kPacked = 0, kTrue = 4, kCrc = 8, kNext = 12 };
    return {
        {"block size 0", field(4, 0), kHeaderRefused, ""},
        {"block size -1", field(4, 0xFFFFFFFF), kHeaderRefused, ""},
        {"block size INT32_MIN", field(4, 0x80000000), kHeaderRefused, ""},
        {"negative gap", field(23, uint32_t(-16)), kHeaderRefused, ""},
        {"gap of INT32_MAX", field(23, 0x7FFFFFFF), kHeaderRefused, ""},
        {"negative block count", field(12, 0xFFFFFFFF), kHeaderRefused, ""},
        {"first record behind a gap past the end", field(23, 5000), CutShort(0, 3), ""},
        {"next record backward to record 0", record(1, kNext, 128), kChainRefused, ""},
        {"next record looping onto itself", [](Bytes& b, const Sample& s) { Put32(b, s.Rec(1) + 12, uint32_t(s.Rec(1))); },
         kChainRefused, ""},
        {"next record inside its own stored bytes",
         [](Bytes& b, const Sample& s) { Put32(b, s.Rec(0) + 12, uint32_t(s.Rec(1) - 1)); }, kChainRefused, ""},
        // A next record past the end cannot be told from a stream cut before it.
        {"next record far away", record(0, kNext, 0xFFFFFFF0), CutShort(1, 3), ""},
        {"next record of the last one past the end",
         [](Bytes& b, const Sample& s) { Put32(b, s.Rec(2) + 12, uint32_t(b.size() + 1)); }, kChainRefused, ""},
        {"huge packed size", record(0, kPacked, 0xFFFFFFFF), kChainRefused, ""},
        {"packed size 0", record(1, kPacked, 0), kChainRefused, ""},
        {"stored bytes of the last block past the end",
         [](Bytes& b, const Sample& s) {
             const uint32_t packed = Get32(b, s.Rec(2));
             Put32(b, s.Rec(2), packed + 1);
             Put32(b, s.Rec(2) + 12, uint32_t(b.size() + 1));
         },
         CutShort(2, 3), ""},
        {"block count 2 of 3", field(12, 2), Lowered(2, 3), ""},
        {"block count 0 of 3", field(12, 0), Lowered(0, 3), ""},
        {"block count 4 of 3", field(12, 4), kChainRefused, ""},
        {"marked as being written", [](Bytes& b, const Sample&) { b[27] = 1; }, kInterrupted, ""},
        {"reserved byte 0x80", [](Bytes& b, const Sample&) { b[27] = 0x80; }, kInterrupted, ""},
        {"true size above the block size", record(2, kTrue, kBlock + 1), kChainRefused, ""},
        {"true size 0", record(2, kTrue, 0), kChainRefused, ""},
        {"short block in the middle", record(1, kTrue, kBlock - 1), kChainRefused, ""},
        {"huge true size in the middle", record(1, kTrue, 0xFFFFFFFF), kChainRefused, ""},
        {"sizes past INT32_MAX",
         [](Bytes& b, const Sample& s) {
             Put32(b, 4, 0x40000000);
             for (size_t i = 0; i < 3; ++i) Put32(b, s.Rec(i) + 4, 0x40000000);
         },
         kChainRefused, ""},
        {"sizes past INT32_MAX, block size INT32_MAX",
         [](Bytes& b, const Sample& s) {
             Put32(b, 4, 0x7FFFFFFF);
             Put32(b, s.Rec(0) + 4, 0x7FFFFFFF);
             Put32(b, s.Rec(1) + 4, 0x7FFFFFFF);
         },
         kChainRefused, ""},
        // Sound chains whose blocks do not decode: refused when read.
        {"level byte 10", [](Bytes& b, const Sample&) { b[20] = 10; }, "", "TMOXStream.LoadBlock - decompression error."},
        {"level byte 255", [](Bytes& b, const Sample&) { b[20] = 255; }, "", "TMOXStream.LoadBlock - decompression error."},
        {"wrong CRC", record(1, kCrc, 0x12345678), "", "TMOXStream.LoadBlock - decompression crc error."},
        {"stored bytes zeroed",
         [](Bytes& b, const Sample& s) {
             std::fill(b.begin() + s.Rec(1) + 16, b.begin() + s.Rec(1) + 16 + Get32(b, s.Rec(1)), 0);
         },
         "", "TMOXStream.LoadBlock - decompression error."},
        {"last true size smaller than its data", record(2, kTrue, 400), "",
         "TMOXStream.LoadBlock - decompression error, invalid size."},
        {"level byte of another engine", [](Bytes& b, const Sample&) { b[20] = bzipNormal; }, "",
         "TMOXStream.LoadBlock - decompression error."},
        // Sound: one block under a huge block size (no buffer is sized by the block size),
        // and a gap the data stream does not hold yet, before any block.
        {"block size INT32_MAX with small blocks",
         [](Bytes& b, const Sample&) {
             Put32(b, 4, 0x7FFFFFFF);
             Put32(b, 12, 1);
         },
         "", "", kBlock},
        {"gap past the end, no blocks yet",
         [](Bytes& b, const Sample&) {
             Put32(b, 23, 5000);
             Put32(b, 12, 0);
         },
         "", "", 0},
    };
}

// Opens and reads a damaged data stream; returns what went wrong, "" when all was as expected.
std::string Check(const DamageCase& c, const Bytes& damaged, const Bytes& content) {
    const Bytes readable(content.begin(), content.begin() + c.readable);
    TMemoryStream data;
    SetStreamBytes(data, damaged);
    std::string failures;
    std::string onRead;
    const std::string onOpen = MessageOf([&] {
        TMOXStream s(&data, false, u"", moxNone, 0);
        onRead = MessageOf([&] {
            const Bytes got = ReadAll(s, 700);
            if (got != readable) failures += "content read differs; ";
        });
        // A failed read leaves the stream usable, and it fails the same way again.
        if (!onRead.empty() && MessageOf([&] { ReadAll(s); }) != onRead) failures += "second read differs; ";
    });
    if (onOpen != c.onOpen) failures += "open: \"" + onOpen + "\"; ";
    if (onOpen.empty() && onRead != c.onRead) failures += "read: \"" + onRead + "\"; ";
    if (StreamBytes(data) != damaged) failures += "the data stream changed; ";
    return failures;
}

std::vector<std::pair<DamageCase, Bytes>> DamagedSamples(const Sample& s) {
    std::vector<std::pair<DamageCase, Bytes>> out;
    for (const DamageCase& c : DamageTable()) {
        Bytes b = s.stored;
        c.damage(b, s);
        out.emplace_back(c, b);
    }
    return out;
}

// Runs f in a child process whose address space may grow by at most `room` bytes: an
// allocation sized by an unchecked field fails there. Not under the address sanitizer, which
// reserves terabytes of address space up front.
#if defined(__SANITIZE_ADDRESS__)
#define MOX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MOX_ASAN 1
#endif
#endif

#ifndef MOX_ASAN
[[noreturn]] void RunWithinAddressSpace(uint64_t room, const std::function<std::string()>& f) {
    uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = rlim_t(pages * 4096 + room);
    const rlimit lim{limit, limit};
    setrlimit(RLIMIT_AS, &lim);
    const std::string failures = f();
    std::fprintf(stderr, "%s", failures.c_str());
    std::exit(failures.empty() ? 0 : 1);
}
#endif

void ExpectWithinAddressSpace(uint64_t room, const std::function<std::string()>& f) {
#ifdef MOX_ASAN
    (void)room;
    (void)f;
    GTEST_SKIP() << "the address sanitizer reserves the address space up front";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunWithinAddressSpace(room, f), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace

TEST(StreamDamaged, RefusedCleanlyAndNothingWritten) {
    const Sample s;
    ASSERT_EQ(s.chain.records.size(), 3u);
    for (const auto& [c, damaged] : DamagedSamples(s)) {
        SCOPED_TRACE(c.what);
        // The model refuses what the library must refuse, on its own reading of the rules.
        const pm::ReadResult verdict = pm::ReadContainer(damaged, "");
        if (!c.onOpen.empty()) {
            EXPECT_EQ(RefusalFor(verdict), c.onOpen) << verdict.why;
        }
        if (!c.onRead.empty()) {
            EXPECT_EQ(verdict.outcome, pm::Outcome::DamagedBlock) << verdict.why;
        }
        EXPECT_EQ(Check(c, damaged, s.content), "");
    }
}

TEST(StreamDamaged, NoAllocationSizedByAField) {
    const Sample s;
    ExpectWithinAddressSpace(256u << 20, [&] {
        std::string failures;
        for (const auto& [c, damaged] : DamagedSamples(s)) {
            const std::string f = Check(c, damaged, s.content);
            if (!f.empty()) failures += std::string(c.what) + ": " + f + "\n";
        }
        // Writing into one small block under a block size of INT32_MAX, past it and growing
        // it: buffers follow the bytes, not the block size.
        Bytes big = pm::WriteContainer(Bytes(s.content.begin(), s.content.begin() + kBlock), zlibNormal, "", kBlock, 0);
        Put32(big, 4, 0x7FFFFFFF);
        TMemoryStream data;
        SetStreamBytes(data, big);
        Bytes expected(s.content.begin(), s.content.begin() + kBlock);
        const std::string message = MessageOf([&] {
            TMOXStream st(&data, false, u"", moxNone, 0);
            WriteAt(st, 5, Bytes(10, 'x'));
            WriteAt(st, 1500, Bytes(10, 'y'));
            st.SetSize(3000);
        });
        std::fill(expected.begin() + 5, expected.begin() + 15, 'x');
        expected.resize(1500, 0);
        expected.insert(expected.end(), 10, 'y');
        expected.resize(3000, 0);
        const pm::ReadResult r = pm::ReadContainer(StreamBytes(data), "");
        if (!message.empty() || r.content != expected)
            failures += "writes under a block size of INT32_MAX: \"" + message + "\"\n";
        return failures;
    });
}

TEST(StreamDamaged, OtherContainersOpenedAsStreams) {
    // A buffer container begins with the same signature; its byte 20 (the low byte of its
    // extra size, 0 as written) reads as level 0, so the stream sees raw data.
    const Bytes text = SampleText(4000, 5);
    Owned packed;
    ASSERT_TRUE(MOXCompressAndEncryptBuffer(text.data(), int32_t(text.size()), packed.p, packed.n, "", zlibNormal, false));
    const Bytes buffer = packed.bytes();
    ASSERT_GE(buffer.size(), 128u);
    {
        TMemoryStream data;
        SetStreamBytes(data, buffer);
        TMOXStream st(&data, false, u"", zlibNormal, 0);
        EXPECT_EQ(ReadAll(st), buffer);
        EXPECT_EQ(StreamBytes(data), buffer);
    }
    // With extra bytes, the header fields take whatever the buffer holds: refused on
    // opening, as the model refuses it, and left as it was.
    for (const uint32_t extra : {0x0203u, 0x0105u, 0x7F08u}) {
        Bytes hand = buffer;
        Put32(hand, 20, extra);
        hand.insert(hand.begin() + 24, {0x44, 0x33, 0x22, 0x11, 0x99, 0x88, 0x77});
        const pm::ReadResult verdict = pm::ReadContainer(hand, "");
        SCOPED_TRACE(pm::DumpChain(hand));
        ASSERT_FALSE(verdict.ok());
        TMemoryStream data;
        SetStreamBytes(data, hand);
        EXPECT_EQ(MessageOf([&] { TMOXStream st(&data, false, u"", moxNone, 0); }), RefusalFor(verdict));
        EXPECT_EQ(StreamBytes(data), hand);
    }
    // A huge-file container has another signature: raw data.
    Bytes huge = buffer;
    std::memcpy(huge.data(), "QTZH", 4);
    TMemoryStream data;
    SetStreamBytes(data, huge);
    TMOXStream st(&data, false, u"", moxNone, 0);
    EXPECT_EQ(ReadAll(st), huge);
}

// What MOXDecompressStream with errors ignored gives back from a data stream, and its result.
std::pair<bool, Bytes> Salvaged(const Bytes& stored, const UnicodeString& password) {
    TFaultStream source(stored);
    TMemoryStream out;
    const bool whole = MOXDecompressStream(&source, &out, password, true);
    EXPECT_EQ(source.Writes() + source.SetSizes(), 0);
    return {whole, StreamBytes(out)};
}

TEST(StreamDamaged, EveryTruncationAsTheModelSees) {
    // Cut at every length: a short stream is raw data; any other cut is refused as cut short,
    // naming the blocks still whole, is left alone, and gives those blocks to a salvage.
    BlockSizeGuard guard;
    BlockSizeForNormal = 300;
    const Bytes content = SampleText(1000, 21);
    Bytes full;
    {
        TMemoryStream data;
        TMOXStream st(&data, true, kPassword.wide, zlibNormal, 8);
        WriteAt(st, 0, content);
        full = StreamBytes(data);
    }
    const pm::Chain chain = pm::WalkChain(full);
    ASSERT_EQ(chain.records.size(), 4u);
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE("cut to " + std::to_string(n));
        const Bytes cut(full.begin(), full.begin() + n);
        size_t whole = 0;
        while (whole < 4 && chain.records[whole].offset + 16 + chain.records[whole].packedSize <= n) ++whole;
        const pm::ReadResult verdict = pm::ReadContainer(cut, kPassword.ansi);
        TMemoryStream data;
        SetStreamBytes(data, cut);
        const std::string message = MessageOf([&] { TMOXStream st(&data, false, kPassword.wide, moxNone, 0); });
        ASSERT_EQ(message, RefusalFor(verdict)) << pm::DumpChain(cut);
        EXPECT_EQ(StreamBytes(data), cut);
        if (n < 128) {
            EXPECT_EQ(verdict.outcome, pm::Outcome::Raw);
            continue;
        }
        EXPECT_EQ(message, CutShort(whole, 4));
        const auto [ok, got] = Salvaged(cut, kPassword.wide);
        EXPECT_FALSE(ok);
        EXPECT_EQ(got, Bytes(content.begin(), content.begin() + long(std::min<size_t>(300 * whole, 1000))));
    }
}

TEST(StreamDamaged, TruncationsAndLoweredCountsAreRefusedUntouchedAndSalvaged) {
    // A real container of six blocks, one rewritten smaller in place (left-overs behind it),
    // cut at and just after every record boundary and inside every block, and with every
    // lower block count. Only a block that decodes, in one stream that ends at its stored
    // size, counts behind the count: the lowered counts run at a level of each engine, since
    // each tells the end of its stream in its own way.
    BlockSizeGuard guard;
    BlockSizeForFastest = 1000;
    BlockSizeForNormal = 1000;
    struct Case {
        std::string what;
        Bytes stored;
        std::string message;
        Bytes salvaged;
    };
    std::vector<Case> cases;
    std::vector<std::pair<Bytes, Bytes>> wholes;  // stored, content
    for (const TMOXCompressionLevel level : {zlibNormal, bzipFastest, ppmNormal}) {
        const std::string at = " at level " + std::to_string(int(level));
        Bytes content = SampleText(5600, 31);
        Bytes full;
        {
            TMemoryStream data;
            TMOXStream st(&data, true, kPassword.wide, level, 0);
            WriteAt(st, 0, content);
            const Bytes zeros(1000, 0);
            WriteAt(st, 2000, zeros);
            std::copy(zeros.begin(), zeros.end(), content.begin() + 2000);
            full = StreamBytes(data);
        }
        const pm::Chain chain = pm::WalkChain(full);
        ASSERT_EQ(chain.records.size(), 6u) << at;
        ASSERT_GT(chain.records[3].offset, chain.records[2].offset + 16 + chain.records[2].packedSize) << at;
        auto blocks = [&](size_t k) { return Bytes(content.begin(), content.begin() + long(std::min<size_t>(1000 * k, 5600))); };
        for (size_t i = 0; i < 6; ++i) {
            const pm::Record& r = chain.records[i];
            const size_t start = size_t(r.offset), end = start + 16 + r.packedSize;
            if (level == zlibNormal) {
                for (const size_t extra : {size_t(0), size_t(1), size_t(8), size_t(15), size_t(16), size_t(17)}) {
                    cases.push_back({"record " + std::to_string(i) + " + " + std::to_string(extra),
                                     Bytes(full.begin(), full.begin() + long(start + extra)), CutShort(i, 6), blocks(i)});
                }
                cases.push_back({"inside block " + std::to_string(i), Bytes(full.begin(), full.begin() + long(end - 1)),
                                 CutShort(i, 6), blocks(i)});
                if (i == 2) {
                    cases.push_back({"inside the left-overs behind block 2",
                                     Bytes(full.begin(), full.begin() + long(end + 1)), CutShort(3, 6), blocks(3)});
                }
            }
            Bytes lowered = full;
            Put32(lowered, 12, uint32_t(i));
            cases.push_back({"count " + std::to_string(i) + at, lowered, Lowered(i, 6), content});
        }
        wholes.emplace_back(full, content);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RefusalFor(pm::ReadContainer(c.stored, kPassword.ansi)), c.message);
        for (const bool readOnly : {false, true}) {
            TFaultStream data(c.stored);
            data.SetReadOnly(readOnly);
            EXPECT_EQ(MessageOf([&] { TMOXStream st(&data, false, kPassword.wide, moxNone, 0); }), c.message);
            EXPECT_EQ(data.Content(), c.stored);
            EXPECT_EQ(data.Writes() + data.SetSizes(), 0);
        }
        TFaultStream source(c.stored);
        TMemoryStream out;
        EXPECT_EQ(MessageOf([&] { MOXDecompressStream(&source, &out, kPassword.wide, false); }), c.message);
        const auto [ok, got] = Salvaged(c.stored, kPassword.wide);
        EXPECT_FALSE(ok);
        EXPECT_EQ(got, c.salvaged);
    }
    // The whole container: opened, and salvaged whole with success.
    for (const auto& [full, content] : wholes) {
        const auto [ok, got] = Salvaged(full, kPassword.wide);
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, content);
    }
}

// A record planted behind the last block: its 16 bytes (packed size, true size, CRC, next
// record), then its stored bytes.
Bytes PlantedRecord(uint64_t at, const Bytes& stored, uint32_t trueSize, uint32_t crc) {
    Bytes b(16);
    Put32(b, 0, uint32_t(stored.size()));
    Put32(b, 4, trueSize);
    Put32(b, 8, crc);
    Put32(b, 12, uint32_t(at + 16 + stored.size()));
    b.insert(b.end(), stored.begin(), stored.end());
    return b;
}

TEST(StreamDamaged, ALastBlockRewrittenSmallerLeavesNothingBehindIt) {
    // Random bytes are stored as they are at a zlib level (after a 2-byte stream header and a
    // 5-byte block header). Planted in them, where the block's next, shorter form will end, is a
    // record with a block that decodes: left behind, it would read as a second block.
    BlockSizeGuard guard;
    BlockSizeForNormal = kBlock;
    const Bytes zeros(kBlock, 0);
    const size_t shorter = pm::PackBlock(zeros, zlibNormal, "").size();
    const Bytes one{'x'};
    Bytes content = SampleNoise(kBlock, 5);
    const Bytes planted = PlantedRecord(128 + 16 + shorter, pm::PackBlock(one, zlibNormal, ""), 1, PlainCrc(one));
    std::copy(planted.begin(), planted.end(), content.begin() + long(shorter - 7));
    const Bytes packed = pm::PackBlock(content, zlibNormal, "");
    ASSERT_TRUE(packed.size() > 7 + kBlock && std::equal(content.begin(), content.end(), packed.begin() + 7))
        << "test set-up: stored verbatim";
    TMemoryStream data;
    {
        TMOXStream st(&data, true, u"", zlibNormal, 0);
        WriteAt(st, 0, content);
        WriteAt(st, 0, zeros);
    }
    EXPECT_EQ(data.GetSize(), int64_t(128 + 16 + shorter));
    TMOXStream st(&data, false, u"", zlibNormal, 0);
    EXPECT_EQ(ReadAll(st), zeros);
    const auto [ok, got] = Salvaged(StreamBytes(data), u"");
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, zeros);
}

TEST(StreamDamaged, RecordsBehindTheLastBlockCountOnlyWhenTheirBlockDecodes) {
    // Behind a full last block, a record that fits the data stream but whose block does not
    // decode to its size and checksum, in one stream that ends at its stored size, is no
    // block: the container opens, and a salvage passes it over. One whose block decodes is a
    // lowered count, as before.
    BlockSizeGuard guard;
    BlockSizeForNormal = kBlock;
    const Bytes content = SampleText(2 * kBlock, 23);
    const Bytes text = SampleText(kBlock, 24), shorter(text.begin(), text.end() - 1);
    for (const TwoFormPassword& pw : {kNoPassword, kPassword}) {
        const Bytes stored = pm::WriteContainer(content, zlibNormal, pw.ansi, kBlock, 0);
        const uint64_t end = stored.size();
        const Bytes packed = pm::PackBlock(text, zlibNormal, pw.ansi);
        // The same stream with bytes behind it, which the decoder passes over: planted in
        // content, a short stream would otherwise pass for a block of any stored size.
        Bytes tailed = pm::PackBlock(text, zlibNormal, "");
        tailed.insert(tailed.end(), {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59});
        if (!pw.ansi.empty()) tailed = moxtest::Code(pw.ansi, tailed, true);
        const struct {
            const char* what;
            Bytes tail;
            bool counts;
        } cases[] = {
            {"random bytes", PlantedRecord(end, SampleNoise(300, 3), kBlock, PlainCrc(text)), false},
            {"a checksum that differs", PlantedRecord(end, packed, kBlock, PlainCrc(text) ^ 1), false},
            {"a true size the block does not have", PlantedRecord(end, pm::PackBlock(shorter, zlibNormal, pw.ansi), kBlock, PlainCrc(shorter)), false},
            {"another level's block", PlantedRecord(end, pm::PackBlock(text, bzipNormal, pw.ansi), kBlock, PlainCrc(text)), false},
            {"a block under another password", PlantedRecord(end, pm::PackBlock(text, zlibNormal, "other"), kBlock, PlainCrc(text)), false},
            {"a block that decodes with bytes behind its stream", PlantedRecord(end, tailed, kBlock, PlainCrc(text)), false},
            {"a block that decodes", PlantedRecord(end, packed, kBlock, PlainCrc(text)), true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pw.ansi.empty() ? "" : ", encrypted"));
            Bytes damaged = stored;
            damaged.insert(damaged.end(), c.tail.begin(), c.tail.end());
            TFaultStream data(damaged);
            const std::string message = MessageOf([&] {
                TMOXStream st(&data, false, pw.wide, moxNone, 0);
                EXPECT_EQ(ReadAll(st), content);
            });
            EXPECT_EQ(data.Writes() + data.SetSizes(), 0);
            const auto [ok, got] = Salvaged(damaged, pw.wide);
            if (c.counts) {
                EXPECT_EQ(message, Lowered(2, 3));
                EXPECT_FALSE(ok);
                Bytes all = content;
                all.insert(all.end(), text.begin(), text.end());
                EXPECT_EQ(got, all);
            } else {
                EXPECT_EQ(message, "");
                EXPECT_TRUE(ok);
                EXPECT_EQ(got, content);
            }
        }
    }
}

TEST(StreamDamaged, MarkedContainersAreRefusedAndSalvaged) {
    const Sample s;
    Bytes marked = s.stored;
    marked[27] = 1;
    TFaultStream data(marked);
    EXPECT_EQ(MessageOf([&] { TMOXStream st(&data, false, u"", moxNone, 0); }), kInterrupted);
    EXPECT_EQ(data.Content(), marked);
    EXPECT_EQ(data.Writes() + data.SetSizes(), 0);
    // The mark is looked at after the password.
    Bytes encrypted = pm::WriteContainer(s.content, zlibNormal, kPassword.ansi, kBlock, 0);
    encrypted[27] = 1;
    TMemoryStream e;
    SetStreamBytes(e, encrypted);
    EXPECT_EQ(MessageOf([&] { TMOXStream st(&e, false, u"wrong", moxNone, 0); }),
              "TMOXStream.LoadHeaders - invalid password.");
    EXPECT_EQ(MessageOf([&] { TMOXStream st(&e, false, kPassword.wide, moxNone, 0); }), kInterrupted);
    // Salvage gives the blocks the mark's count holds, and says it was not whole. A marked
    // container is a store's, which counts the content before or after: nothing past the
    // count is read, whatever lies there. The same count unmarked is a lowered one, read past.
    const auto [ok, got] = Salvaged(marked, u"");
    EXPECT_FALSE(ok);
    EXPECT_EQ(got, s.content);
    Put32(marked, 12, 1);
    const Bytes firstBlock(s.content.begin(), s.content.begin() + kBlock);
    for (const uint8_t mark : {1, 2, 3}) {
        SCOPED_TRACE(int(mark));
        marked[27] = mark;
        const auto [okMarked, gotMarked] = Salvaged(marked, u"");
        EXPECT_FALSE(okMarked);
        EXPECT_EQ(gotMarked, firstBlock);
    }
    marked[27] = 0;
    const auto [okLowered, gotLowered] = Salvaged(marked, u"");
    EXPECT_FALSE(okLowered);
    EXPECT_EQ(gotLowered, s.content);
    marked[27] = 1;
    // Password errors and a damaged header still raise.
    EXPECT_EQ(MessageOf([&] { Salvaged(encrypted, u"wrong"); }), "TMOXStream.LoadHeaders - invalid password.");
    Bytes header = marked;
    Put32(header, 4, 0);
    EXPECT_EQ(MessageOf([&] { Salvaged(header, u""); }), kHeaderRefused);
}

TEST(StreamDamaged, DataStreamOf2GiBOrMoreIsRefused) {
    // Offsets are 32-bit: a data stream that reaches 2 GiB cannot be a container, however
    // sound its first bytes look.
    const Sample s;
    for (const int64_t size : {int64_t(1) << 31, (int64_t(1) << 32) + 100}) {
        TSparseStream data(s.stored, size);
        EXPECT_THROW(TMOXStream(&data, false, u"", moxNone, 0), ERangeError);
        EXPECT_EQ(MessageOf([&] { TMOXStream st(&data, false, u"", moxNone, 0); }),
                  "TMOXStream.LoadHeaders - data stream of 2 GiB or more.")
            << size;
        EXPECT_EQ(data.Changes(), 0);
    }
    // Just below, a chain that ends short of the end is sound (the rest is left-overs).
    TSparseStream below(s.stored, (int64_t(1) << 31) - 1);
    TMOXStream st(&below, false, u"", moxNone, 0);
    EXPECT_EQ(ReadAll(st), s.content);
    EXPECT_EQ(below.Changes(), 0);
}

TEST(StreamDamaged, SavingWithErrorsIgnoredZeroesOnlyBlocksThatDoNotDecode) {
    // A block whose stored bytes do not decode reads as its true size of zero bytes; a size or
    // checksum that disagrees with what decodes is still refused.
    const Sample s;
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        std::function<Bytes(Bytes)> salvaged;  // from the content; empty: the save raises
        const char* message;
    } cases[] = {
        {"block 1 zeroed",
         [&](Bytes& b) { std::fill(b.begin() + s.Rec(1) + 16, b.begin() + s.Rec(1) + 16 + Get32(b, s.Rec(1)), 0); },
         [](Bytes c) {
             std::fill(c.begin() + kBlock, c.begin() + 2 * kBlock, 0);
             return c;
         },
         ""},
        {"level byte 10", [](Bytes& b) { b[20] = 10; }, [](Bytes c) { return Bytes(c.size(), 0); }, ""},
        {"wrong CRC", [&](Bytes& b) { Put32(b, s.Rec(0) + 8, 1); }, nullptr, "TMOXStream.LoadBlock - decompression crc error."},
        {"true size short of the data", [&](Bytes& b) { Put32(b, s.Rec(2) + 4, 499); }, nullptr,
         "TMOXStream.LoadBlock - decompression error, invalid size."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = s.stored;
        c.damage(damaged);
        TMemoryStream data;
        SetStreamBytes(data, damaged);
        TMOXStream st(&data, false, u"", moxNone, 0);
        TMemoryStream out;
        const std::string message = MessageOf([&] { st.SaveToStream(out, true); });
        if (c.salvaged) {
            EXPECT_EQ(message, "");
            EXPECT_EQ(StreamBytes(out), c.salvaged(s.content));
        } else {
            EXPECT_EQ(message, c.message);
        }
        // Errors are ignored only while that save runs.
        EXPECT_NE(MessageOf([&] { ReadAll(st); }), "");
        EXPECT_EQ(StreamBytes(data), damaged);
    }
}

TEST(StreamDamaged, SalvageGoesOnPastATornShortRecordWhenASoundOneFollows) {
    // A record torn inside the chain may claim a short block. When a sound record follows
    // it, it is no last block: a salvage reads it as a full block (its bytes when they decode
    // at that size to its checksum, else a block of zeros) and goes on with the blocks behind
    // it. A short block that decodes is a last block; nothing behind it is read.
    const Sample s;
    const size_t r1 = s.Rec(1), r2 = s.Rec(2);
    const Bytes block1(s.content.begin() + kBlock, s.content.begin() + 2 * kBlock);
    const Bytes head(block1.begin(), block1.begin() + 300);
    const Bytes shortBlock = pm::PackBlock(head, zlibNormal, "");
    ASSERT_LE(r1 + 16 + shortBlock.size(), r2) << "test set-up: the short block fits block 1's room";
    auto claims300 = [&](Bytes& b) { Put32(b, r1 + 4, 300); };
    auto zeroStored = [&](Bytes& b) { std::fill(b.begin() + long(r1 + 16), b.begin() + long(r2), 0); };
    auto withZeros = [&](size_t n) {
        Bytes c(s.content.begin(), s.content.begin() + kBlock);
        c.insert(c.end(), n, 0);
        return n == size_t(kBlock) ? (c.insert(c.end(), s.content.begin() + 2 * kBlock, s.content.end()), c) : c;
    };
    const struct {
        const char* what;
        std::function<void(Bytes&)> damage;
        Bytes salvaged;
    } cases[] = {
        {"claims 300 bytes, its stored bytes whole", claims300, s.content},
        {"claims 300 bytes, its checksum torn",
         [&](Bytes& b) {
             claims300(b);
             Put32(b, r1 + 8, 0x12345678);
         },
         withZeros(kBlock)},
        {"claims 300 bytes, its stored bytes zeroed",
         [&](Bytes& b) {
             claims300(b);
             zeroStored(b);
         },
         withZeros(kBlock)},
        // Nothing sound behind it: the last block, as many zeros as its record claims.
        {"claims 300 bytes, its stored bytes zeroed, the next record broken",
         [&](Bytes& b) {
             claims300(b);
             zeroStored(b);
             Put32(b, r2, 0);
         },
         withZeros(300)},
        {"a short block that decodes",
         [&](Bytes& b) {
             Put32(b, r1, uint32_t(shortBlock.size()));
             claims300(b);
             Put32(b, r1 + 8, PlainCrc(head));
             std::copy(shortBlock.begin(), shortBlock.end(), b.begin() + long(r1 + 16));
         },
         [&] {
             Bytes c(s.content.begin(), s.content.begin() + kBlock);
             c.insert(c.end(), head.begin(), head.end());
             return c;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = s.stored;
        c.damage(damaged);
        TMemoryStream data;
        SetStreamBytes(data, damaged);
        EXPECT_EQ(MessageOf([&] { TMOXStream st(&data, false, u"", moxNone, 0); }), kChainRefused);
        const auto [ok, got] = Salvaged(damaged, u"");
        EXPECT_FALSE(ok);
        EXPECT_EQ(got.size(), c.salvaged.size());
        EXPECT_TRUE(got == c.salvaged);
    }
}
