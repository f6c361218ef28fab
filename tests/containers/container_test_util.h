// Shared helpers of the container tests: sample data, owned result buffers, scratch files.
#ifndef MOX_TESTS_CONTAINER_TEST_UTIL_H
#define MOX_TESTS_CONTAINER_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "mox/containers.h"
#include "rtl/bounded_child_test_util.h"

namespace moxtest {

using Bytes = std::vector<uint8_t>;

// The message of the exception that f raises; "" when it raises none.
template <class F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Text-like data that every engine compresses, deterministic for a given size.
inline Bytes SampleText(size_t size, uint32_t seed = 1) {
    static const char* const words[] = {"container ", "block ", "chunk ", "the ", "of ", "password ",
                                        "level ", "stream\n", "engine, ", "data. ", "CRC ", "header "};
    Bytes out;
    out.reserve(size);
    uint32_t x = seed * 2654435761u + 1;
    while (out.size() < size) {
        x = x * 1664525u + 1013904223u;
        const char* w = words[(x >> 24) % 12];
        for (const char* p = w; *p && out.size() < size; ++p) out.push_back(static_cast<uint8_t>(*p));
    }
    return out;
}

// Incompressible bytes.
inline Bytes SampleNoise(size_t size, uint32_t seed = 7) {
    Bytes out(size);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<uint8_t>(x >> 32);
    }
    return out;
}

// A block the library handed out, freed with FreeMem.
struct Owned {
    void* p = nullptr;
    int32_t n = 0;
    ~Owned() { mox::FreeMem(p); }
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    const uint8_t* data() const { return static_cast<const uint8_t*>(p); }
    Bytes bytes() const { return Bytes(data(), data() + n); }
};

// An exact-size heap copy, so that the sanitizers see any read past the end.
inline std::unique_ptr<uint8_t[]> ExactCopy(const Bytes& b) {
    auto p = std::make_unique<uint8_t[]>(b.size() ? b.size() : 1);
    if (!b.empty()) std::memcpy(p.get(), b.data(), b.size());
    return p;
}

// In one read: byte by byte, megabytes cost seconds in the sanitizer build.
inline Bytes ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    Bytes out(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

inline void WriteFileBytes(const std::filesystem::path& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline mox::UnicodeString U(const std::filesystem::path& path) { return mox::Utf8ToUnicode(path.string()); }

// The exit code of run in a child process under user and group (the process's own when it
// is not root, which cannot give them away); -1 when the child did not exit.
inline int ExitCodeAs(uid_t user, gid_t group, const std::function<int()>& run) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        int code = 100;
        if (::geteuid() != 0 || (::setgid(group) == 0 && ::setuid(user) == 0)) {
            try {
                code = run();
            } catch (...) {
                code = 101;
            }
        }
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

using rtltest::InChild;
using rtltest::TChildOutcome;

// A fresh directory per test, removed afterwards.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("mox-") + info->test_suite_name() + "-" + info->name() + "-" +
                           std::to_string(::getpid());
        for (auto& c : name)
            if (c == '/') c = '_';
        dir = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path File(const std::string& name) const { return dir / name; }
    std::filesystem::path dir;
};

// Block-size variables restored after a test that changes them.
struct BlockSizeGuard {
    int32_t fastest = mox::BlockSizeForFastest, normal = mox::BlockSizeForNormal,
            max = mox::BlockSizeForMax, def = mox::DefaultMaxBlockSize;
    ~BlockSizeGuard() {
        mox::BlockSizeForFastest = fastest;
        mox::BlockSizeForNormal = normal;
        mox::BlockSizeForMax = max;
        mox::DefaultMaxBlockSize = def;
    }
};

}  // namespace moxtest

#endif  // MOX_TESTS_CONTAINER_TEST_UTIL_H
