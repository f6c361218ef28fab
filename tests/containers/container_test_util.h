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

// What a function run in a child process handed back, and how far the child's resident set
// grew at its peak while it ran.
struct TChildOutcome {
    std::string text;  // what it returned, "raised <what>" for an exception, or how the child ended
    int64_t peakGrowth = 0;
};

// Runs f in a forked child, which leaves with _exit. With seconds, SIGALRM ends the child
// once f has run that long. With room, the child's data (RLIMIT_DATA: its heap and private
// writable mappings) may grow by at most room bytes from what it holds when f starts, so an
// allocation past that fails; the address sanitizer's shadow, reserved up front, counts in
// the base and so leaves this bound working, where it defeats RLIMIT_AS.
inline TChildOutcome InChild(const std::function<std::string()>& f, unsigned seconds = 0, int64_t room = 0) {
    auto statusKiB = [](const char* field) -> int64_t {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
        return -1;
    };
    int fds[2];
    if (::pipe(fds) != 0) return {"pipe failed", 0};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (room > 0) {
            const rlim_t limit = rlim_t(statusKiB("VmData:") * 1024 + room);
            const rlimit lim{limit, limit};
            if (::setrlimit(RLIMIT_DATA, &lim) != 0) ::_exit(3);
        }
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
        const int64_t before = statusKiB("VmHWM:");
        ::alarm(seconds);
        std::string text;
        try {
            text = f();
        } catch (const std::exception& e) {
            text = std::string("raised ") + e.what();
        }
        ::alarm(0);
        const std::string report = std::to_string((statusKiB("VmHWM:") - before) * 1024) + "\n" + text;
        for (size_t done = 0; done < report.size();) {
            const ssize_t n = ::write(fds[1], report.data() + done, report.size() - done);
            if (n <= 0) ::_exit(2);
            done += size_t(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {"fork failed", 0};
    }
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) report.append(buf, size_t(n));
        else if (errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return {"the child was killed by signal " + std::to_string(WTERMSIG(status)), 0};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.find('\n') == std::string::npos)
        return {"the child did not finish", 0};
    const size_t eol = report.find('\n');
    return {report.substr(eol + 1), std::atoll(report.substr(0, eol).c_str())};
}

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
