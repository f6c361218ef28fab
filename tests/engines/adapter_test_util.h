// Inputs and an output holder shared by the zlib and bzip2 adapter tests.
#ifndef MOX_TESTS_ENGINES_ADAPTER_TEST_UTIL_H
#define MOX_TESTS_ENGINES_ADAPTER_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "mox/rtl.h"

namespace mox::testing {

using Bytes = std::vector<uint8_t>;

// Compressible word salad from a fixed seed.
inline Bytes Text(size_t n, uint32_t seed = 12345) {
    static const char* const words[] = {"the ", "block ", "stream ", "of ", "data ",
                                        "compressed ", "sorting ", "and ", "level\n", "a "};
    Bytes out;
    uint32_t x = seed;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        const char* w = words[(x >> 16) % 10];
        out.insert(out.end(), w, w + std::strlen(w));
    }
    out.resize(n);
    return out;
}

// Incompressible bytes (xorshift) from a fixed seed.
inline Bytes Noise(size_t n, uint64_t seed = 0x9E3779B97F4A7C15ull) {
    Bytes out(n);
    uint64_t x = seed;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = uint8_t(x);
    }
    return out;
}

// Owns what an adapter returns. Not null on entry: failures must reset it.
struct Out {
    void* buf = reinterpret_cast<void*>(1);
    int32_t bytes = -1;
    Out() = default;
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() {
        if (buf != reinterpret_cast<void*>(1)) FreeMem(buf);
    }
    Bytes Data() const {
        auto* p = static_cast<const uint8_t*>(buf);
        return bytes > 0 ? Bytes(p, p + bytes) : Bytes();
    }
};

}  // namespace mox::testing

#endif  // MOX_TESTS_ENGINES_ADAPTER_TEST_UTIL_H
