// PPM buffer functions: the stream format byte for byte, round trips over real and
// generated data, restarts, threads, and damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mox/engines.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Compress(const Bytes& in, int32_t level) {
    void* out = nullptr;
    int32_t outBytes = 0;
    mox::PPMCompressBuf(in.data(), int32_t(in.size()), out, outBytes, level);
    Bytes r(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outBytes);
    mox::FreeMem(out);
    return r;
}

// Decodes with the preset size; returns the decoded bytes (possibly fewer).
Bytes Decompress(const Bytes& in, int32_t size) {
    void* out = nullptr;
    int32_t outBytes = size;
    mox::PPMDecompressBuf(in.data(), int32_t(in.size()), out, outBytes);
    Bytes r(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outBytes);
    mox::FreeMem(out);
    return r;
}

Bytes Hex(const std::string& s) {
    Bytes r;
    for (size_t i = 0; i + 1 < s.size(); i += 3) r.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return r;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The tables are process-wide settings; tests that change them put them back.
class PPMTables {
public:
    PPMTables() {
        std::memcpy(mo, mox::PPM_MO, 4);
        std::memcpy(sa, mox::PPM_SA, 4);
    }
    ~PPMTables() {
        std::memcpy(mox::PPM_MO, mo, 4);
        std::memcpy(mox::PPM_SA, sa, 4);
    }

private:
    uint8_t mo[4], sa[4];
};

TEST(PPMBuffer, GoldenStreams) {
    struct Case {
        std::string input;
        int32_t level;
        std::string stream;
    } cases[] = {
        {"", 1, "91 60 00 00 FF 28 2C 1B 00"},
        {"", 2, "84 61 00 00 FF 86 07 8D 00"},
        {"", 3, "3C 66 00 00 FF 86 07 8D 00"},
        {"abc", 1, "91 60 00 00 79 97 F7 3C 80 A4 00"},
        {"abc", 2, "84 61 00 00 B4 1C 94 81 06 E2 C4 00"},
        {"abc", 3, "3C 66 00 00 B4 1C 94 81 06 E2 C4 00"},
        {"x", 1, "91 60 00 00 8D 78 68 93 00"},
        {"x", 2, "84 61 00 00 BF 55 97 8D 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " at level " + std::to_string(c.level));
        EXPECT_EQ(Compress(Str(c.input), c.level), Hex(c.stream));
    }
}

}  // namespace
