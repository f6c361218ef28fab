// Helpers of the wrapper and whole-stream tests: whole-content reads and writes, the levels
// by name, and a guard that removes a file-layer hook however a test ends. Stored containers
// are checked with ModelReads, the plain model's reading of them.
#ifndef MOX_TESTS_STREAMS_WRAPPER_TEST_UTIL_H
#define MOX_TESTS_STREAMS_WRAPPER_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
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

// Every entry under root, by its path from root: "dir", "link to <target>" (never followed),
// or "file", its inode, size and a hash of its bytes; comparing two of them shows any file,
// link or directory that was made, removed, replaced or changed between.
inline std::map<std::string, std::string> Tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string at = std::filesystem::relative(entry.path(), root).string();
        struct stat st {};
        if (entry.is_symlink()) {
            out[at] = "link to " + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            out[at] = "dir";
        } else if (::stat(entry.path().c_str(), &st) == 0) {
            uint64_t hash = 14695981039346656037ull;  // FNV-1a
            for (const uint8_t b : ReadFileBytes(entry.path())) hash = (hash ^ b) * 1099511628211ull;
            out[at] = "file " + std::to_string(st.st_ino) + ", " + std::to_string(st.st_size) + " bytes, hash " +
                      std::to_string(hash);
        }
    }
    return out;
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
