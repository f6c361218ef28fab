// The PPM engine against bzip2 at block size 9 (BZCompressBuf/BZDecompressBuf), in one run,
// on each file of the benchmark corpus.
//
//   ppm_bench [--corpus=DIR] [--slice=MiB] [--reps=N] [--levels=123] [--wall] [FILE...]
//
// DIR holds the files that bench/make-corpus.sh builds (default $MOX_CORPUS_DIR, else
// bench/corpus in the checkout);
// the first --slice MiB of each file (default 16, 0 for the whole file) is compressed in
// one call. Each figure is the best of --reps runs (default 1), in thread CPU time unless
// --wall asks for elapsed time. For every level the peak
// resident memory of its calls is printed (Linux: VmHWM, reset before each level).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "corpus.h"
#include "mox/engines.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes ReadPrefix(const std::string& path, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    Bytes b;
    char buf[1 << 16];
    while (in && (limit == 0 || b.size() < limit)) {
        size_t want = sizeof buf;
        if (limit != 0) want = std::min(want, limit - b.size());
        in.read(buf, std::streamsize(want));
        b.insert(b.end(), buf, buf + in.gcount());
    }
    return b;
}

// Peak resident memory since the last reset, in MiB; -1 where not available.
double PeakRssMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return -1;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// CPU time of this thread: on a shared machine it does not count the time other
// processes hold the core (--wall measures elapsed time instead).
bool WallClock = false;
double Now() {
    if (WallClock) return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double BestSeconds(int reps, const std::function<void()>& f) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        double t0 = Now();
        f();
        best = std::min(best, Now() - t0);
    }
    return best;
}

struct Result {
    double compMBs, decMBs, bpb, peakMiB;
    bool ok;
};

Result RunPPM(const Bytes& data, int level, int reps) {
    ResetPeakRss();
    Result r{};
    void* packed = nullptr;
    int32_t packedBytes = 0;
    double tc = BestSeconds(reps, [&] {
        mox::FreeMem(packed);
        mox::PPMCompressBuf(data.data(), int32_t(data.size()), packed, packedBytes, level);
    });
    void* out = nullptr;
    int32_t outBytes = 0;
    double td = BestSeconds(reps, [&] {
        mox::FreeMem(out);
        outBytes = int32_t(data.size());
        mox::PPMDecompressBuf(packed, packedBytes, out, outBytes);
    });
    r.peakMiB = PeakRssMiB();
    r.ok = outBytes == int32_t(data.size()) && std::memcmp(out, data.data(), data.size()) == 0;
    r.compMBs = double(data.size()) / tc / 1e6;
    r.decMBs = double(data.size()) / td / 1e6;
    r.bpb = 8.0 * packedBytes / double(data.size());
    mox::FreeMem(packed);
    mox::FreeMem(out);
    return r;
}

Result RunBzip2(const Bytes& data, int reps) {
    ResetPeakRss();
    Result r{};
    void* packed = nullptr;
    int32_t packedBytes = 0;
    double tc = BestSeconds(reps, [&] {
        mox::FreeMem(packed);
        mox::BZCompressBuf(data.data(), int32_t(data.size()), packed, packedBytes, 9);
    });
    void* out = nullptr;
    int32_t outBytes = 0;
    double td = BestSeconds(reps, [&] {
        mox::FreeMem(out);
        mox::BZDecompressBuf(packed, packedBytes, int32_t(data.size()), out, outBytes);
    });
    r.peakMiB = PeakRssMiB();
    r.ok = outBytes == int32_t(data.size()) && std::memcmp(out, data.data(), data.size()) == 0;
    r.compMBs = double(data.size()) / tc / 1e6;
    r.decMBs = double(data.size()) / td / 1e6;
    r.bpb = 8.0 * packedBytes / double(data.size());
    mox::FreeMem(packed);
    mox::FreeMem(out);
    return r;
}

void Print(const char* name, const Result& r, const Result& bz) {
    std::printf("  %-12s %8.2f %8.2f %7.3f %9.1f   %5.2fx %5.2fx  %s\n", name, r.compMBs, r.decMBs, r.bpb,
                r.peakMiB, r.compMBs / bz.compMBs, r.decMBs / bz.compMBs, r.ok ? "" : "ROUND TRIP FAILED");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string corpus = moxcorpus::Dir();
    size_t sliceMiB = 16;
    int reps = 1;
    std::string levels = "123";
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--corpus=", 0) == 0)
            corpus = a.substr(9);
        else if (a.rfind("--slice=", 0) == 0)
            sliceMiB = std::strtoul(a.c_str() + 8, nullptr, 10);
        else if (a.rfind("--reps=", 0) == 0)
            reps = std::max(1, std::atoi(a.c_str() + 7));
        else if (a.rfind("--levels=", 0) == 0)
            levels = a.substr(9);
        else if (a == "--wall")
            WallClock = true;
        else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: %s [--corpus=DIR] [--slice=MiB] [--reps=N] [--levels=123] [--wall] [FILE...]\n", argv[0]);
            return 2;
        } else
            files.push_back(a);
    }
    if (files.empty())
        files = {"text-gcide.txt", "source-include.tar", "code-libllvm14.bin", "html-pgdoc.tar", "random-64m.bin"};

    std::printf("MB/s are 10^6 bytes of uncompressed data per second of %s; ratios are against\n"
                "bzip2 -9 compression speed; peak RSS in MiB includes the input slice and both outputs.\n",
                WallClock ? "elapsed time" : "thread CPU time");
    int failures = 0;
    for (const std::string& file : files) {
        std::string path = file.find('/') == std::string::npos ? corpus + "/" + file : file;
        Bytes data = ReadPrefix(path, sliceMiB << 20);
        if (data.empty()) {
            std::printf("\n%s: missing, skipped (build the corpus with bench/make-corpus.sh, or pass --corpus=DIR)\n",
                        path.c_str());
            continue;
        }
        std::printf("\n%s (%.2f MiB)\n  %-12s %8s %8s %7s %9s   %6s %6s\n", file.c_str(), data.size() / 1048576.0,
                    "", "comp", "decomp", "bpb", "peakRSS", "comp/", "dec/");
        Result bz = RunBzip2(data, reps);
        Print("bzip2 -9", bz, bz);
        for (char l : levels) {
            if (l < '1' || l > '3') continue;
            int level = l - '0';
            Result r = RunPPM(data, level, reps);
            char name[32];
            std::snprintf(name, sizeof name, "ppm L%d o%d", level, mox::PPM_MO[level]);
            Print(name, r, bz);
            failures += !r.ok;
        }
        failures += !bz.ok;
    }
    return failures == 0 ? 0 : 1;
}
