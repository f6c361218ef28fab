// Kills at the file layer's calls while a file wrapper replaces its content as a whole
// (LoadFromFile, LoadFromStream, CopyFrom): the name must hold the complete old file or the
// complete new one after every kill, never a container refused as interrupted. The default
// suite kills at a sample of points at one level, plain data and under a password;
// WrapperCrashLong kills at every call, at every level.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crash/crash_harness.h"

namespace moxtest {
namespace {

const mox::UnicodeString kPassword = u"crash";

struct TSizes {
    int32_t Block;
    size_t Content;
};

Bytes Before(const TSizes& z) { return MakeData(z.Content, TDataKind::Mixed, 61); }
// The file a LoadFromFile reads: a block and a bit longer than the content before.
Bytes Fresh(const TSizes& z) { return MakeData(z.Content + size_t(z.Block) + 77, TDataKind::Mixed, 62); }

TCrashScenario WholeContent(const std::string& name, const TSizes& z, mox::TMOXCompressionLevel level,
                            const mox::UnicodeString& password, TCrashStep step) {
    TCrashScenario s{name + "_" + LevelText(level) + (password.empty() ? "" : "_password"), z.Block, "data.mox", password};
    const Bytes fresh = Fresh(z);
    s.Setup = [=](const fs::path& dir) {
        MakeContainerFile(dir / "data.mox", level, password, Before(z));
        WriteFileBytes(dir / "new.dat", fresh);
    };
    s.Steps.push_back({"open",
                       [=](TCrashRun& r) {
                           r.Open.push_back(std::make_unique<mox::TMOXFileStream>(
                               U(r.Dir / "data.mox"), mox::fmOpenReadWrite | mox::fmShareDenyWrite, password,
                               mox::zlibFastest, 0));
                       },
                       [](Bytes&) {}});
    s.Steps.push_back(std::move(step));
    s.Atomic = true;
    // What a kill leaves never blocks the next replacement.
    s.Later = [password](const fs::path& file) {
        mox::TMOXFileStream f(U(file), mox::fmOpenReadWrite, password, mox::zlibFastest, 0);
        f.LoadFromFile(U(file.parent_path() / "new.dat"));
    };
    return s;
}

TCrashScenario LoadFromFile(const TSizes& z, mox::TMOXCompressionLevel level, const mox::UnicodeString& password) {
    return WholeContent("LoadFromFile", z, level, password,
                        {"LoadFromFile",
                         [](TCrashRun& r) { r.Last<mox::TMOXFileStream>().LoadFromFile(U(r.Dir / "new.dat")); },
                         [fresh = Fresh(z)](Bytes& c) { c = fresh; }});
}

// A copy from the middle of the content past its end: the blocks it overwrites, the last
// partial block and new ones.
TCrashScenario CopyFrom(const TSizes& z, mox::TMOXCompressionLevel level, const mox::UnicodeString& password) {
    const int64_t at = int64_t(z.Content) / 2 + 5;
    const int64_t count = int64_t(z.Content) / 2 + 2 * z.Block;
    const Bytes piece = MakeData(size_t(count), TDataKind::Text, 63);
    return WholeContent("CopyFrom", z, level, password,
                        {"CopyFrom",
                         [=](TCrashRun& r) {
                             mox::TMemoryStream source;
                             SetContents(source, piece);
                             source.SetPosition(0);
                             auto& f = r.Last<mox::TMOXFileStream>();
                             f.Seek(at, mox::soBeginning);
                             if (f.CopyFrom(source, count) != count) throw mox::Exception("short copy");
                         },
                         [=](Bytes& c) {
                             if (c.size() < size_t(at + count)) c.resize(size_t(at + count));
                             std::copy(piece.begin(), piece.end(), c.begin() + at);
                         }});
}

std::vector<TCrashScenario> Sample() {
    const TSizes z{4096, 12 * 4096 + 1500};
    std::vector<TCrashScenario> out;
    for (const auto& [level, password] : std::vector<std::pair<mox::TMOXCompressionLevel, mox::UnicodeString>>{
             {mox::zlibFastest, u""}, {mox::zlibFastest, kPassword}, {mox::moxNone, u""}}) {
        out.push_back(LoadFromFile(z, level, password));
        out.push_back(CopyFrom(z, level, password));
    }
    return out;
}

std::vector<TCrashScenario> Everything() {
    const TSizes z{8192, 40 * 8192 + 3000};
    std::vector<TCrashScenario> out;
    std::vector<mox::TMOXCompressionLevel> levels = CompressingLevels();
    levels.insert(levels.begin(), mox::moxNone);
    for (auto level : levels) {
        for (const mox::UnicodeString& password : {mox::UnicodeString(), kPassword}) {
            if (level == mox::moxNone && !password.empty()) continue;
            out.push_back(LoadFromFile(z, level, password));
            out.push_back(CopyFrom(z, level, password));
        }
    }
    return out;
}

std::string ScenarioName(const ::testing::TestParamInfo<TCrashScenario>& info) { return info.param.Name; }

class WrapperCrash : public ScratchDir, public ::testing::WithParamInterface<TCrashScenario> {};
TEST_P(WrapperCrash, NameHoldsTheOldOrTheNewContent) { RunCrashScenario(GetParam(), dir / "work", TKillPlan::Sample); }
INSTANTIATE_TEST_SUITE_P(Kill, WrapperCrash, ::testing::ValuesIn(Sample()), ScenarioName);

class WrapperCrashLong : public ScratchDir, public ::testing::WithParamInterface<TCrashScenario> {};
TEST_P(WrapperCrashLong, NameHoldsTheOldOrTheNewContent) { RunCrashScenario(GetParam(), dir / "work", TKillPlan::Every); }
INSTANTIATE_TEST_SUITE_P(Kill, WrapperCrashLong, ::testing::ValuesIn(Everything()), ScenarioName);

}  // namespace
}  // namespace moxtest
