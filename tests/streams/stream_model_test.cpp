// Random sequences of writes, reads, seeks and resizes on a stream container, checked step by
// step against a plain byte vector: the content, the position, the stored chain, and the
// content of a fresh open of the stored bytes and of the plain model's reading of them,
// also once the stream is closed. Small blocks, so that every step touches, grows, shrinks or
// moves several of them. Seeded: a failure names its seed and step.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "mox/streams.h"
#include "streams/model_check.h"
#include "streams/stream_test_util.h"

namespace {

using namespace moxtest;
using mox::TMemoryStream;
using mox::TMOXStream;

struct TModelRun {
    mox::TMOXCompressionLevel Level;
    bool Password;
    uint64_t Seed;
    int Steps;
    int32_t BlockSize;
    int ReopenEvery;
};

std::string Name(mox::TMOXCompressionLevel level) {
    static const char* const names[] = {"moxNone",    "zlibFastest", "zlibNormal",  "ppmNormal",  "ppmMax",
                                        "zlibMax",    "ppmFastest",  "bzipFastest", "bzipNormal", "bzipMax"};
    return names[level];
}

// The plain model: the content and the position.
struct TPlain {
    Bytes Content;
    int64_t Position = 0;
};

// Over `file` when given (a file stream moves its position differently from a memory stream
// when its size changes), else over a memory stream.
void RunModel(const TModelRun& run, mox::TStream* file = nullptr) {
    TBlockSizes sizes(run.BlockSize);
    const int64_t bs = run.BlockSize;
    const mox::UnicodeString password = run.Password ? u"model password" : u"";
    TRandom r(run.Seed);
    TMemoryStream memory;
    mox::TStream& data = file ? *file : memory;
    auto open = std::make_unique<TMOXStream>(&data, true, password, run.Level, int32_t(r.Below(3) * 7));
    TMOXStream& s = *open;
    TPlain m;
    std::deque<std::string> history;  // the last steps, printed with a failure

    auto trace = [&] {
        std::string t = "seed " + std::to_string(run.Seed) + ", level " + Name(run.Level) +
                        (run.Password ? " with password" : "") + "; last steps:";
        for (const std::string& h : history) t += "\n  " + h;
        return t;
    };
    auto kindOf = [&] { return TDataKind(r.Below(4)); };

    for (int step = 0; step < run.Steps; ++step) {
        const int64_t size = int64_t(m.Content.size());
        const int64_t choice = r.Below(100);
        std::string what;
        if (choice < 40) {
            // Write, at the position or after a seek; sometimes past the end.
            if (r.Below(3) != 0 || m.Position > 12 * bs) {
                int64_t to = r.Below(size + 2 * bs + 1);
                if (r.Below(4) == 0) to = (to / bs) * bs;  // block-aligned starts
                s.Seek(to, mox::soBeginning);
                m.Position = to;
            }
            int64_t n = r.Below(4) == 0 ? 1 + r.Below(16) : 1 + r.Below(3 * bs);
            if (size > 10 * bs) n = std::min<int64_t>(n, bs);  // keep the content within a dozen blocks
            TDataKind kind = kindOf();
            Bytes piece = MakeData(size_t(n), kind, r.Next());
            what = "write " + std::to_string(n) + " bytes of kind " + std::to_string(int(kind)) + " at " +
                   std::to_string(m.Position);
            history.push_back(what);
            ASSERT_EQ(s.Write(piece.data(), int32_t(n)), n) << trace();
            if (m.Position > int64_t(m.Content.size())) m.Content.resize(size_t(m.Position), 0);
            if (m.Position + n > int64_t(m.Content.size())) m.Content.resize(size_t(m.Position + n));
            std::copy(piece.begin(), piece.end(), m.Content.begin() + m.Position);
            m.Position += n;
        } else if (choice < 60) {
            // Read, from a position inside or past the end.
            int64_t from = r.Below(size + bs + 1);
            int64_t n = 1 + r.Below(3 * bs);
            what = "read " + std::to_string(n) + " at " + std::to_string(from);
            history.push_back(what);
            s.Seek(from, mox::soBeginning);
            Bytes got(static_cast<size_t>(n));
            int32_t k = s.Read(got.data(), int32_t(n));
            got.resize(size_t(std::max(k, 0)));
            ASSERT_EQ(got, Slice(m.Content, size_t(from), size_t(n))) << trace();
            m.Position = from + k;
        } else if (choice < 75) {
            int origin = int(r.Below(3));
            int64_t offset = r.Below(2 * (size + bs) + 1) - (size + bs);
            what = "seek " + std::to_string(offset) + " from " + std::to_string(origin);
            history.push_back(what);
            int64_t base = origin == 0 ? 0 : origin == 1 ? m.Position : size;
            m.Position = std::max<int64_t>(base + offset, 0);
            ASSERT_EQ(s.Seek(offset, mox::TSeekOrigin(origin)), m.Position) << trace();
        } else {
            // Resize: to nothing, to a block boundary, inside a block, or larger.
            int64_t to;
            switch (r.Below(6)) {
                case 0: to = 0; break;
                case 1: to = (r.Below(size + 1) / bs) * bs; break;
                case 2: case 3: to = r.Below(size + 1); break;
                default: to = size + 1 + r.Below(2 * bs); break;
            }
            if (to > 12 * bs) to = r.Below(size + 1);
            what = "size " + std::to_string(size) + " -> " + std::to_string(to) + " (position " +
                   std::to_string(m.Position) + ")";
            history.push_back(what);
            s.SetSize(to);
            if (to > size) {
                m.Position = to;  // a growth leaves the position at the new end
            } else if (to < size && m.Position > to) {
                m.Position = to;  // a cut moves only a position past the new end
            }
            m.Content.resize(size_t(to), 0);
        }
        if (history.size() > 8) history.pop_front();

        ASSERT_EQ(s.GetSize(), int64_t(m.Content.size())) << trace();
        ASSERT_EQ(s.GetPosition(), m.Position) << trace();
        const Bytes stored = ReadAll(data);
        TStoredContainer c = ReadStored(stored);
        ASSERT_EQ(c.Fault, "") << trace();
        ASSERT_EQ(c.BlockSize, run.BlockSize);
        ASSERT_EQ(c.TrueSize, int64_t(m.Content.size())) << trace();
        ASSERT_EQ(int64_t(c.NumBlocks), (int64_t(m.Content.size()) + bs - 1) / bs) << trace();
        ASSERT_EQ(ReadAll(s), m.Content) << trace();
        if ((step + 1) % run.ReopenEvery == 0 || step + 1 == run.Steps) {
            ASSERT_TRUE(ModelReads(stored, password, m.Content)) << trace();
            TMemoryStream copy;
            SetContents(copy, stored);
            TMOXStream again(&copy, false, password, mox::zlibNormal, 0);
            ASSERT_EQ(again.CompressionLevel(), run.Level);
            ASSERT_EQ(ReadAll(again), m.Content) << "reopened; " << trace();
        }
    }
    open.reset();
    ASSERT_TRUE(ModelReads(ReadAll(data), password, m.Content)) << "closed; " << trace();
}

struct TModelCase {
    mox::TMOXCompressionLevel Level;
    bool Password;
};

void PrintTo(const TModelCase& c, std::ostream* os) {
    *os << Name(c.Level) << (c.Password ? " with password" : "");
}

std::vector<TModelCase> AllCases() {
    std::vector<TModelCase> out;
    for (int level = 1; level <= 9; ++level)
        for (bool pw : {false, true}) out.push_back({mox::TMOXCompressionLevel(level), pw});
    return out;
}

std::string CaseName(const ::testing::TestParamInfo<TModelCase>& info) {
    return Name(info.param.Level) + (info.param.Password ? "_Password" : "_Plain");
}

class StreamContentModel : public ::testing::TestWithParam<TModelCase> {};

TEST_P(StreamContentModel, RandomSequence) {
    const TModelCase& c = GetParam();
    const bool bzip = c.Level >= mox::bzipFastest;
    RunModel({c.Level, c.Password, 1000u + c.Level * 2u + c.Password, kSanitized ? (bzip ? 30 : 60) : 120, 256, 10});
}

INSTANTIATE_TEST_SUITE_P(Levels, StreamContentModel, ::testing::ValuesIn(AllCases()), CaseName);

// The data stream a file: the same run, checked the same way.
TEST(StreamContentModelFile, RandomSequenceOnAFile) {
    namespace fs = std::filesystem;
    fs::path path = fs::temp_directory_path() / ("mox_stream_model_" + std::to_string(getpid()) + ".bin");
    {
        mox::TFileStream file(mox::Utf8ToUnicode(path.string()), mox::fmCreate);
        RunModel({mox::zlibFastest, true, 77, kSanitized ? 40 : 100, 256, 10}, &file);
    }
    fs::remove(path);
}

// Longer runs: more seeds, more steps, several block sizes.
class StreamContentModelLong : public ::testing::TestWithParam<TModelCase> {};

TEST_P(StreamContentModelLong, RandomSequences) {
    const TModelCase& c = GetParam();
    for (uint64_t seed = 1; seed <= 6; ++seed)
        for (int32_t bs : {64, 1000, 4096}) RunModel({c.Level, c.Password, seed * 7919u + c.Level, 400, bs, 25});
}

INSTANTIATE_TEST_SUITE_P(Levels, StreamContentModelLong, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
