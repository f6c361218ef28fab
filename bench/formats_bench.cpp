// Throughput of the hex and Base64 text formats on 64 MiB (and 1 MiB), against peers in the
// same run:
// OpenSSL's Base64 block coder (when present) and a plain table-driven hex coder.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "mox/toolkit.h"

#ifdef MOX_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// The largest size under test; Data() is built at this length, so each Size(state) read stays
// within it.
constexpr int32_t kMaxSize = 64 << 20;

const std::string& Data() {
    // Built once, on the first call, by a fixed-seed shift-and-xor generator, so every run sees
    // the same bytes; each benchmark calls Data() before its timed loop, so the build is never
    // timed.
    static const std::string data = [] {
        std::string s(size_t(kMaxSize), '\0');
        uint32_t x = 2463534242u;
        for (char& c : s) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Only the low byte of each state is kept.
            c = char(x);
        }
        return s;
    }();
    return data;
}

// The size under test: 64 MiB (fresh pages for every result, as a caller sees it) and
// 1 MiB (cache-resident, reused memory: the coder alone).
int32_t Size(const benchmark::State& state) { return int32_t(state.range(0)); }
// The count is Size(state), the plain bytes, for encoders and decoders alike: decode figures are
// in bytes of decoded output, not of text read.
void SetBytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * Size(state)); }

void BM_Base64Encode(benchmark::State& state) {
    const std::string& d = Data();
    for (auto _ : state) benchmark::DoNotOptimize(mox::TStringFormat_MIME64::Class()->StrTo(d.data(), Size(state)));
    SetBytes(state);
}

void BM_Base64Decode(benchmark::State& state) {
    // Encoded once, outside the loop, so only the decoding is timed.
    const std::string text = mox::TStringFormat_MIME64::Class()->StrTo(Data().data(), Size(state));
    for (auto _ : state)
        benchmark::DoNotOptimize(mox::TStringFormat_MIME64::Class()->ToStr(text.data(), int32_t(text.size())));
    SetBytes(state);
}

void BM_HexEncode(benchmark::State& state) {
    const std::string& d = Data();
    for (auto _ : state) benchmark::DoNotOptimize(mox::TStringFormat_HEX::Class()->StrTo(d.data(), Size(state)));
    SetBytes(state);
}

void BM_HexDecode(benchmark::State& state) {
    const std::string text = mox::TStringFormat_HEX::Class()->StrTo(Data().data(), Size(state));
    for (auto _ : state)
        benchmark::DoNotOptimize(mox::TStringFormat_HEX::Class()->ToStr(text.data(), int32_t(text.size())));
    SetBytes(state);
}

// Through the registry, with the validity test that FormatToStr runs first.
void BM_Base64FormatToStr(benchmark::State& state) {
    // Text is made through the registry too, so FormatToStr gets the form it checks for.
    const std::string text = mox::StrToFormat(Data().data(), Size(state), mox::sfMIME64);
    for (auto _ : state) benchmark::DoNotOptimize(mox::FormatToStr(text.data(), int32_t(text.size()), mox::sfMIME64));
    SetBytes(state);
}

void BM_PeerHexEncode(benchmark::State& state) {
    const std::string& d = Data();
    static const char digits[] = "0123456789ABCDEF";
    for (auto _ : state) {
        const int32_t n = Size(state);
        // Allocated inside the loop, so each pass pays for a fresh result, as the calls under test
        // return a new string every time.
        std::string out(size_t(n) * 2, '\0');
        for (int32_t i = 0; i < n; ++i) {
            // High nibble first, then low: byte 0x3C becomes "3C".
            out[2 * size_t(i)] = digits[uint8_t(d[size_t(i)]) >> 4];
            out[2 * size_t(i) + 1] = digits[uint8_t(d[size_t(i)]) & 15];
        }
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state);
}

void BM_PeerHexDecode(benchmark::State& state) {
    const std::string text = mox::TStringFormat_HEX::Class()->StrTo(Data().data(), Size(state));
    int8_t value[256];
    // Every byte that is not one of the sixteen digits maps to -1; the decode loop does no check
    // on it.
    std::memset(value, -1, sizeof value);
    for (int i = 0; i < 16; ++i) value[uint8_t("0123456789ABCDEF"[i])] = int8_t(i);
    for (auto _ : state) {
        std::string out(size_t(Size(state)), '\0');
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = char((value[uint8_t(text[2 * i])] << 4) | value[uint8_t(text[2 * i + 1])]);
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state);
}

#ifdef MOX_HAVE_OPENSSL
void BM_PeerOpenSSLBase64Encode(benchmark::State& state) {
    const std::string& d = Data();
    for (auto _ : state) {
        // EVP_EncodeBlock writes 4 characters per started 3-byte group and a closing NUL: for 64
        // MiB, 67108864 / 3 * 4 = 89478484 covers the full groups, and the +8 holds the last
        // partial group and the NUL.
        std::string out(size_t(Size(state)) / 3 * 4 + 8, '\0');
        benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(d.data()), Size(state)));
    }
    SetBytes(state);
}

void BM_PeerOpenSSLBase64Decode(benchmark::State& state) {
    const std::string text = mox::TStringFormat_MIME64::Class()->StrTo(Data().data(), Size(state));
    for (auto _ : state) {
        // EVP_DecodeBlock writes 3 bytes for every 4 characters, padded groups included, so this
        // is its exact output length.
        std::string out(text.size() / 4 * 3, '\0');
        benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(text.data()),
                                                 int(text.size())));
    }
    SetBytes(state);
}
// Each benchmark runs at 64 MiB (fresh pages) and at 1 MiB (cache-resident), reported in
// microseconds.
BENCHMARK(BM_PeerOpenSSLBase64Encode)->Arg(64 << 20)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerOpenSSLBase64Decode)->Arg(64 << 20)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
#endif

BENCHMARK(BM_Base64Encode)->Arg(64 << 20)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64Decode)->Arg(64 << 20)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Base64FormatToStr)->Arg(64 << 20)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HexEncode)->Arg(64 << 20)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HexDecode)->Arg(64 << 20)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerHexEncode)->Arg(64 << 20)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerHexDecode)->Arg(64 << 20)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
