// Kills at the file layer's calls during every operation that rewrites stored data: level and
// encryption changes of a file wrapper, runs of in-place writes, appends and resizes, the
// whole-content loops and the huge-file functions over an existing output. The default suite
// kills at a sample of points of a small content; CrashLong kills at every call, with larger
// contents and every level. The Store suites run the in-place stores at the block sizes
// programs use (1 MiB and 64 KiB) on contents of megabytes, through the file wrapper and
// through a TMOXStream over a file stream, with and without a password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crash/crash_harness.h"
#include "streams/replace_judge.h"
#include "streams/shaped_content.h"

namespace moxtest {
namespace {

const mox::UnicodeString kPassword = u"crash";

struct TSizes {
    int32_t Block;
    size_t Content;  // bytes before the operation: a dozen or more blocks and a partial one
};

// ---------------------------------------------------------------------------------------
// Building blocks of the scenarios

Bytes Before(const TSizes& z) { return MakeData(z.Content, TDataKind::Mixed, 3); }

std::function<void(const fs::path&)> ContainerSetup(const TSizes& z, mox::TMOXCompressionLevel level,
                                                    const mox::UnicodeString& password) {
    return [=](const fs::path& dir) { MakeContainerFile(dir / "data.mox", level, password, Before(z)); };
}

TCrashStep OpenWrapper(const mox::UnicodeString& password) {
    return {"open", [=](TCrashRun& r) {
                r.Open.push_back(std::make_unique<mox::TMOXFileStream>(U(r.Dir / "data.mox"), mox::fmOpenReadWrite,
                                                                       password, mox::zlibFastest, 0));
            },
            [](Bytes&) {}};
}

// A TMOXStream over a file stream of the program's own.
TCrashStep OpenStream(const mox::UnicodeString& password) {
    return {"open", [=](TCrashRun& r) {
                r.Open.push_back(std::make_unique<mox::TFileStream>(U(r.Dir / "data.mox"), mox::fmOpenReadWrite));
                mox::TStream* file = r.Open.back().get();
                r.Open.push_back(std::make_unique<mox::TMOXStream>(file, false, password, mox::zlibFastest, 0));
            },
            [](Bytes&) {}};
}

TCrashStep EditStep(const TEdit& e, TStoreShape shape = TStoreShape::Any) {
    return {e.Describe(), [e](TCrashRun& r) { e.Apply(r.Last<mox::TStream>()); }, [e](Bytes& c) { e.Apply(c); }, shape};
}

TCrashScenario Edits(const std::string& name, const TSizes& z, mox::TMOXCompressionLevel level,
                     const mox::UnicodeString& password, const std::vector<TEdit>& edits) {
    TCrashScenario s{name, z.Block, "data.mox", password, ContainerSetup(z, level, password), {OpenWrapper(password)}};
    for (const TEdit& e : edits) s.Steps.push_back(EditStep(e));
    return s;
}

// A level or encryption change of the file wrapper; the name must never stand without the
// complete old or new file, and nothing left behind may block the next change.
TCrashScenario Rewrite(const std::string& name, const TSizes& z, mox::TMOXCompressionLevel from,
                       const mox::UnicodeString& oldPassword, const mox::UnicodeString& password,
                       std::function<void(mox::TMOXFileStream&)> change) {
    TCrashScenario s{name, z.Block, "data.mox", password, ContainerSetup(z, from, oldPassword), {OpenWrapper(password)}};
    s.Steps.push_back({"rewrite", [change](TCrashRun& r) { change(r.Last<mox::TMOXFileStream>()); }, [](Bytes&) {}});
    s.Atomic = true;
    s.Later = [password](const fs::path& file) {
        mox::TMOXFileStream f(U(file), mox::fmOpenReadWrite, password, mox::zlibFastest, 0);
        f.SetCompressionLevel(f.CompressionLevel() == mox::zlibMax ? mox::zlibFastest : mox::zlibMax);
    };
    return s;
}

TCrashScenario LevelChange(const TSizes& z, mox::TMOXCompressionLevel from, mox::TMOXCompressionLevel to) {
    return Rewrite("Level_" + LevelText(from) + "_to_" + LevelText(to), z, from, u"", u"",
                   [to](mox::TMOXFileStream& f) { f.SetCompressionLevel(to); });
}

TCrashScenario EncryptionChange(const TSizes& z, mox::TMOXCompressionLevel level, bool on) {
    return Rewrite(std::string(on ? "EncryptOn_" : "EncryptOff_") + LevelText(level), z, level,
                   on ? u"" : kPassword, kPassword, [on](mox::TMOXFileStream& f) { f.SetEncrypted(on); });
}

// Overwrites in the middle of several blocks, a block that grows (noise over text) so that
// every later block moves, one that shrinks back, and a write across the end.
std::vector<TEdit> Overwrites(const TSizes& z) {
    const int64_t b = z.Block, n = int64_t(z.Content);
    return {{TEditKind::Write, 2 * b + b / 3, 3 * b, TDataKind::Text, 21},
            {TEditKind::Write, b + 17, b / 2, TDataKind::Noise, 22},
            {TEditKind::Write, b, b, TDataKind::Zeros, 23},
            {TEditKind::Write, n - b / 2, b + 5, TDataKind::Mixed, 24}};
}

// Appends that rewrite the last partial block, add whole blocks, and one byte; then a write
// past the end, whose gap of zeros must not show without the bytes written after it.
std::vector<TEdit> Appends(const TSizes& z) {
    const int64_t b = z.Block;
    const int64_t end = int64_t(z.Content) + b / 3 + 2 * b + b / 2 + 1;
    return {{TEditKind::Append, 0, b / 3, TDataKind::Noise, 31},
            {TEditKind::Append, 0, 2 * b + b / 2, TDataKind::Mixed, 32},
            {TEditKind::Append, 0, 1, TDataKind::Text, 33},
            {TEditKind::Write, end + 2 * b + 5, b / 2, TDataKind::Noise, 34}};
}

// Growth inside the last block and by several blocks, a cut inside a block and one to a
// block boundary.
std::vector<TEdit> Resizes(const TSizes& z) {
    const int64_t b = z.Block, n = int64_t(z.Content);
    const int64_t grown = (n / b + 1) * b - 10;
    return {{TEditKind::SetSize, grown, 0},
            {TEditKind::SetSize, grown + 3 * b + 100, 0},
            {TEditKind::SetSize, n - 2 * b - 100, 0},
            {TEditKind::SetSize, 4 * b, 0}};
}

// MOXCompressStream of fresh over the file, opened for reading and writing.
TCrashStep CompressStreamStep(const Bytes& fresh, const mox::UnicodeString& password, mox::TMOXCompressionLevel level) {
    return {"MOXCompressStream",
            [=](TCrashRun& r) {
                mox::TFileStream out(U(r.Dir / "data.mox"), mox::fmOpenReadWrite);
                mox::TMemoryStream in;
                SetContents(in, fresh);
                if (!mox::MOXCompressStream(&in, &out, password, level))
                    throw mox::Exception("MOXCompressStream returned false");
            },
            [=](Bytes& c) { c = fresh; }};
}

// MOXCompressStream over an existing container file.
TCrashScenario CompressStreamIntoFile(const TSizes& z, mox::TMOXCompressionLevel level) {
    TCrashScenario s{"CompressStream_" + LevelText(level), z.Block, "data.mox", kPassword,
                     ContainerSetup(z, level, kPassword)};
    s.Steps.push_back(CompressStreamStep(MakeData(z.Content + z.Block, TDataKind::Mixed, 41), kPassword, level));
    s.PartCopied = true;
    return s;
}

// LoadFromStream, the whole content replaced: through the file wrapper, which replaces the
// file as a whole (the name holds the old or the new file), and through a TMOXStream over
// the program's own file stream, which refills the container in place (its salvage gives the
// part copied).
TCrashScenario LoadFromStream(const TSizes& z, mox::TMOXCompressionLevel level, bool wrapper) {
    const Bytes fresh = MakeData(z.Content - z.Block / 2, TDataKind::Mixed, 42);
    TCrashScenario s{(wrapper ? "LoadFromStream_" : "StreamLoadFromStream_") + LevelText(level), z.Block, "data.mox",
                     u"", ContainerSetup(z, level, u""), {wrapper ? OpenWrapper(u"") : OpenStream(u"")}};
    s.Steps.push_back({"LoadFromStream",
                       [=](TCrashRun& r) {
                           mox::TMemoryStream in;
                           SetContents(in, fresh);
                           r.Last<mox::TMOXBaseStream>().LoadFromStream(in);
                       },
                       [=](Bytes& c) { c = fresh; }});
    s.Atomic = wrapper;
    s.PartCopied = !wrapper;
    return s;
}

// The huge-file functions over an output that already holds an older file: the name holds
// its old bytes or the complete new file, nothing between.
TCrashScenario CompressHuge(const TSizes& z, mox::TMOXCompressionLevel level) {
    TCrashScenario s{"CompressHuge_" + LevelText(level), z.Block, "out.mhf", kPassword};
    s.Setup = [=](const fs::path& dir) {
        WriteFileBytes(dir / "in.dat", Before(z));
        WriteFileBytes(dir / "old.dat", MakeData(z.Content / 2, TDataKind::Text, 51));
        mox::MOXCompressHugeFile(U(dir / "old.dat"), U(dir / "out.mhf"), "", level, nullptr);
        fs::remove(dir / "old.dat");
    };
    s.Steps.push_back({"MOXCompressHugeFile",
                       [=](TCrashRun& r) {
                           mox::MOXCompressHugeFile(U(r.Dir / "in.dat"), U(r.Dir / "out.mhf"), "crash", level, nullptr);
                       },
                       nullptr});
    s.Atomic = s.ExactBytes = true;
    return s;
}

TCrashScenario DecompressHuge(const TSizes& z, mox::TMOXCompressionLevel level) {
    const Bytes plain = Before(z);
    TCrashScenario s{"DecompressHuge_" + LevelText(level), z.Block, "out.dat", kPassword};
    s.Setup = [=](const fs::path& dir) {
        WriteFileBytes(dir / "plain.dat", plain);
        mox::MOXCompressHugeFile(U(dir / "plain.dat"), U(dir / "in.mhf"), "crash", level, nullptr);
        fs::remove(dir / "plain.dat");
        WriteFileBytes(dir / "out.dat", MakeData(z.Content / 3, TDataKind::Noise, 52));
    };
    s.Steps.push_back({"MOXDecompressHugeFile",
                       [=](TCrashRun& r) {
                           mox::MOXDecompressHugeFile(U(r.Dir / "in.mhf"), U(r.Dir / "out.dat"), "crash", nullptr);
                       },
                       [=](Bytes& c) { c = plain; }});
    s.Atomic = s.ExactBytes = true;
    return s;
}

// ---------------------------------------------------------------------------------------
// The tables

std::vector<TCrashScenario> InPlace(const TSizes& z, mox::TMOXCompressionLevel level) {
    const std::string l = LevelText(level);
    return {Edits("Overwrites_" + l, z, level, u"", Overwrites(z)),
            Edits("Appends_" + l, z, level, u"", Appends(z)),
            Edits("Resizes_" + l, z, level, u"", Resizes(z)),
            Edits("EncryptedEdits_" + l, z, level, kPassword, {Overwrites(z)[1], Appends(z)[0], Resizes(z)[2]}),
            CompressStreamIntoFile(z, level),
            LoadFromStream(z, level, true),
            LoadFromStream(z, level, false)};
}

std::vector<TCrashScenario> Sample() {
    const TSizes z{4096, 12 * 4096 + 1500};
    std::vector<TCrashScenario> out = InPlace(z, mox::zlibFastest);
    for (auto& s : std::vector<TCrashScenario>{
             LevelChange(z, mox::zlibFastest, mox::bzipFastest), LevelChange(z, mox::zlibNormal, mox::ppmNormal),
             LevelChange(z, mox::zlibFastest, mox::moxNone), LevelChange(z, mox::moxNone, mox::zlibFastest),
             EncryptionChange(z, mox::zlibFastest, true), EncryptionChange(z, mox::zlibFastest, false),
             CompressHuge(z, mox::zlibFastest), DecompressHuge(z, mox::zlibFastest)})
        out.push_back(s);
    return out;
}

std::vector<TCrashScenario> Everything() {
    const TSizes z{8192, 40 * 8192 + 3000};
    std::vector<TCrashScenario> out;
    for (auto level : CompressingLevels()) {
        for (auto& s : InPlace(z, level)) out.push_back(s);
        const auto other = level == mox::zlibFastest ? mox::bzipNormal : mox::zlibFastest;
        for (auto& s : {LevelChange(z, level, other), LevelChange(z, level, mox::moxNone),
                        LevelChange(z, mox::moxNone, level), EncryptionChange(z, level, true),
                        EncryptionChange(z, level, false), CompressHuge(z, level), DecompressHuge(z, level)})
            out.push_back(s);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// In-place stores at the block sizes programs use: 1 MiB, and 64 KiB as 65,280 or 65,536
// bytes, on contents of megabytes.

enum class TThrough { Wrapper, Stream };  // the file wrapper; a TMOXStream over a file stream

struct TStoreCase {
    TSizes Sizes;
    TThrough Through;
    bool Password;

    mox::TMOXCompressionLevel Level() const { return Sizes.Block >= 1048576 ? mox::zlibFastest : mox::zlibNormal; }
    std::string Suffix() const {
        return "_" + (Sizes.Block == 1048576 ? std::string("1MiB") : std::to_string(Sizes.Block)) +
               (Through == TThrough::Wrapper ? "_Wrapper" : "_Stream") + (Password ? "_Password" : "_Plain");
    }
};

TCrashScenario Store(const std::string& kind, const TStoreCase& c, size_t content, std::vector<TCrashStep> edits) {
    const TSizes z{c.Sizes.Block, content};
    const mox::UnicodeString pw = c.Password ? kPassword : u"";
    TCrashScenario s{kind + c.Suffix(), z.Block, "data.mox", pw, ContainerSetup(z, c.Level(), pw),
                     {c.Through == TThrough::Wrapper ? OpenWrapper(pw) : OpenStream(pw)}};
    for (TCrashStep& e : edits) s.Steps.push_back(std::move(e));
    return s;
}

std::vector<TCrashStep> Steps(const std::vector<TEdit>& edits) {
    std::vector<TCrashStep> out;
    for (const TEdit& e : edits) out.push_back(EditStep(e));
    return out;
}

// Small overwrites (1 byte, 9 bytes, 4 KiB) and large ones (blocks), re-packed smaller in
// place or larger, moving every later block; one across the end; then a block far down
// re-packed much smaller and an early one growing by less than that room: the blocks between
// move towards the end, those behind it towards the start.
std::vector<TCrashStep> StoreOverwrites(const TSizes& z) {
    const int64_t b = z.Block, n = int64_t(z.Content);
    const int64_t far = (n + b / 2 + 5) / b - 2;  // the last full block but one, at the end
    using K = TDataKind;
    return {EditStep({TEditKind::Write, b + 1234, 1, K::Text, 61}),
            EditStep({TEditKind::Write, n / 2 + 333, 9, K::Noise, 62}),
            EditStep({TEditKind::Write, 2 * b + 100, 4096, K::Zeros, 63}, TStoreShape::RepacksSmaller),
            EditStep({TEditKind::Write, b / 2, 4096, K::Noise, 64}, TStoreShape::Moves),
            EditStep({TEditKind::Write, b + b / 2, 2 * b, K::Text, 65}, TStoreShape::RepacksSmaller),
            EditStep({TEditKind::Write, b / 3, 2 * b + b / 4, K::Noise, 66}, TStoreShape::Moves),
            EditStep({TEditKind::Write, n - b / 2, b + 5, K::Mixed, 67}),
            EditStep({TEditKind::Write, far * b, b, K::Text, 68}, TStoreShape::RepacksSmaller),
            EditStep({TEditKind::Write, 1000, 4096, K::Noise, 69}, TStoreShape::MovesBothWays)};
}

// A log: records appended to a content that fills most of one block (1,000,000 bytes of a
// 1 MiB block): one of 200,000 bytes that spills into a second block, one of 100 bytes, and
// another of 200,000.
size_t LogContent(int32_t block) { return size_t(int64_t(block) * 1000000 / 1048576); }

std::vector<TEdit> LogAppends(const TSizes& z) {
    const int64_t record = int64_t(z.Block) * 200000 / 1048576;
    return {{TEditKind::Append, 0, record, TDataKind::Text, 81},
            {TEditKind::Append, 0, 100, TDataKind::Text, 82},
            {TEditKind::Append, 0, record, TDataKind::Mixed, 83}};
}

// Growth inside the last block and by blocks, shrinks inside a block, to a block boundary and
// to 0, and a write into the emptied container, whose old stored bytes are still there.
std::vector<TEdit> StoreResizes(const TSizes& z) {
    const int64_t b = z.Block, n = int64_t(z.Content);
    const int64_t grown = (n / b + 1) * b - 10;
    return {{TEditKind::SetSize, grown, 0},
            {TEditKind::SetSize, grown + 3 * b + 100, 0},
            {TEditKind::SetSize, n - 2 * b - 100, 0},
            {TEditKind::SetSize, 2 * b, 0},
            {TEditKind::SetSize, 0, 0},
            {TEditKind::Write, 0, b + 7, TDataKind::Mixed, 71}};
}

enum class TStoreKind { Overwrites, Appends, Log, Resizes };

TCrashScenario StoreScenario(TStoreKind kind, const TStoreCase& c) {
    const TSizes& z = c.Sizes;
    switch (kind) {
        case TStoreKind::Overwrites: return Store("Overwrites", c, z.Content, StoreOverwrites(z));
        case TStoreKind::Appends: return Store("Appends", c, z.Content, Steps(Appends(z)));
        case TStoreKind::Log: return Store("Log", c, LogContent(z.Block), Steps(LogAppends(z)));
        default: return Store("Resizes", c, z.Content, Steps(StoreResizes(z)));
    }
}

// Contents of four and a bit 1 MiB blocks or a dozen 64 KiB ones in the default run, of ten
// megabytes or sixty-odd 64 KiB blocks in the long one.
std::vector<TStoreCase> StoreCases(bool large) {
    const TSizes mib{1048576, size_t(large ? 9 * 1048576 + 555555 : 4 * 1048576 + 300000)};
    auto kib = [large](int32_t b) { return TSizes{b, size_t(large ? 64 : 12) * size_t(b) + size_t(b / 3)}; };
    return {{mib, TThrough::Wrapper, false},       {mib, TThrough::Stream, true},
            {kib(65280), TThrough::Wrapper, true}, {kib(65536), TThrough::Stream, false},
            {mib, TThrough::Wrapper, true},        {mib, TThrough::Stream, false},
            {kib(65280), TThrough::Wrapper, false}, {kib(65536), TThrough::Stream, true}};
}

const TStoreKind kStoreKinds[] = {TStoreKind::Overwrites, TStoreKind::Appends, TStoreKind::Log, TStoreKind::Resizes};

// Each kind at both block sizes, the ways through and the password spread over them.
std::vector<TCrashScenario> StoreSample() {
    const std::vector<TStoreCase> cases = StoreCases(false);
    std::vector<TCrashScenario> out;
    const size_t mib[] = {0, 1, 4, 5}, kib[] = {3, 2, 7, 6};
    for (size_t k = 0; k < 4; ++k)
        for (size_t c : {mib[k], kib[k]}) out.push_back(StoreScenario(kStoreKinds[k], cases[c]));
    return out;
}

// Every kind through every way, with and without a password, at both block sizes.
std::vector<TCrashScenario> StoreEverything() {
    std::vector<TCrashScenario> out;
    for (const TStoreCase& c : StoreCases(true))
        for (TStoreKind k : kStoreKinds) out.push_back(StoreScenario(k, c));
    return out;
}

// ---------------------------------------------------------------------------------------
// Stores over content shaped like what a store writes for itself (shaped_content.h): block
// records where the moves put the blocks' bytes, and a trailer where the data stream ends
// once the copy is cut off. Unencrypted at zlibFastest, so that the content is stored as it
// is; 4 KiB and 64 KiB blocks; through the wrapper and through a TMOXStream over a file.

TCrashStep WriteBytesStep(const std::string& label, int64_t at, const Bytes& data, TStoreShape shape) {
    auto apply = [at, data](Bytes& c) {
        const size_t from = at < 0 ? c.size() : size_t(at);
        if (c.size() < from + data.size()) c.resize(from + data.size(), 0);
        std::copy(data.begin(), data.end(), c.begin() + long(from));
    };
    return {label,
            [at, data](TCrashRun& r) {
                mox::TStream& s = r.Last<mox::TStream>();
                s.Seek(at < 0 ? 0 : at, at < 0 ? mox::soEnd : mox::soBeginning);
                s.WriteBuffer(data.data(), int32_t(data.size()));
            },
            apply, shape};
}

enum class TShape { RecordsReaching, RecordsExact, TrailerAppended, TrailerInLastBlock };

TCrashScenario Shaped(TShape shape, int32_t block, TThrough through) {
    static const char* const names[] = {"RecordsReaching", "RecordsExact", "TrailerAppended", "TrailerInLastBlock"};
    TBlockSizes sizes(block);
    Bytes content;
    TCrashStep step;
    std::string fault;
    if (shape == TShape::RecordsReaching || shape == TShape::RecordsExact) {
        const TShapedMove m = ShapedMove(block, 5, shape == TShape::RecordsReaching);
        content = m.Content;
        fault = m.Fault;
        step = WriteBytesStep("noise over block 0", 0, m.Write, TStoreShape::Moves);
    } else {
        const bool appended = shape == TShape::TrailerAppended;
        content = MakeData(size_t(3 * block) - (appended ? 0 : size_t(block) - 1000), TDataKind::Text, 92);
        const int64_t at = appended ? -1 : 2 * int64_t(block);
        step = WriteBytesStep(appended ? "append a block" : "a larger last block", at, ShapedLastWrite(content, at, fault),
                              TStoreShape::Any);
    }
    EXPECT_EQ(fault, "") << "shaped content cannot be made";
    TCrashScenario s{std::string("Shaped") + names[int(shape)] + "_" + std::to_string(block) +
                         (through == TThrough::Wrapper ? "_Wrapper" : "_Stream"),
                     block, "data.mox", u"",
                     [content](const fs::path& dir) { MakeContainerFile(dir / "data.mox", mox::zlibFastest, u"", content); },
                     {through == TThrough::Wrapper ? OpenWrapper(u"") : OpenStream(u"")}};
    s.Steps.push_back(step);
    return s;
}

std::vector<TCrashScenario> ShapedScenarios() {
    std::vector<TCrashScenario> out;
    for (const int32_t block : {4096, 65536})
        for (TShape shape : {TShape::RecordsReaching, TShape::RecordsExact, TShape::TrailerAppended, TShape::TrailerInLastBlock})
            out.push_back(Shaped(shape, block, block == 4096 ? TThrough::Wrapper : TThrough::Stream));
    return out;
}

// ---------------------------------------------------------------------------------------
// A container created over a file that holds one or plain data, with every write into the
// header torn behind each byte: MOXCompressStream into a file stream of the program's, and a
// TMOXStream created over one (its content after is empty), under each pair of old and new
// passwords.

// The target holds what setup puts there: a container under pair.Old, or plain data.
TCrashScenario CreateOver(bool compress, mox::TMOXCompressionLevel level, const TPasswordPair& pair,
                          std::function<void(const fs::path& dir)> setup, const std::string& suffix) {
    const TSizes z{4096, 5 * 4096};
    const mox::UnicodeString password = pair.New;
    TCrashScenario s{std::string(compress ? "CompressStream_" : "Create_") + LevelText(level) + "_" + pair.Name + suffix,
                     z.Block, "data.mox", password, std::move(setup)};
    if (compress)
        s.Steps.push_back(CompressStreamStep(MakeData(z.Content, TDataKind::Mixed, 41), password, level));
    else
        s.Steps.push_back({"create",
                           [=](TCrashRun& r) {
                               r.Open.push_back(std::make_unique<mox::TFileStream>(U(r.Dir / "data.mox"), mox::fmOpenReadWrite));
                               mox::TStream* file = r.Open.back().get();
                               r.Open.push_back(std::make_unique<mox::TMOXStream>(file, true, password, level, 0));
                           },
                           [](Bytes& c) { c.clear(); }});
    s.TearHeaders = s.Replacement = true;
    s.OldPassword = pair.Old;
    return s;
}

// The old container holds blocks of the size of `old` (that of the new one, 4096 bytes, by
// default).
TCrashScenario CreateOver(bool compress, mox::TMOXCompressionLevel level, const TPasswordPair& pair,
                          const TSizes& old = {4096, 4 * 4096 + 100}, const std::string& suffix = "") {
    return CreateOver(compress, level, pair,
                      [setup = ContainerSetup(old, level, pair.Old), old](const fs::path& dir) {
                          TBlockSizes sizes(old.Block);
                          setup(dir);
                      },
                      suffix);
}

// Over a file of plain data (text, whose byte 20 is neither 0 nor a level), with a password
// and (with `unencrypted`) without.
std::vector<TCrashScenario> CreateOverPlainData(bool unencrypted) {
    const Bytes plain = MakeData(5000, TDataKind::Text, 43);
    std::vector<TCrashScenario> out;
    for (const bool compress : {true, false})
        for (const TPasswordPair& pair : {kPasswordPairs[3], kPasswordPairs[0]})
            if (pair.New[0] != 0 || unencrypted)
                out.push_back(CreateOver(compress, mox::zlibFastest, pair,
                                         [plain](const fs::path& dir) { WriteFileBytes(dir / "data.mox", plain); },
                                         "_OverPlainData"));
    return out;
}

// At zlib, bzip2 and PPM levels; at zlib alone with `everyEngine` false (the header's writes
// do not depend on the engine), and then over plain data only under a password (without one,
// the header goes in the same writes but for the password flag).
std::vector<TCrashScenario> CreateOverScenarios(bool everyEngine) {
    std::vector<TCrashScenario> out;
    std::vector<mox::TMOXCompressionLevel> levels{mox::zlibFastest};
    if (everyEngine) levels.insert(levels.end(), {mox::bzipFastest, mox::ppmFastest});
    for (const bool compress : {true, false})
        for (const auto level : levels)
            for (const TPasswordPair& pair : kPasswordPairs) out.push_back(CreateOver(compress, level, pair));
    // An old count that takes more than its lowest byte.
    for (const bool compress : {true, false})
        out.push_back(CreateOver(compress, mox::zlibFastest, kPasswordPairs[2], {16, 300 * 16 + 5}, "_Over300Blocks"));
    for (TCrashScenario& s : CreateOverPlainData(everyEngine)) out.push_back(std::move(s));
    return out;
}

// Stores of each shape with every write into the header torn behind each byte: a block
// re-packed smaller in place, blocks that move both ways, appends, shrinks; at the three
// engines, through the wrapper and through a TMOXStream over a file stream.
std::vector<TCrashScenario> TornHeaderStores() {
    const TSizes z{4096, 12 * 4096 + 1500};
    const int64_t b = z.Block, n = int64_t(z.Content);
    using K = TDataKind;
    auto store = [&](const std::string& name, mox::TMOXCompressionLevel level, const mox::UnicodeString& password,
                     TThrough through, std::vector<TCrashStep> steps) {
        TCrashScenario s{"TornHeaders_" + name + "_" + LevelText(level) + (password.empty() ? "_Plain" : "_Password"),
                         z.Block, "data.mox", password, ContainerSetup(z, level, password),
                         {through == TThrough::Wrapper ? OpenWrapper(password) : OpenStream(password)}};
        for (TCrashStep& e : steps) s.Steps.push_back(std::move(e));
        s.TearHeaders = true;
        return s;
    };
    return {store("RepackSmallerInPlace", mox::zlibFastest, u"", TThrough::Stream,
                  {EditStep({TEditKind::Write, 2 * b + 100, 4096, K::Zeros, 63}, TStoreShape::RepacksSmaller)}),
            store("Moves", mox::bzipFastest, kPassword, TThrough::Wrapper,
                  {EditStep({TEditKind::Write, b / 2, 4096, K::Noise, 64}, TStoreShape::Moves),
                   EditStep({TEditKind::Write, (n / b - 2) * b, b, K::Zeros, 68}, TStoreShape::RepacksSmaller),
                   EditStep({TEditKind::Write, 1000, 4096, K::Noise, 69}, TStoreShape::MovesBothWays)}),
            store("Appends", mox::ppmFastest, kPassword, TThrough::Stream, Steps(Appends(z))),
            store("Shrinks", mox::zlibFastest, kPassword, TThrough::Wrapper,
                  Steps({{TEditKind::SetSize, n - 2 * b - 100, 0}, {TEditKind::SetSize, 4 * b, 0}, {TEditKind::SetSize, 0, 0}}))};
}

std::string ScenarioName(const ::testing::TestParamInfo<TCrashScenario>& info) { return info.param.Name; }

class Crash : public ScratchDir, public ::testing::WithParamInterface<TCrashScenario> {};
TEST_P(Crash, KilledAnywhereLosesNothing) { RunCrashScenario(GetParam(), dir / "work", TKillPlan::Sample); }
INSTANTIATE_TEST_SUITE_P(Kill, Crash, ::testing::ValuesIn(Sample()), ScenarioName);

class CrashLong : public ScratchDir, public ::testing::WithParamInterface<TCrashScenario> {};
TEST_P(CrashLong, KilledAnywhereLosesNothing) { RunCrashScenario(GetParam(), dir / "work", TKillPlan::Every); }
INSTANTIATE_TEST_SUITE_P(Kill, CrashLong, ::testing::ValuesIn(Everything()), ScenarioName);
INSTANTIATE_TEST_SUITE_P(Store, Crash, ::testing::ValuesIn(StoreSample()), ScenarioName);
INSTANTIATE_TEST_SUITE_P(Store, CrashLong, ::testing::ValuesIn(StoreEverything()), ScenarioName);

// Small enough to be killed at every call, torn and not, in the default run.
class CrashEveryCall : public ScratchDir, public ::testing::WithParamInterface<TCrashScenario> {};
TEST_P(CrashEveryCall, KilledAnywhereLosesNothing) { RunCrashScenario(GetParam(), dir / "work", TKillPlan::Every); }
INSTANTIATE_TEST_SUITE_P(Shaped, CrashEveryCall, ::testing::ValuesIn(ShapedScenarios()), ScenarioName);

// Killed at a sample of calls, and torn behind every byte of every header write; in the long
// run killed at every call. Under the sanitizers, where every fork costs several times more,
// the default run takes the zlib level only.
INSTANTIATE_TEST_SUITE_P(CreateOver, Crash, ::testing::ValuesIn(CreateOverScenarios(!kSanitized)), ScenarioName);
INSTANTIATE_TEST_SUITE_P(CreateOver, CrashLong, ::testing::ValuesIn(CreateOverScenarios(true)), ScenarioName);
INSTANTIATE_TEST_SUITE_P(TornHeaders, Crash, ::testing::ValuesIn(TornHeaderStores()), ScenarioName);

}  // namespace
}  // namespace moxtest
