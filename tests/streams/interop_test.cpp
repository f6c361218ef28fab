// The stream container against the plain model, both ways: what TMOXStream writes (in
// pieces, rewritten in place, grown, cut) the model reads, and what the model writes (with a
// gap of the program's own, left-overs between blocks and bytes past the end) TMOXStream
// reads and extends. Every level, with and without a password, several block sizes.
#include <gtest/gtest.h>

#include <functional>

#include "containers/container_test_util.h"
#include "containers/outside_codecs.h"
#include "mox/streams.h"
#include "streams/fault_stream.h"
#include "streams/model_test_util.h"
#include "streams/plain_model.h"
#include "streams/shaped_content.h"

using namespace mox;
using namespace moxtest;
namespace pm = plainmodel;

namespace {

// Text, zeros and noise in turn, so that rewrites make blocks shrink and grow.
Bytes MixedContent(size_t size, uint32_t seed) {
    Bytes out;
    for (uint32_t part = 0; out.size() < size; ++part) {
        const size_t n = std::min<size_t>(size - out.size(), 300 + (seed * 131 + part * 977) % 1200);
        Bytes piece = part % 3 == 0 ? SampleText(n, seed + part) : part % 3 == 1 ? Bytes(n, 0) : SampleNoise(n, seed + part);
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

void SetBlockSize(int32_t bs) {
    BlockSizeForFastest = BlockSizeForNormal = BlockSizeForMax = bs;
}

// A new container written by the library in pieces of the given size.
Bytes LibraryWrites(const Bytes& content, TMOXCompressionLevel level, const TwoFormPassword& pw, int32_t gap,
                    size_t piece) {
    TMemoryStream data;
    TMOXStream s(&data, true, pw.wide, level, gap);
    for (size_t at = 0; at < content.size(); at += piece) {
        const Bytes part(content.begin() + at, content.begin() + std::min(content.size(), at + piece));
        WriteAt(s, at, part);
    }
    return StreamBytes(data);
}

// The model's reading of a data stream, which must succeed.
Bytes ModelReads(const Bytes& stored, const std::string& pw) {
    const pm::ReadResult r = pm::ReadContainer(stored, pw);
    EXPECT_TRUE(r.ok()) << pm::OutcomeName(r.outcome) << ": " << r.why << "\n" << pm::DumpChain(stored);
    return r.content;
}

const char* LevelName(int level) {
    static const char* const names[] = {"moxNone",    "zlibFastest", "zlibNormal",  "ppmNormal", "ppmMax",
                                        "zlibMax",    "ppmFastest",  "bzipFastest", "bzipNormal", "bzipMax"};
    return names[level];
}

}  // namespace

TEST(StreamInterop, NewHeaderAsTheModelWritesIt) {
    BlockSizeGuard guard;
    for (int level = 1; level <= 9; ++level) {
        for (const int32_t gap : {0, 32, 1000}) {
            for (const TwoFormPassword& pw : {kNoPassword, kPassword}) {
                SCOPED_TRACE(std::string(LevelName(level)) + ", gap " + std::to_string(gap) +
                             (pw.ansi.empty() ? "" : ", password"));
                TMemoryStream data;
                TMOXStream s(&data, true, pw.wide, TMOXCompressionLevel(level), gap);
                const Bytes h = StreamBytes(data);
                ASSERT_EQ(h.size(), 128u);
                const int32_t bs = level == 1 || level == 6 || level == 7   ? 524288
                                   : level == 4 || level == 5 || level == 9 ? 1572864
                                                                            : 1048576;
                Bytes expected = pm::HeaderBytes(uint8_t(level), "", bs, gap, 0);
                if (!pw.ansi.empty()) {
                    // The check pattern is the writer's own: the stored block must decrypt, by
                    // a cipher of its own, to bytes whose CRC is the stored check value.
                    const Bytes block(h.begin() + 28, h.end());
                    const Bytes plain = Code(pw.ansi, block, false);
                    EXPECT_EQ(PlainCrc(plain), Get32(h, 8));
                    EXPECT_NE(plain, Bytes(100, 0));
                    expected[22] = 1;
                    Put32(expected, 8, Get32(h, 8));
                    std::copy(block.begin(), block.end(), expected.begin() + 28);
                }
                EXPECT_EQ(h, expected);
                EXPECT_EQ(pm::ReadContainer(h, pw.ansi).outcome, pm::Outcome::Content);
            }
        }
    }
}

TEST(StreamInterop, OneWriteStoresExactlyTheModelsBytes) {
    // The engines are deterministic, so a container written in one go is, byte for byte, the
    // model's: records behind the gap, one after the other, header last with the count.
    BlockSizeGuard guard;
    SetBlockSize(1500);
    const Bytes content = MixedContent(5200, 1);
    for (int level = 1; level <= 9; ++level) {
        for (const TwoFormPassword& pw : {kNoPassword, kPassword}) {
            const int32_t gap = level % 2 ? 13 : 0;
            SCOPED_TRACE(std::string(LevelName(level)) + (pw.ansi.empty() ? "" : ", password"));
            // In one piece, and in pieces of the block size (each appends whole blocks).
            const Bytes library = LibraryWrites(content, TMOXCompressionLevel(level), pw, gap, content.size());
            pm::WriteExtras extras;
            extras.check = {Get32(library, 8), Bytes(library.begin() + 28, library.begin() + 128)};
            const Bytes model = pm::WriteContainer(content, uint8_t(level), pw.ansi, 1500, gap, {}, extras);
            EXPECT_EQ(library, model) << "library:\n" << pm::DumpChain(library) << "model:\n" << pm::DumpChain(model);
            Bytes pieces = LibraryWrites(content, TMOXCompressionLevel(level), pw, gap, 1500);
            std::copy(library.begin() + 8, library.begin() + 12, pieces.begin() + 8);
            std::copy(library.begin() + 28, library.begin() + 128, pieces.begin() + 28);
            EXPECT_EQ(pieces, model) << pm::DumpChain(pieces);
        }
    }
}

TEST(StreamInterop, LibraryContainersReadByTheModel) {
    BlockSizeGuard guard;
    for (int level = 1; level <= 9; ++level) {
        for (const int32_t bs : {777, 4096}) {
            for (const TwoFormPassword& pw : {kNoPassword, kPassword}) {
                const int32_t gap = (level + bs) % 2 ? 24 : 0;
                SCOPED_TRACE(std::string(LevelName(level)) + ", blocks of " + std::to_string(bs) +
                             (pw.ansi.empty() ? "" : ", password") + ", gap " + std::to_string(gap));
                SetBlockSize(bs);
                Bytes expected = MixedContent(size_t(bs) * 7 / 2, uint32_t(level));
                TMemoryStream data;
                TMOXStream s(&data, true, pw.wide, TMOXCompressionLevel(level), gap);
                // The check value and block stay as created through every header rewrite.
                const auto checkFields = [&] {
                    const Bytes h = StreamBytes(data);
                    Bytes f(h.begin() + 28, h.begin() + 128);
                    f.insert(f.end(), h.begin() + 8, h.begin() + 12);
                    return f;
                };
                const Bytes check = checkFields();
                // Pieces that end inside blocks, so that the last block is re-packed as it fills.
                size_t at = 0;
                for (size_t piece : {1, 499, 2500, 100000}) {
                    const size_t n = std::min(piece, expected.size() - at);
                    WriteAt(s, at, Bytes(expected.begin() + at, expected.begin() + at + n));
                    at += n;
                }
                EXPECT_EQ(ModelReads(StreamBytes(data), pw.ansi), expected);

                // Changes that leave left-overs, move blocks, cut inside a block and fill a gap.
                const auto step = [&](const char* what, auto&& change) {
                    SCOPED_TRACE(what);
                    change();
                    const Bytes stored = StreamBytes(data);
                    EXPECT_EQ(ModelReads(stored, pw.ansi), expected);
                    const pm::Chain chain = pm::WalkChain(stored);
                    EXPECT_EQ(chain.header.numBlocks, int32_t((expected.size() + bs - 1) / bs));
                    EXPECT_EQ(chain.header.reserved, 0);
                    EXPECT_EQ(checkFields(), check);
                };
                step("block 1 packs smaller, in place", [&] {
                    const Bytes zeros(size_t(bs), 0);
                    WriteAt(s, size_t(bs), zeros);
                    std::copy(zeros.begin(), zeros.end(), expected.begin() + bs);
                });
                step("block 0 packs larger, the rest moves", [&] {
                    const Bytes noise = SampleNoise(size_t(bs) - 10, uint32_t(level) + 50);
                    WriteAt(s, 5, noise);
                    std::copy(noise.begin(), noise.end(), expected.begin() + 5);
                });
                step("cut inside a block", [&] {
                    s.SetSize(int64_t(bs) * 3 + 100);
                    expected.resize(size_t(bs) * 3 + 100);
                });
                step("cut to a block boundary", [&] {
                    s.SetSize(int64_t(bs) * 2);
                    expected.resize(size_t(bs) * 2);
                });
                step("write past the end", [&] {
                    const Bytes tail = SampleText(300, 9);
                    WriteAt(s, size_t(bs) * 3 + 7, tail);
                    expected.resize(size_t(bs) * 3 + 7, 0);
                    expected.insert(expected.end(), tail.begin(), tail.end());
                });
                if (gap > 0) {
                    const Bytes stored = StreamBytes(data);
                    EXPECT_EQ(Bytes(stored.begin() + 128, stored.begin() + 128 + gap), Bytes(size_t(gap), 0));
                }
            }
        }
    }
}

TEST(StreamInterop, ModelContainersReadAndExtendedByTheLibrary) {
    BlockSizeGuard guard;
    const Bytes own = {'o', 'w', 'n', ' ', 'h', 'e', 'a', 'd', 'e', 'r'};
    for (int level = 1; level <= 9; ++level) {
        for (const int32_t bs : {777, 4096}) {
            for (const TwoFormPassword& pw : {kNoPassword, kPassword}) {
                SCOPED_TRACE(std::string(LevelName(level)) + ", blocks of " + std::to_string(bs) +
                             (pw.ansi.empty() ? "" : ", password"));
                SetBlockSize(1 << 20);  // what a new container would get; the stored size wins
                Bytes expected = MixedContent(5000, uint32_t(level) + 20);
                pm::WriteExtras extras;
                extras.leftovers = uint32_t(level * 3 % 11);
                extras.tail = {0xDE, 0xAD, 0xBE, 0xEF};
                const Bytes stored = pm::WriteContainer(expected, uint8_t(level), pw.ansi, bs, 16, own, extras);
                SCOPED_TRACE(pm::DumpChain(stored));

                TMemoryStream data;
                SetStreamBytes(data, stored);
                TMOXStream s(&data, false, pw.wide, zlibFastest, 0);
                EXPECT_EQ(s.GetSize(), int64_t(expected.size()));
                EXPECT_EQ(s.CustomHeaderSize(), 16);
                EXPECT_EQ(s.Encrypted(), !pw.ansi.empty());
                EXPECT_EQ(s.PackedSize(), int32_t(stored.size()));
                EXPECT_EQ(s.Header().BlockSize, bs);
                EXPECT_EQ(s.Header().compressionLevel, level);
                EXPECT_EQ(ReadAll(s), expected);
                EXPECT_EQ(ReadAll(s, 333), expected);
                // Pieces from scattered positions, across block edges.
                for (size_t at : {size_t(bs) - 3, size_t(0), std::min(size_t(2 * bs + 1), expected.size() - 50), expected.size() - 9}) {
                    Bytes piece(40);
                    s.Seek(int64_t(at), soBeginning);
                    const size_t n = std::min<size_t>(40, expected.size() - at);
                    ASSERT_EQ(s.Read(piece.data(), 40), int32_t(n));
                    EXPECT_TRUE(std::equal(piece.begin(), piece.begin() + n, expected.begin() + at)) << at;
                }
                EXPECT_EQ(StreamBytes(data), stored) << "reading changed the data stream";

                // Extended and rewritten by the library, read by the model again.
                const Bytes more = SampleText(1500, uint32_t(level));
                WriteAt(s, expected.size(), more);
                expected.insert(expected.end(), more.begin(), more.end());
                const Bytes noise = SampleNoise(200, uint32_t(level));
                WriteAt(s, 100, noise);
                std::copy(noise.begin(), noise.end(), expected.begin() + 100);
                const Bytes after = StreamBytes(data);
                EXPECT_EQ(ModelReads(after, pw.ansi), expected) << pm::DumpChain(after);
                EXPECT_EQ(Bytes(after.begin() + 128, after.begin() + 128 + own.size()), own);
                EXPECT_EQ(Get32(after, 4), uint32_t(bs));
                // The model's own check pattern and value stay as stored.
                EXPECT_EQ(Bytes(after.begin() + 8, after.begin() + 12), Bytes(stored.begin() + 8, stored.begin() + 12));
                EXPECT_EQ(Bytes(after.begin() + 28, after.begin() + 128), Bytes(stored.begin() + 28, stored.begin() + 128));
            }
        }
    }
}

TEST(StreamInterop, ProgramHeaderInTheGap) {
    // The program writes its own header through the data-stream wrapper, before and after the
    // content; the library never touches it and the model reads around it.
    BlockSizeGuard guard;
    SetBlockSize(1000);
    const Bytes own = SampleNoise(24, 5), again = SampleNoise(24, 6);
    Bytes content = SampleText(3500, 5);
    TMemoryStream data;
    TMOXStream s(&data, true, kPassword.wide, bzipFastest, 24);
    TMOXBaseStream& raw = *s.CompressedDataStream();
    raw.Seek(128, soBeginning);
    raw.WriteBuffer(own.data(), int32_t(own.size()));
    WriteAt(s, 0, content);
    Bytes stored = StreamBytes(data);
    EXPECT_EQ(Bytes(stored.begin() + 128, stored.begin() + 152), own);
    EXPECT_EQ(pm::WalkChain(stored).records.at(0).offset, 152u);
    EXPECT_EQ(ModelReads(stored, kPassword.ansi), content);

    raw.Seek(128, soBeginning);
    raw.WriteBuffer(again.data(), int32_t(again.size()));
    const Bytes noise = SampleNoise(1200, 7);
    WriteAt(s, 400, noise);
    std::copy(noise.begin(), noise.end(), content.begin() + 400);
    EXPECT_EQ(ReadAll(s), content);
    stored = StreamBytes(data);
    EXPECT_EQ(Bytes(stored.begin() + 128, stored.begin() + 152), again);
    EXPECT_EQ(ModelReads(stored, kPassword.ansi), content);
}

class StreamInteropFile : public ScratchDir {};

TEST_F(StreamInteropFile, ContainerInAFileReadByTheModel) {
    // Over a file, a cut inside a block shortens the file itself; the model reads the file and
    // the library reads it again through a read-only handle.
    BlockSizeGuard guard;
    SetBlockSize(2000);
    const auto path = File("box.qtzb");
    Bytes expected = MixedContent(9000, 31);
    {
        TFileStream file(U(path), fmCreate);
        TMOXStream s(&file, true, kPassword.wide, bzipNormal, 10);
        WriteAt(s, 0, expected);
        const Bytes noise = SampleNoise(1500, 2);
        WriteAt(s, 2100, noise);
        std::copy(noise.begin(), noise.end(), expected.begin() + 2100);
        s.SetSize(6500);
        expected.resize(6500);
    }
    const Bytes stored = ReadFileBytes(path);
    const pm::Chain chain = pm::WalkChain(stored);
    ASSERT_EQ(chain.records.size(), 4u) << pm::DumpChain(stored);
    EXPECT_EQ(chain.records[3].next, stored.size());
    EXPECT_EQ(ModelReads(stored, kPassword.ansi), expected);
    TFileStream file(U(path), fmOpenRead | fmShareDenyWrite);
    TMOXStream s(&file, false, kPassword.wide, moxNone, 0);
    EXPECT_EQ(ReadAll(s, 1234), expected);
}

TEST(StreamInterop, PasswordsRefusedAlikeBothWays) {
    BlockSizeGuard guard;
    SetBlockSize(1000);
    const Bytes content = SampleText(2500, 3);
    const TwoFormPassword other{u"str\u00C9am", "str\xC9" "am"};
    const Bytes model = pm::WriteContainer(content, zlibNormal, kPassword.ansi, 1000, 0);
    const Bytes library = LibraryWrites(content, zlibNormal, kPassword, 0, content.size());
    for (const Bytes* stored : {&model, &library}) {
        EXPECT_EQ(pm::ReadContainer(*stored, "").outcome, pm::Outcome::NoPassword);
        EXPECT_EQ(pm::ReadContainer(*stored, other.ansi).outcome, pm::Outcome::InvalidPassword);
        EXPECT_EQ(ModelReads(*stored, kPassword.ansi), content);
        for (const TwoFormPassword* pw : {&kNoPassword, &other}) {
            TMemoryStream data;
            SetStreamBytes(data, *stored);
            EXPECT_EQ(MessageOf([&] { TMOXStream s(&data, false, pw->wide, moxNone, 0); }),
                      RefusalFor(pm::ReadContainer(*stored, pw->ansi)));
            EXPECT_EQ(StreamBytes(data), *stored);
        }
        TMemoryStream data;
        SetStreamBytes(data, *stored);
        TMOXStream s(&data, false, kPassword.wide, moxNone, 0);
        EXPECT_EQ(ReadAll(s), content);
    }
    // An unencrypted container ignores a password, both ways.
    const Bytes plain = pm::WriteContainer(content, zlibNormal, "", 1000, 0);
    EXPECT_EQ(ModelReads(plain, "whatever"), content);
    TMemoryStream data;
    SetStreamBytes(data, plain);
    TMOXStream s(&data, false, kPassword.wide, moxNone, 0);
    EXPECT_FALSE(s.Encrypted());
    EXPECT_EQ(ReadAll(s), content);
}

TEST(StreamInterop, RawDataStreamsAreTheContentBothWays) {
    const Bytes content = SampleText(3000, 8);
    // Created at moxNone, the data stream is the content.
    TMemoryStream data;
    {
        TMOXStream s(&data, true, kPassword.wide, moxNone, 0);
        WriteAt(s, 0, content);
    }
    EXPECT_EQ(StreamBytes(data), content);
    EXPECT_EQ(pm::WriteContainer(content, moxNone, "", 1000, 0), content);
    EXPECT_EQ(pm::ReadContainer(content, "").outcome, pm::Outcome::Raw);

    // A header whose level byte is 0 makes the whole data stream, header included, the content.
    Bytes levelZero = pm::WriteContainer(content, zlibNormal, "", 1000, 0);
    levelZero[20] = 0;
    const pm::ReadResult r = pm::ReadContainer(levelZero, "");
    EXPECT_EQ(r.outcome, pm::Outcome::Raw);
    SetStreamBytes(data, levelZero);
    TMOXStream s(&data, false, u"", zlibMax, 0);
    EXPECT_EQ(ReadAll(s), r.content);
    EXPECT_EQ(s.CustomHeaderSize(), 0);
}

namespace {

// Seeds of the stream container fuzz target: byte 0 the password length (low 4 bits) and
// flags, then the password, then the data stream.
std::filesystem::path SeedDir() {
    // Lexical: the data folder itself need not exist.
    return std::filesystem::path(MOX_TEST_DATA_DIR).parent_path().parent_path() / "fuzz" / "corpus" / "stream_container_fuzz";
}

std::vector<std::pair<std::string, Bytes>> LibrarySeeds() {
    BlockSizeGuard guard;
    SetBlockSize(600);
    const Bytes content = MixedContent(1500, 77);
    std::vector<std::pair<std::string, Bytes>> seeds;
    auto add = [&](const std::string& name, const std::string& pw, uint8_t flags, const Bytes& stored) {
        Bytes seed{uint8_t(pw.size() | flags)};
        seed.insert(seed.end(), pw.begin(), pw.end());
        seed.insert(seed.end(), stored.begin(), stored.end());
        seeds.emplace_back(name, seed);
    };
    const TwoFormPassword fuzz{u"fuzz", "fuzz"};
    for (int level = 1; level <= 9; ++level) {
        add("level" + std::to_string(level), "", 0, LibraryWrites(content, TMOXCompressionLevel(level), kNoPassword, 0, 700));
        if (level == 1 || level == 6 || level == 9)  // written to after reading
            add("level" + std::to_string(level) + "-write", "", 0x20,
                LibraryWrites(content, TMOXCompressionLevel(level), kNoPassword, 0, 700));
        if (level == 2 || level == 3 || level == 8)
            add("level" + std::to_string(level) + "-pw", "fuzz", 0x10,
                LibraryWrites(content, TMOXCompressionLevel(level), fuzz, 0, 700));
    }
    // Left-overs, a gap and a chain that moved.
    TMemoryStream data;
    {
        TMOXStream s(&data, true, u"", zlibFastest, 20);
        WriteAt(s, 0, content);
        WriteAt(s, 600, Bytes(600, 0));
        WriteAt(s, 10, SampleNoise(500, 3));
        s.SetSize(1300);
    }
    add("rewritten", "", 0x20, StreamBytes(data));
    add("empty", "", 0, LibraryWrites({}, zlibNormal, kNoPassword, 0, 1));
    Bytes cut = LibraryWrites(content, zlibNormal, kNoPassword, 0, 1500);
    cut.resize(size_t(pm::WalkChain(cut).records[2].offset) + 9);
    add("cut-short", "", 0, cut);
    add("raw", "", 0, Bytes(content.begin(), content.begin() + 200));
    // Stores stopped by a failing data stream a few writes after the header that carries
    // `mark`: 2 sends a salvage to their copy's trailer, 3 (the copy being cut) sends it to
    // the new chain alone (flag 0x40: salvaged; 0x80: trailer checksums made to match
    // whatever the fuzzer changes).
    auto stoppedOver = [&](const std::string& name, const Bytes& start, const TwoFormPassword& pw, uint8_t flags,
                           const std::function<void(TMOXStream&)>& op, uint8_t mark, int64_t after) {
        auto run = [&](int64_t n) {
            TFaultStream data(start);
            data.FailNth(kFaultWrite | kFaultSetSize, n);
            TMOXStream s(&data, false, pw.wide, moxNone, 0);
            EXPECT_NE(MessageOf([&] { op(s); }), "");
            return data.Content();
        };
        for (int64_t n = 1; n < 200; ++n)
            if (run(n)[27] == mark) {
                const Bytes later = run(n + after);
                EXPECT_EQ(later[27], mark) << name;
                add(name, pw.ansi, flags, later);
                return;
            }
        ADD_FAILURE() << name << ": never marked " << int(mark);
    };
    auto stopped = [&](const std::string& name, TMOXCompressionLevel level, const TwoFormPassword& pw, uint8_t flags,
                       const std::function<void(TMOXStream&)>& op, int64_t after) {
        stoppedOver(name, LibraryWrites(content, level, pw, 0, 700), pw, flags, op, 2, after);
    };
    auto writeAt = [](int64_t at, const Bytes& b) { return [=](TMOXStream& s) { WriteAt(s, at, b); }; };
    stopped("undo-repack", zlibFastest, kNoPassword, 0x40, writeAt(650, Bytes(300, 0)), 1);
    stopped("undo-repack-pw", zlibNormal, fuzz, 0x50, writeAt(650, Bytes(100, 0)), 1);
    stopped("undo-move-forward", zlibFastest, kNoPassword, 0x40, writeAt(10, SampleNoise(400, 4)), 2);
    stopped("undo-move-forward-sealed", zlibFastest, kNoPassword, 0xC0, writeAt(10, SampleNoise(400, 4)), 2);
    stopped("undo-shrink", bzipFastest, kNoPassword, 0x40, [](TMOXStream& s) { s.SetSize(700); }, 1);
    const Bytes plain = LibraryWrites(content, zlibFastest, kNoPassword, 0, 700);
    stoppedOver("undo-cutting", plain, kNoPassword, 0xC0, writeAt(10, SampleNoise(400, 4)), 3, 0);
    // Content shaped like the store's own records where its moves put them, and like a
    // trailer where the data stream ends once the copy is cut off (shaped_content.h).
    const Bytes partial(content.begin(), content.begin() + 1300);
    std::string fault;
    const Bytes last = ShapedLastWrite(partial, 1200, fault);
    EXPECT_EQ(fault, "");
    stoppedOver("undo-shaped-trailer", StoredShapes(partial), kNoPassword, 0xC0, writeAt(1200, last), 3, 1);
    SetBlockSize(256);  // small, so that the seed stays small with its copy behind
    const TShapedMove shaped = ShapedMove(256, 4, true);
    EXPECT_EQ(shaped.Fault, "");
    stoppedOver("undo-shaped-records", StoredShapes(shaped.Content), kNoPassword, 0xC0, writeAt(0, shaped.Write), 2, 2);

    return seeds;
}

}  // namespace

TEST(StreamInterop, FuzzSeedsReadAlike) {
    // MOX_WRITE_STREAM_SEEDS=1 writes the seeds anew from the library.
    if (std::getenv("MOX_WRITE_STREAM_SEEDS")) {
        std::filesystem::create_directories(SeedDir());
        for (const auto& [name, seed] : LibrarySeeds()) WriteFileBytes(SeedDir() / name, seed);
    }
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(SeedDir())) {
        const Bytes seed = ReadFileBytes(entry.path());
        ASSERT_GE(seed.size(), 1u);
        const size_t pwLength = seed[0] & 0x0F;
        const std::string pw(seed.begin() + 1, seed.begin() + 1 + pwLength);
        const Bytes stored(seed.begin() + 1 + pwLength, seed.end());
        SCOPED_TRACE(entry.path().filename().string() + "\n" + pm::DumpChain(stored));
        EXPECT_LE(seed.size(), 4096u);
        const pm::ReadResult verdict = pm::ReadContainer(stored, pw);
        TMemoryStream data;
        SetStreamBytes(data, stored);
        ++count;
        if (!verdict.ok()) {
            // Refused alike (the chain cut short, a store interrupted), and left as it was.
            EXPECT_TRUE(verdict.outcome == pm::Outcome::CutShort || verdict.outcome == pm::Outcome::Interrupted)
                << verdict.why;
            EXPECT_EQ(MessageOf([&] { TMOXStream s(&data, false, AnsiToUnicode(pw), moxNone, 0); }), RefusalFor(verdict));
            EXPECT_EQ(StreamBytes(data), stored);
            continue;
        }
        TMOXStream s(&data, false, AnsiToUnicode(pw), moxNone, 0);
        EXPECT_EQ(ReadAll(s), verdict.content);
    }
    EXPECT_GE(count, 15);
}
