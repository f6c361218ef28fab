// Shared helpers of the stream container tests: sample data, a reader of the stored layout
// that checks the chain rules on its own, block-size settings that a test may change, and
// progress logs.
#ifndef MOX_TESTS_STREAMS_STREAM_TEST_UTIL_H
#define MOX_TESTS_STREAMS_STREAM_TEST_UTIL_H

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mox/containers.h"
#include "containers/container_test_util.h"
#include "mox/rtl.h"
#include "mox/streams.h"

namespace moxtest {

using Bytes = std::vector<uint8_t>;

// True in a sanitizer build, where the engines' large work areas cost many times more: the
// longest loops run fewer rounds there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// ---------------------------------------------------------------------------------------
// Sample data

// Deterministic pseudo-random generator (xorshift64*), the same on every platform.
class TRandom {
public:
    explicit TRandom(uint64_t seed) : FState(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
    uint64_t Next() {
        FState ^= FState >> 12;
        FState ^= FState << 25;
        FState ^= FState >> 27;
        return FState * 0x2545F4914F6CDD1Dull;
    }
    // Uniform in [0, n); n > 0.
    int64_t Below(int64_t n) { return int64_t(Next() % uint64_t(n)); }

private:
    uint64_t FState;
};

enum class TDataKind { Zeros, Text, Noise, Mixed };

// n bytes of the given kind. Text and zeros pack small, noise packs larger than it is, so
// writing one kind over another makes blocks shrink or grow.
inline Bytes MakeData(size_t n, TDataKind kind, uint64_t seed) {
    static const char* const words[] = {"stream ", "block ", "record ", "the ", "of ", "chain ",
                                        "level ", "data\n", "header, ", "gap. ", "CRC ", "zero "};
    Bytes out(n);
    TRandom r(seed);
    size_t i = 0;
    while (i < n) {
        TDataKind k = kind;
        size_t run = n - i;
        if (kind == TDataKind::Mixed) {
            k = TDataKind(r.Below(3));
            run = std::min<size_t>(run, size_t(1 + r.Below(700)));
        }
        for (size_t end = i + run; i < end;) {
            switch (k) {
                case TDataKind::Zeros: out[i++] = 0; break;
                case TDataKind::Noise: out[i++] = uint8_t(r.Next() >> 56); break;
                default: {
                    const char* w = words[r.Below(12)];
                    for (const char* p = w; *p && i < end; ++p) out[i++] = uint8_t(*p);
                }
            }
        }
    }
    return out;
}

inline Bytes Slice(const Bytes& b, size_t from, size_t n) {
    if (from >= b.size()) return {};
    return Bytes(b.begin() + long(from), b.begin() + long(std::min(b.size(), from + n)));
}

// ---------------------------------------------------------------------------------------
// The stored layout, read by hand
//
// Offsets: header 128 bytes ("QTZB", block size @4, password check value @8, block count
// @12, version float @16, level @20, CRC mode @21, encryption @22, gap size @23, reserved @27,
// check block @28..127); then the gap; then 16-byte records (packed size, true size, CRC,
// offset of the next record), each followed by its stored bytes.

struct TStoredRecord {
    int64_t Offset;
    uint32_t PackedSize, TrueSize, Crc, Next;
};

struct TStoredContainer {
    bool IsContainer = false;  // 128 bytes or more, beginning with the signature
    int32_t BlockSize = 0;
    uint32_t CheckValue = 0;
    int32_t NumBlocks = 0;
    float Version = 0;
    uint8_t Level = 0, CrcMode = 0, EncMethod = 0, Reserved = 0;
    int32_t CustomHeaderSize = 0;
    Bytes ControlBlock;
    std::vector<TStoredRecord> Records;
    int64_t TrueSize = 0;  // sum of the records' true sizes
    int64_t End = 0;       // end of the last record's stored bytes (of the header when none)
    std::string Fault;     // the first chain rule broken; empty when the chain is sound
};

// Reads the header and walks the chain, checking every rule a writer must keep.
inline TStoredContainer ReadStored(const Bytes& d) {
    TStoredContainer c;
    if (d.size() < 128 || std::memcmp(d.data(), "QTZB", 4) != 0) return c;
    c.IsContainer = true;
    const uint8_t* h = d.data();
    c.BlockSize = int32_t(mox::LoadLE32(h + 4));
    c.CheckValue = mox::LoadLE32(h + 8);
    c.NumBlocks = int32_t(mox::LoadLE32(h + 12));
    c.Version = mox::LoadLEFloat(h + 16);
    c.Level = h[20];
    c.CrcMode = h[21];
    c.EncMethod = h[22];
    c.CustomHeaderSize = int32_t(mox::LoadLE32(h + 23));
    c.Reserved = h[27];
    c.ControlBlock.assign(h + 28, h + 128);
    auto fail = [&](const std::string& why) {
        if (c.Fault.empty()) c.Fault = why;
        return c;
    };
    if (c.BlockSize < 1) return fail("block size below 1");
    if (c.CustomHeaderSize < 0) return fail("negative gap");
    if (c.NumBlocks < 0) return fail("negative block count");
    int64_t p = 128 + int64_t(c.CustomHeaderSize);
    c.End = 128;
    const int64_t size = int64_t(d.size());
    for (int32_t i = 0; i < c.NumBlocks; ++i) {
        std::string at = "record " + std::to_string(i) + ": ";
        if (p + 16 > size) return fail(at + "past the end");
        TStoredRecord r{p, mox::LoadLE32(&d[size_t(p)]), mox::LoadLE32(&d[size_t(p) + 4]),
                        mox::LoadLE32(&d[size_t(p) + 8]), mox::LoadLE32(&d[size_t(p) + 12])};
        if (r.PackedSize < 1) return fail(at + "packed size 0");
        int64_t stored_end = p + 16 + int64_t(r.PackedSize);
        if (stored_end > size) return fail(at + "stored bytes past the end");
        if (int64_t(r.Next) < stored_end || int64_t(r.Next) > size) return fail(at + "next offset out of range");
        if (r.TrueSize < 1 || int64_t(r.TrueSize) > c.BlockSize) return fail(at + "true size out of range");
        if (i + 1 < c.NumBlocks && int64_t(r.TrueSize) != c.BlockSize) return fail(at + "short block in the middle");
        c.TrueSize += r.TrueSize;
        c.End = stored_end;
        c.Records.push_back(r);
        p = r.Next;
    }
    if (c.TrueSize > INT32_MAX) return fail("content past 2 GiB");
    return c;
}

// ---------------------------------------------------------------------------------------
// Block-size variables of the level table, restored when the object goes.

class TBlockSizes {
public:
    TBlockSizes()
        : FSaved{mox::DefaultMaxBlockSize, mox::BlockSizeForFastest, mox::BlockSizeForNormal,
                 mox::BlockSizeForMax} {}
    // Every level's block size (and the default) set to n.
    explicit TBlockSizes(int32_t n) : TBlockSizes() { SetAll(n); }
    ~TBlockSizes() {
        mox::DefaultMaxBlockSize = FSaved[0];
        mox::BlockSizeForFastest = FSaved[1];
        mox::BlockSizeForNormal = FSaved[2];
        mox::BlockSizeForMax = FSaved[3];
    }
    TBlockSizes(const TBlockSizes&) = delete;
    TBlockSizes& operator=(const TBlockSizes&) = delete;
    static void SetAll(int32_t n) {
        mox::DefaultMaxBlockSize = mox::BlockSizeForFastest = mox::BlockSizeForNormal = mox::BlockSizeForMax = n;
    }

private:
    int32_t FSaved[4];
};

// ---------------------------------------------------------------------------------------
// Streams

// The whole content of any stream; its position is kept. Raises as ReadBuffer does.
inline Bytes ReadAll(mox::TStream& s) {
    int64_t pos = s.GetPosition();
    int64_t size = s.GetSize();
    Bytes out(size_t(std::max<int64_t>(size, 0)));
    s.SetPosition(0);
    if (!out.empty()) s.ReadBuffer(out.data(), int32_t(out.size()));
    s.SetPosition(pos);
    return out;
}

// The bytes of a memory stream.
inline Bytes Contents(const mox::TMemoryStream& m) {
    const auto* p = static_cast<const uint8_t*>(m.Memory());
    return Bytes(p, p + const_cast<mox::TMemoryStream&>(m).GetSize());
}

inline void SetContents(mox::TMemoryStream& m, const Bytes& b) {
    m.SetSize(0);
    m.SetPosition(0);
    if (!b.empty()) m.WriteBuffer(b.data(), int32_t(b.size()));
    m.SetPosition(0);
}

// Every report a stream makes, with its sender.
struct TProgressLog {
    std::vector<double> Reports;
    std::vector<const mox::TObject*> Senders;
    mox::TMOXProgressEvent Event() {
        return [this](mox::TObject* sender, double percent) {
            Senders.push_back(sender);
            Reports.push_back(percent);
        };
    }
};

// Reports compared with a tolerance: the figures are sums of doubles.
inline ::testing::AssertionResult SameReports(const std::vector<double>& got, const std::vector<double>& want) {
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i) same = std::abs(got[i] - want[i]) < 1e-9;
    if (same) return ::testing::AssertionSuccess();
    auto text = [](const std::vector<double>& v) {
        std::string t;
        for (double d : v) t += std::to_string(d) + " ";
        return t;
    };
    return ::testing::AssertionFailure() << "reports " << text(got) << "; expected " << text(want);
}

}  // namespace moxtest

#endif  // MOX_TESTS_STREAMS_STREAM_TEST_UTIL_H
