// Helpers of the wrapper and whole-stream tests: whole-content reads and writes, the levels
// by name, and a guard that removes a file-layer hook however a test ends.
#ifndef MOX_TESTS_STREAMS_WRAPPER_TEST_UTIL_H
#define MOX_TESTS_STREAMS_WRAPPER_TEST_UTIL_H

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "containers/container_test_util.h"
#include "mox/streams.h"
#include "rtl/file_ops.h"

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

// The whole content from position 0; the position ends at the end.
inline Bytes ReadAll(mox::TStream& s) {
    s.Seek(0, mox::soBeginning);
    Bytes out(static_cast<size_t>(s.GetSize()));
    if (!out.empty()) s.ReadBuffer(out.data(), static_cast<int32_t>(out.size()));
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

// An outside reader of unencrypted zlib and bzip2 stream containers, written from the stored
// layout alone and decoding with the real zlib and bzip2: the header at 0, the gap, then each
// 16-byte record (packed size, true size, CRC, offset of the next record) and its bytes.
// Checks every rule of the chain it relies on and fails the test on any breach.
inline Bytes PlainRead(const Bytes& d) {
    auto le = [&](size_t at) { return mox::LoadLE32(&d[at]); };
    if (d.size() < 128 || std::memcmp(d.data(), "QTZB", 4) != 0) {
        ADD_FAILURE() << "no container header";
        return {};
    }
    const int64_t blockSize = int32_t(le(4)), blocks = int32_t(le(12)), gap = int32_t(le(23));
    const int level = d[20];
    EXPECT_EQ(d[22], 0) << "encrypted";
    Bytes out;
    uint64_t p = 128 + uint64_t(gap);
    for (int64_t i = 0; i < blocks; ++i) {
        if (p + 16 > d.size()) {
            ADD_FAILURE() << "record " << i << " outside the stream";
            return {};
        }
        const uint32_t packed = le(p), plain = le(p + 4), crc = le(p + 8), next = le(p + 12);
        const bool sound = p + 16 + packed <= d.size() && next >= p + 16 + packed && next <= d.size() &&
                           plain >= 1 && plain <= blockSize && (i == blocks - 1 || plain == blockSize);
        if (!sound) {
            ADD_FAILURE() << "record " << i << " breaks the chain";
            return {};
        }
        Bytes block(plain);
        const uint8_t* in = &d[p + 16];
        if (level == 1 || level == 2 || level == 5) {
            uLongf n = plain;
            EXPECT_EQ(uncompress(block.data(), &n, in, packed), Z_OK) << "block " << i;
            EXPECT_EQ(n, plain);
        } else if (level >= 7 && level <= 9) {
            unsigned n = plain;
            EXPECT_EQ(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(block.data()), &n,
                                                 const_cast<char*>(reinterpret_cast<const char*>(in)), packed, 0, 0),
                      BZ_OK)
                << "block " << i;
            EXPECT_EQ(n, plain);
        } else {
            ADD_FAILURE() << "level " << level << " has no outside decoder";
            return {};
        }
        EXPECT_EQ(uint32_t(crc32(0xFFFFFFFFul, block.data(), plain) ^ 0xFFFFFFFFu), crc) << "block " << i;
        out.insert(out.end(), block.begin(), block.end());
        p = next;
    }
    return out;
}

inline bool HasOutsideDecoder(mox::TMOXCompressionLevel level) {
    return level == mox::zlibFastest || level == mox::zlibNormal || level == mox::zlibMax ||
           level >= mox::bzipFastest;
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

// The message of what f raises; empty when it raises nothing.
template <class F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace moxtest

#endif  // MOX_TESTS_STREAMS_WRAPPER_TEST_UTIL_H
