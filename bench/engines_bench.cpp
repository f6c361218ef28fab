// The engine adapters and CRC32 against the libraries they stand on, in one run.
//
//   engines_bench [--corpus=DIR] [--slice=MiB] [benchmark flags]
//
// DIR holds the files that bench/make-corpus.sh builds (default $MOX_CORPUS_DIR, else
// bench/corpus in the checkout);
// each file's first --slice MiB (default 4) is compressed.
//   crc32/64MiB: CRC32 against zlib's crc32 (speedup: zlib's time / CRC32's);
//   zlib_compress/<file>/<level>, zlib_decompress/...: ZLIBCompressBuf and ZLIBDecompressBuf
//   against compress2 and uncompress (bpb: bits per input byte of the packed output); bzip2_compress/<file>/<block size>, bzip2_decompress/...:
//   BZCompressBuf and BZDecompressBuf against libbz2's one-call functions. Each of these
//   runs both sides in turn and reports the ratio adapter / raw (see Paired).
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corpus.h"
#include "mox/containers.h"
#include "mox/engines.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Noise(size_t n) {
    Bytes out(n);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&out[i], &x, 8);
    }
    return out;
}

// Each adapter is measured against the raw library in pairs: every iteration runs both,
// in alternating order, so that both see the same machine. Counters: the milliseconds of
// each side per call (mean), "ratio" = adapter / raw over all iterations, and "ratio_min"
// = fastest adapter call / fastest raw call, the figure least disturbed by other load.
// Times are the thread's CPU time, page faults included, so that other programs taking
// the processor away do not count.
double ThreadMs() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

template <class Adapter, class Raw>
void Paired(benchmark::State& state, size_t bytes, Adapter adapter, Raw raw) {
    double sumA = 0, sumR = 0, minA = 1e300, minR = 1e300;
    bool adapterFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool runAdapter = (side == 0) == adapterFirst;
            const double t0 = ThreadMs();
            runAdapter ? adapter() : raw();
            const double ms = ThreadMs() - t0;
            (runAdapter ? sumA : sumR) += ms;
            double& m = runAdapter ? minA : minR;
            m = std::min(m, ms);
        }
        adapterFirst = !adapterFirst;
    }
    const double n = double(state.iterations());
    state.counters["adapter_ms"] = sumA / n;
    state.counters["raw_ms"] = sumR / n;
    state.counters["ratio"] = sumA / sumR;
    state.counters["ratio_min"] = minA / minR;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes) * 2);
}

// CRC32 against zlib's crc32 over the same bytes; "speedup" = zlib's time / CRC32's.
void Crc32(benchmark::State& state, const Bytes* data) {
    uint32_t mine = 0;
    uLong theirs = 0;
    Paired(
        state, data->size(),
        [&] { benchmark::DoNotOptimize(mine = mox::CRC32(mine, data->data(), uint32_t(data->size()))); },
        [&] { benchmark::DoNotOptimize(theirs = crc32_z(theirs, data->data(), data->size())); });
    state.counters["speedup"] = 1 / state.counters["ratio"];
}

// The raw side is one-call use as a caller of the library writes it: a worst-case block,
// the call, the block released.
void ZlibCompress(benchmark::State& state, const Bytes* data, int level, size_t packedBytes) {
    state.counters["bpb"] = 8.0 * double(packedBytes) / double(data->size());
    Paired(
        state, data->size(),
        [&] {
            void* out = nullptr;
            int32_t n = 0;
            mox::ZLIBCompressBuf(data->data(), int32_t(data->size()), out, n, uint8_t(level));
            benchmark::DoNotOptimize(out);
            mox::FreeMem(out);
        },
        [&] {
            uLongf n = compressBound(uLong(data->size()));
            auto* out = static_cast<Bytef*>(std::malloc(n));
            if (compress2(out, &n, data->data(), uLong(data->size()), level) != Z_OK) state.SkipWithError("compress2");
            benchmark::DoNotOptimize(out);
            std::free(out);
        });
}

void ZlibDecompress(benchmark::State& state, const Bytes* data, const Bytes* packed) {
    Paired(
        state, data->size(),
        [&] {
            void* out = nullptr;
            int32_t n = 0;
            mox::ZLIBDecompressBuf(packed->data(), int32_t(packed->size()), int32_t(data->size()), out, n);
            if (n != int32_t(data->size())) state.SkipWithError("ZLIBDecompressBuf");
            mox::FreeMem(out);
        },
        [&] {
            uLongf n = uLongf(data->size());
            auto* out = static_cast<Bytef*>(std::malloc(n));
            if (uncompress(out, &n, packed->data(), uLong(packed->size())) != Z_OK) state.SkipWithError("uncompress");
            benchmark::DoNotOptimize(out);
            std::free(out);
        });
}

