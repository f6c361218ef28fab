// Throughput of the hex and Base64 text formats on 64 MiB, against peers in the same run:
// OpenSSL's Base64 block coder (when present) and a plain table-driven hex coder.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "mox/toolkit.h"

#ifdef MOX_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

constexpr int32_t kSize = 64 << 20;

const std::string& Data() {
    static const std::string data = [] {
        std::string s(size_t(kSize), '\0');
        uint32_t x = 2463534242u;
        for (char& c : s) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
        return s;
    }();
    return data;
}

void SetBytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * kSize); }

void BM_Base64Encode(benchmark::State& state) {
    const std::string& d = Data();
    for (auto _ : state) benchmark::DoNotOptimize(mox::TStringFormat_MIME64::Class()->StrTo(d.data(), kSize));
    SetBytes(state);
}

void BM_Base64Decode(benchmark::State& state) {
    const std::string text = mox::TStringFormat_MIME64::Class()->StrTo(Data().data(), kSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(mox::TStringFormat_MIME64::Class()->ToStr(text.data(), int32_t(text.size())));
    SetBytes(state);
}

void BM_HexEncode(benchmark::State& state) {
    const std::string& d = Data();
    for (auto _ : state) benchmark::DoNotOptimize(mox::TStringFormat_HEX::Class()->StrTo(d.data(), kSize));
    SetBytes(state);
}

void BM_HexDecode(benchmark::State& state) {
    const std::string text = mox::TStringFormat_HEX::Class()->StrTo(Data().data(), kSize);
    for (auto _ : state)
        benchmark::DoNotOptimize(mox::TStringFormat_HEX::Class()->ToStr(text.data(), int32_t(text.size())));
    SetBytes(state);
}

// Through the registry, with the validity test that FormatToStr runs first.
void BM_Base64FormatToStr(benchmark::State& state) {
    const std::string text = mox::StrToFormat(Data().data(), kSize, mox::sfMIME64);
    for (auto _ : state) benchmark::DoNotOptimize(mox::FormatToStr(text.data(), int32_t(text.size()), mox::sfMIME64));
    SetBytes(state);
}

void BM_PeerHexEncode(benchmark::State& state) {
    const std::string& d = Data();
    static const char digits[] = "0123456789ABCDEF";
    for (auto _ : state) {
        std::string out(size_t(kSize) * 2, '\0');
        for (int32_t i = 0; i < kSize; ++i) {
            out[2 * size_t(i)] = digits[uint8_t(d[size_t(i)]) >> 4];
            out[2 * size_t(i) + 1] = digits[uint8_t(d[size_t(i)]) & 15];
        }
        benchmark::DoNotOptimize(out);
    }
    SetBytes(state);
}

void BM_PeerHexDecode(benchmark::State& state) {
    const std::string text = mox::TStringFormat_HEX::Class()->StrTo(Data().data(), kSize);
    int8_t value[256];
    std::memset(value, -1, sizeof value);
    for (int i = 0; i < 16; ++i) value[uint8_t("0123456789ABCDEF"[i])] = int8_t(i);
    for (auto _ : state) {
        std::string out(size_t(kSize), '\0');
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
        std::string out(size_t(kSize) / 3 * 4 + 8, '\0');
        benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(d.data()), kSize));
    }
    SetBytes(state);
}

void BM_PeerOpenSSLBase64Decode(benchmark::State& state) {
    const std::string text = mox::TStringFormat_MIME64::Class()->StrTo(Data().data(), kSize);
    for (auto _ : state) {
        std::string out(text.size() / 4 * 3, '\0');
        benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(text.data()),
                                                 int(text.size())));
    }
    SetBytes(state);
}
BENCHMARK(BM_PeerOpenSSLBase64Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerOpenSSLBase64Decode)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64FormatToStr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HexEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HexDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerHexEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerHexDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
