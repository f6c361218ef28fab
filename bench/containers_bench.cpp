// Buffer container throughput beside the raw engine in the same run (without and with a
// password), and the peak resident memory of the huge-file functions over 256 MiB and
// 1 GiB inputs. Reads the corpus from $MOX_CORPUS_DIR (default bench/corpus in the checkout,
// filled by bench/make-corpus.sh) and says which file it misses.
//
// Prints, after Google Benchmark's own table, the container/raw throughput ratios and the
// peak resident set of a child process that compresses and decompresses each huge file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"
#include "mox/containers.h"
#include "mox/engines.h"

using namespace mox;
namespace fs = std::filesystem;

namespace {

fs::path CorpusDir() { return moxcorpus::Dir(); }

// 4 MiB of real text and source when the corpus is there, else generated text.
const std::vector<uint8_t>& Sample() {
    static const std::vector<uint8_t> sample = [] {
        std::vector<uint8_t> out;
        for (const char* name : {"text-gcide.txt", "source-include.tar"}) {
            std::ifstream in(CorpusDir() / name, std::ios::binary);
            if (!in) std::fprintf(stderr, "%s\n", moxcorpus::Missing(name).c_str());
            std::vector<char> part(2 << 20);
            in.read(part.data(), static_cast<std::streamsize>(part.size()));
            out.insert(out.end(), part.begin(), part.begin() + in.gcount());
        }
        if (out.size() < (4u << 20)) {
            std::fprintf(stderr, "corpus text missing: using generated text instead\n");
            out.clear();
            uint32_t x = 1;
            static const char* const words[] = {"alpha ", "beta ", "gamma\n", "delta, ", "epsilon. ", "zeta "};
            while (out.size() < (4u << 20)) {
                x = x * 1664525u + 1013904223u;
                for (const char* p = words[(x >> 24) % 6]; *p; ++p) out.push_back(uint8_t(*p));
            }
        }
        return out;
    }();
    return sample;
}

struct Level {
    const char* name;
    TMOXCompressionLevel level;
};
const Level kLevels[] = {{"zlibNormal", zlibNormal}, {"bzipNormal", bzipNormal}, {"ppmNormal", ppmNormal}};

// Container/raw and password/raw throughput ratios by "Compress <level>".
std::map<std::string, std::pair<double, double>> ratios;

void RawCompress(TMOXCompressionLevel level, const std::vector<uint8_t>& in, void*& out, int32_t& n) {
    const auto size = int32_t(in.size());
    switch (level) {
        case zlibNormal: ZLIBCompressBuf(in.data(), size, out, n, 5); break;
        case bzipNormal: BZCompressBuf(in.data(), size, out, n, 6); break;
        default: PPMCompressBuf(in.data(), size, out, n, 2); break;
    }
}

void RawDecompress(TMOXCompressionLevel level, const void* in, int32_t inSize, int32_t trueSize, void*& out,
                   int32_t& n) {
    switch (level) {
        case zlibNormal: ZLIBDecompressBuf(in, inSize, trueSize, out, n); break;
        case bzipNormal: BZDecompressBuf(in, inSize, trueSize, out, n); break;
        default:
            n = trueSize;
            PPMDecompressBuf(in, inSize, out, n);
            break;
    }
}

bool EncryptionAvailable() {
    const uint8_t b = 1;
    void* out = nullptr;
    int32_t n = 0;
    const bool ok = MOXCompressAndEncryptBuffer(&b, 1, out, n, "probe", moxNone, false);
    FreeMem(out);
    return ok;
}

// One pass of the operation: mode 0 the raw engine, 1 the container, 2 the container with a
// password. Returns false when the container refused.
bool RunOnce(bool compress, const Level& level, int mode, const void* packed, int32_t packedSize,
             const void* packedPw, int32_t packedPwSize) {
    const auto& in = Sample();
    void* out = nullptr;
    int32_t n = 0;
    bool ok = true;
    if (compress) {
        if (mode == 0)
            RawCompress(level.level, in, out, n);
        else
            ok = MOXCompressAndEncryptBuffer(in.data(), int32_t(in.size()), out, n, mode == 2 ? "bench password" : "",
                                             level.level, false);
    } else {
        if (mode == 0)
            RawDecompress(level.level, static_cast<const uint8_t*>(packed) + 24, packedSize - 24, int32_t(in.size()), out, n);
        else if (mode == 1)
            ok = MOXDecompressAndDecryptBuffer(packed, packedSize, out, n, "");
        else
            ok = MOXDecompressAndDecryptBuffer(packedPw, packedPwSize, out, n, "bench password");
    }
    benchmark::DoNotOptimize(out);
    FreeMem(out);
    return ok;
}

// CPU time of this thread: other work on a busy machine does not count against a run.
double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Raw engine, container and container with password timed in turn (thread CPU time) within
// every iteration, so that a change of machine load hits all three alike. Counters: the raw
// engine's MB/s and the two throughput ratios against it, from the median times.
void BM_Pair(benchmark::State& state, Level level, bool compress) {
    const auto& in = Sample();
    const bool crypto = EncryptionAvailable();
    void* packed = nullptr;
    void* packedPw = nullptr;
    int32_t packedSize = 0, packedPwSize = 0;
    MOXCompressAndEncryptBuffer(in.data(), int32_t(in.size()), packed, packedSize, "", level.level, false);
    if (crypto)
        MOXCompressAndEncryptBuffer(in.data(), int32_t(in.size()), packedPw, packedPwSize, "bench password", level.level,
                                    false);
    std::vector<double> seconds[3];
    int64_t round = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            const int mode = int((k + round) % 3);  // rotate the order as well
            if (mode == 2 && !crypto) continue;
            const double t0 = ThreadSeconds();
            if (!RunOnce(compress, level, mode, packed, packedSize, packedPw, packedPwSize))
                state.SkipWithError("container refused");
            seconds[mode].push_back(ThreadSeconds() - t0);
        }
        ++round;
    }
    FreeMem(packed);
    FreeMem(packedPw);
    // Medians: a run slowed by a neighbour's burst does not move them.
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double raw = median(seconds[0]);
    const double boxRatio = raw / median(seconds[1]), pwRatio = crypto ? raw / median(seconds[2]) : 0.0;
    state.counters["raw_MBps"] = double(in.size()) / raw / 1e6;
    state.counters["container"] = boxRatio;
    state.counters["password"] = pwRatio;
    ratios[std::string(compress ? "Compress " : "Decompress ") + level.name] = {boxRatio, pwRatio};
}