void BzCompress(benchmark::State& state, const Bytes* data, int blockSize, size_t packedBytes) {
    state.counters["bpb"] = 8.0 * double(packedBytes) / double(data->size());
    Paired(
        state, data->size(),
        [&] {
            void* out = nullptr;
            int32_t n = 0;
            mox::BZCompressBuf(data->data(), int32_t(data->size()), out, n, blockSize);
            benchmark::DoNotOptimize(out);
            mox::FreeMem(out);
        },
        [&] {
            unsigned n = unsigned(data->size() + data->size() / 100 + 600);
            auto* out = static_cast<char*>(std::malloc(n));
            if (BZ2_bzBuffToBuffCompress(out, &n, (char*)data->data(), unsigned(data->size()), blockSize, 0, 0) != BZ_OK)
                state.SkipWithError("BZ2_bzBuffToBuffCompress");
            benchmark::DoNotOptimize(out);
            std::free(out);
        });
}

void BzDecompress(benchmark::State& state, const Bytes* data, const Bytes* packed) {
    Paired(
        state, data->size(),
        [&] {
            void* out = nullptr;
            int32_t n = 0;
            mox::BZDecompressBuf(packed->data(), int32_t(packed->size()), int32_t(data->size()), out, n);
            if (n != int32_t(data->size())) state.SkipWithError("BZDecompressBuf");
            mox::FreeMem(out);
        },
        [&] {
            unsigned n = unsigned(data->size());
            auto* out = static_cast<char*>(std::malloc(n));
            if (BZ2_bzBuffToBuffDecompress(out, &n, (char*)packed->data(), unsigned(packed->size()), 0, 0) != BZ_OK)
                state.SkipWithError("BZ2_bzBuffToBuffDecompress");
            benchmark::DoNotOptimize(out);
            std::free(out);
        });
}

Bytes Slice(const std::string& path, size_t bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    Bytes out(bytes);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(bytes));
    out.resize(size_t(in.gcount()));
    return out;
}

// Kept alive for the whole run: the benchmarks hold pointers into them.
std::vector<std::unique_ptr<Bytes>> gKeep;
const Bytes* Keep(Bytes b) {
    gKeep.push_back(std::make_unique<Bytes>(std::move(b)));
    return gKeep.back().get();
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::string corpus = moxcorpus::Dir();
    size_t slice = size_t(4) << 20;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--corpus=", 0) == 0) corpus = a.substr(9);
        else if (a.rfind("--slice=", 0) == 0) slice = size_t(std::atoi(a.c_str() + 8)) << 20;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }

    const Bytes* crcData = Keep(Noise(size_t(64) << 20));
    benchmark::RegisterBenchmark("crc32/64MiB", Crc32, crcData)->Unit(benchmark::kMillisecond);

    const char* files[] = {"text-gcide.txt", "source-include.tar", "code-libllvm14.bin", "html-pgdoc.tar",
                           "random-64m.bin"};
    for (const char* file : files) {
        Bytes slab = Slice(corpus + "/" + file, slice);
        if (slab.empty()) {
            std::fprintf(stderr, "%s/%s not found: build the corpus with bench/make-corpus.sh, or pass --corpus=DIR\n",
                         corpus.c_str(), file);
            continue;
        }
        const Bytes* data = Keep(std::move(slab));
        const std::string name = file;
        for (int level : {1, 5, 9}) {
            const std::string tag = name + "/" + std::to_string(level);
            uLongf n = compressBound(uLong(data->size()));
            Bytes packed(n);
            compress2(packed.data(), &n, data->data(), uLong(data->size()), level);
            packed.resize(n);
            benchmark::RegisterBenchmark(("zlib_compress/" + tag).c_str(), ZlibCompress, data, level, packed.size())
                ->Unit(benchmark::kMillisecond);
            const Bytes* p = Keep(std::move(packed));
            benchmark::RegisterBenchmark(("zlib_decompress/" + tag).c_str(), ZlibDecompress, data, p)->Unit(benchmark::kMillisecond);
        }
        for (int blockSize : {2, 6, 9}) {
            const std::string tag = name + "/" + std::to_string(blockSize);
            unsigned n = unsigned(data->size() + data->size() / 100 + 600);
            Bytes packed(n);
            BZ2_bzBuffToBuffCompress((char*)packed.data(), &n, (char*)data->data(), unsigned(data->size()), blockSize, 0, 0);
            packed.resize(n);
            benchmark::RegisterBenchmark(("bzip2_compress/" + tag).c_str(), BzCompress, data, blockSize, packed.size())
                ->Unit(benchmark::kMillisecond);
            const Bytes* p = Keep(std::move(packed));
            benchmark::RegisterBenchmark(("bzip2_decompress/" + tag).c_str(), BzDecompress, data, p)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
