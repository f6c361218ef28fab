// Helpers of the wrapper and whole-stream tests: whole-content reads and writes, the levels
// by name, and a guard that removes a file-layer hook however a test ends. Stored containers
// are checked with ModelReads, the plain model's reading of them.
#ifndef MOX_TESTS_STREAMS_WRAPPER_TEST_UTIL_H
#define MOX_TESTS_STREAMS_WRAPPER_TEST_UTIL_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "containers/container_test_util.h"
#include "mox/streams.h"
#include "rtl/file_ops.h"
#include "streams/model_check.h"
#include "streams/stream_test_util.h"

namespace moxtest {

inline const char* LevelName(int level) {
    static const char* const names[] = {"moxNone",    "zlibFastest", "zlibNormal", "ppmNormal",
                                        "ppmMax",     "zlibMax",     "ppmFastest", "bzipFastest",
                                        "bzipNormal", "bzipMax"};
    return level >= 0 && level <= 9 ? names[level] : "?";
}

// Every level that compresses: the three engines at their three settings.
inline std::vector<mox::TMOXCompressionLevel> EngineLevels() {
    std::vector<mox::TMOXCompressionLevel> out;
    for (int l = mox::zlibFastest; l <= mox::bzipMax; ++l) out.push_back(mox::TMOXCompressionLevel(l));
    return out;
}

inline void WriteAll(mox::TStream& s, const Bytes& data) {
    if (!data.empty()) s.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
}

inline mox::TMemoryStream* NewMemory(const Bytes& data) {
    auto* m = new mox::TMemoryStream;
    WriteAll(*m, data);
    m->SetPosition(0);
    return m;
}

// A scratch directory and small blocks, so that a few tens of kilobytes make a chain of
// several blocks at every level; block sizes and the hook are restored afterwards.
class SmallBlocksTest : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        mox::BlockSizeForFastest = 8192;
        mox::BlockSizeForNormal = 12288;
        mox::BlockSizeForMax = 16384;
    }
    void TearDown() override {
        mox::SetFileOpHook(nullptr);
        ScratchDir::TearDown();
    }
    BlockSizeGuard sizes;
};

// Installs a file-layer hook for the life of the guard.
struct HookGuard {
    explicit HookGuard(mox::TFileOpHook hook) { mox::SetFileOpHook(std::move(hook)); }
    ~HookGuard() { mox::SetFileOpHook(nullptr); }
    HookGuard(const HookGuard&) = delete;
    HookGuard& operator=(const HookGuard&) = delete;
};

}  // namespace moxtest

#endif  // MOX_TESTS_STREAMS_WRAPPER_TEST_UTIL_H