// Peak resident set (KiB) of a child that compresses and decompresses a file of `bytes`.
long HugeFilePeakRss(const fs::path& dir, int64_t bytes, const AnsiString& pw) {
    const fs::path in = dir / "huge-in", box = dir / "huge-in.qtzh", out = dir / "huge-out";
    {
        // The corpus mix repeated, or generated text; 1 MiB writes.
        std::ifstream src(CorpusDir() / "mixed-256m.bin", std::ios::binary);
        if (!src) std::fprintf(stderr, "%s: using generated text instead\n", moxcorpus::Missing("mixed-256m.bin").c_str());
        std::vector<char> buf(1 << 20);
        std::ofstream dst(in, std::ios::binary | std::ios::trunc);
        for (int64_t left = bytes; left > 0; left -= int64_t(buf.size())) {
            src.read(buf.data(), std::streamsize(buf.size()));
            if (src.gcount() < std::streamsize(buf.size())) {
                src.clear();
                src.seekg(0);
                if (!src) std::copy(Sample().begin(), Sample().begin() + buf.size(), buf.begin());
            }
            dst.write(buf.data(), std::streamsize(std::min<int64_t>(left, int64_t(buf.size()))));
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            MOXCompressHugeFile(Utf8ToUnicode(in.string()), Utf8ToUnicode(box.string()), pw, zlibFastest, nullptr);
            MOXDecompressHugeFile(Utf8ToUnicode(box.string()), Utf8ToUnicode(out.string()), pw, nullptr);
        } catch (const Exception& e) {
            std::fprintf(stderr, "huge file: %s\n", e.what());
            _exit(1);
        }
        _exit(fs::file_size(out) == fs::file_size(in) ? 0 : 2);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    fs::remove(in);
    fs::remove(box);
    fs::remove(out);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

}  // namespace

int main(int argc, char** argv) {
    for (bool compress : {true, false})
        for (const Level& l : kLevels)
            benchmark::RegisterBenchmark((std::string(compress ? "Compress/" : "Decompress/") + l.name).c_str(), BM_Pair, l,
                                         compress)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(8.0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    std::printf("\nThroughput relative to the raw engine (targets: container >= 0.97, password >= 0.95)\n");
    std::printf("%-24s %10s %10s\n", "", "container", "password");
    for (const auto& [name, r] : ratios) std::printf("%-24s %10.3f %10.3f\n", name.c_str(), r.first, r.second);

    if (!std::getenv("MOX_BENCH_SKIP_HUGE")) {
        const fs::path dir = fs::temp_directory_path();
        std::printf("\nHuge-file peak resident memory (compress then decompress, zlibFastest, child process)\n");
        for (int64_t mib : {256, 1024})
            for (const AnsiString pw : {"", "bench password"})
                std::printf("%6lld MiB %-12s %8ld KiB\n", static_cast<long long>(mib), pw.empty() ? "no password" : "password",
                            HugeFilePeakRss(dir, mib << 20, pw));
    }
    return 0;
}
