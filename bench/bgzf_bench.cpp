// The stream container against BGZF (htslib's blocked gzip, the format programs use for
// random access into compressed files), as a user choosing between them would measure.
//
//   bgzf_bench [--reps=N] [--reads=N] [file ...]   (default: text-gcide.txt source-include.tar)
//
// Environment: MOX_CORPUS_DIR (the corpus of bench/make-corpus.sh), TMPDIR (where the files
// are written, twice the content per file).
//
// Both sides hold the same content in blocks of the same payload, BGZF's 65,280 bytes (the
// container's block size for zlibNormal is set to it before the container is created). The
// container deflates at level 5 through zlib; BGZF (through whatever htslib was built with)
// twice, at level 5 and at its default level. Per file, in N interleaved repetitions
// (default 5), each side:
//   write   the whole content in block-size pieces into a new file, closed (BGZF also builds
//           the index its random reads need);
//   seq     the file read from start to end in 64 KiB pieces;
//   random  --reads (default 2,000) reads of 4 KiB at the same pseudo-random offsets;
// and the container once more with 1 MiB blocks (the default for zlibNormal) for random reads.
// Times are the thread's CPU time (system time included, so the file reads count), files in
// the page cache after the first pass; each figure is the median over the repetitions and the
// ratio is container speed / BGZF speed (above 1: the container is faster). The allocator
// keeps its own defaults, as in a program that links either library.
#include <htslib/bgzf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "corpus.h"
#include "mox/containers.h"
#include "mox/streams.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int32_t kPayload = 65280;  // BGZF_BLOCK_SIZE
constexpr int32_t kSeqPiece = 64 * 1024;
constexpr int32_t kRandPiece = 4096;

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double Timed(const std::function<void()>& f) {
    const double t0 = CpuSeconds();
    f();
    return CpuSeconds() - t0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bgzf_bench: %s\n", what.c_str());
    std::exit(1);
}

mox::UnicodeString U(const std::string& s) { return mox::UnicodeString(s.begin(), s.end()); }

// The container side. Its block size is the zlibNormal group's, set before each container
// is created.
struct TMox {
    std::string path;
    int32_t blockSize;

    void Write(const Bytes& data) const {
        mox::BlockSizeForNormal = blockSize;
        mox::TMOXFileStream s(U(path), mox::fmCreate, u"", mox::zlibNormal, 0);
        for (size_t at = 0; at < data.size(); at += size_t(blockSize)) {
            const auto n = int32_t(std::min<size_t>(size_t(blockSize), data.size() - at));
            s.WriteBuffer(data.data() + at, n);
        }
    }
    uint64_t ReadAll(Bytes& piece) const {
        mox::TMOXFileStream s(U(path), mox::fmOpenRead | mox::fmShareDenyWrite, u"", mox::zlibNormal, 0);
        uint64_t total = 0;
        for (int32_t n; (n = s.Read(piece.data(), kSeqPiece)) > 0;) total += uint64_t(n);
        return total;
    }
    void ReadAt(const std::vector<int64_t>& offsets, Bytes& piece, const Bytes& data) const {
        mox::TMOXFileStream s(U(path), mox::fmOpenRead | mox::fmShareDenyWrite, u"", mox::zlibNormal, 0);
        for (int64_t off : offsets) {
            s.Seek(off, mox::soBeginning);
            s.ReadBuffer(piece.data(), kRandPiece);
        }
        if (std::memcmp(piece.data(), data.data() + offsets.back(), kRandPiece) != 0) Fail("container read back wrong data");
    }
};

struct TBgzf {
    std::string path;
    const char* mode;  // "w5", or "w" for htslib's default level

    void Write(const Bytes& data) const {
        BGZF* f = bgzf_open(path.c_str(), mode);
        if (f == nullptr || bgzf_index_build_init(f) != 0) Fail("bgzf_open " + path);
        for (size_t at = 0; at < data.size(); at += kPayload) {
            const size_t n = std::min<size_t>(kPayload, data.size() - at);
            if (bgzf_write(f, data.data() + at, n) != ssize_t(n)) Fail("bgzf_write");
        }
        if (bgzf_flush(f) != 0 || bgzf_index_dump(f, path.c_str(), ".gzi") != 0 || bgzf_close(f) != 0)
            Fail("bgzf_close");
    }
    uint64_t ReadAll(Bytes& piece) const {
        BGZF* f = bgzf_open(path.c_str(), "r");
        if (f == nullptr) Fail("bgzf_open " + path);
        uint64_t total = 0;
        for (ssize_t n; (n = bgzf_read(f, piece.data(), kSeqPiece)) > 0;) total += uint64_t(n);
        bgzf_close(f);
        return total;
    }
    void ReadAt(const std::vector<int64_t>& offsets, Bytes& piece, const Bytes& data) const {
        BGZF* f = bgzf_open(path.c_str(), "r");
        if (f == nullptr || bgzf_index_load(f, path.c_str(), ".gzi") != 0) Fail("bgzf index " + path);
        for (int64_t off : offsets)
            if (bgzf_useek(f, off, SEEK_SET) != 0 || bgzf_read(f, piece.data(), kRandPiece) != kRandPiece)
                Fail("bgzf random read");
        bgzf_close(f);
        if (std::memcmp(piece.data(), data.data() + offsets.back(), kRandPiece) != 0) Fail("BGZF read back wrong data");
    }
};

struct TFigures {
    std::vector<double> write, seq, random;
    uint64_t stored = 0;
};

template <class Side>
void Round(const Side& side, const Bytes& data, const std::vector<int64_t>& offsets, TFigures& fig, bool all) {
    Bytes piece(kSeqPiece);
    if (all) {
        fig.write.push_back(Timed([&] { side.Write(data); }));
        fig.stored = std::filesystem::file_size(side.path);
        uint64_t got = 0;
        fig.seq.push_back(Timed([&] { got = side.ReadAll(piece); }));
        if (got != data.size()) Fail("sequential read came short: " + side.path);
    }
    fig.random.push_back(Timed([&] { side.ReadAt(offsets, piece, data); }) / double(offsets.size()));
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 5;
    size_t reads = 2000;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--reps=", 0) == 0) reps = std::max(1, std::atoi(a.c_str() + 7));
        else if (a.rfind("--reads=", 0) == 0) reads = size_t(std::max(1, std::atoi(a.c_str() + 8)));
        else files.push_back(a);
    }
    if (files.empty()) files = {"text-gcide.txt", "source-include.tar"};
    const auto tmp = std::filesystem::temp_directory_path();

    std::printf("%-20s %-13s %12s %12s %8s\n", "file", "case", "container", "BGZF", "ratio");
    for (const std::string& name : files) {
        std::ifstream in(moxcorpus::Path(name), std::ios::binary);
        if (!in) Fail(moxcorpus::Missing(name));
        const Bytes data((std::istreambuf_iterator<char>(in)), {});
        if (data.size() < size_t(kRandPiece) || data.size() > INT32_MAX / 2) Fail(name + ": unsuitable size");

        std::mt19937_64 rng(20261214);
        std::vector<int64_t> offsets(reads);
        for (auto& o : offsets) o = int64_t(rng() % (data.size() - kRandPiece + 1));

        const std::string base = (tmp / ("mox-bgzf-bench-" + std::to_string(getpid()) + "-")).string();
        const TMox mox64{base + "64k.mox", kPayload};
        const TMox mox1m{base + "1m.mox", 1 << 20};
        const TBgzf bgzf{base + "bgzf.gz", "w5"};
        const TBgzf bgzfDefault{base + "bgzf-default.gz", "w"};
        TFigures m, b, bd, m1;
        // A first pass writes the files and warms the page cache; it is not counted.
        for (int r = -1; r < reps; ++r) {
            TFigures sm, sb, sbd, sm1;
            Round(mox64, data, offsets, r < 0 ? sm : m, true);
            Round(bgzf, data, offsets, r < 0 ? sb : b, true);
            Round(bgzfDefault, data, offsets, r < 0 ? sbd : bd, true);
            if (r < 0) {
                mox1m.Write(data);
                m1.stored = std::filesystem::file_size(mox1m.path);
                m.stored = sm.stored;
                b.stored = sb.stored;
                bd.stored = sbd.stored;
            }
            Round(mox1m, data, offsets, r < 0 ? sm1 : m1, false);
        }

        const double mib = double(data.size()) / (1 << 20);
        auto row = [&](const char* what, double mine, double peer, const char* unit, double scale, bool speed) {
            std::printf("%-20s %-13s %9.1f %-2s %9.1f %-2s %8.2f\n", name.c_str(), what, speed ? scale / mine : mine * scale,
                        unit, speed ? scale / peer : peer * scale, unit, peer / mine);
        };
        row("write MB/s", Median(m.write), Median(b.write), "", mib * 1.048576, true);
        row("seq MB/s", Median(m.seq), Median(b.seq), "", mib * 1.048576, true);
        row("random us", Median(m.random), Median(b.random), "", 1e6, false);
        row("write, dflt", Median(m.write), Median(bd.write), "", mib * 1.048576, true);
        row("seq, dflt", Median(m.seq), Median(bd.seq), "", mib * 1.048576, true);
        row("random, dflt", Median(m.random), Median(bd.random), "", 1e6, false);
        std::printf("%-20s %-13s %9.1f %-2s %9s %-2s %8.2f\n", name.c_str(), "random 1MiB", Median(m1.random) * 1e6, "us",
                    "", "", Median(b.random) / Median(m1.random));
        std::printf("%-20s %-13s %12llu %12llu %8.3f\n", name.c_str(), "stored bytes", (unsigned long long)m.stored,
                    (unsigned long long)b.stored, double(m.stored) / double(b.stored));
        std::printf("%-20s %-13s %12llu %12llu %8.3f\n", name.c_str(), "stored, dflt", (unsigned long long)m.stored,
                    (unsigned long long)bd.stored, double(m.stored) / double(bd.stored));
        std::printf("%-20s %-13s %12llu %12s %8.3f\n", name.c_str(), "stored 1MiB", (unsigned long long)m1.stored, "",
                    double(m1.stored) / double(b.stored));
        for (const auto& p : {mox64.path, mox1m.path, bgzf.path, bgzf.path + ".gzi", bgzfDefault.path,
                              bgzfDefault.path + ".gzi"})
            std::filesystem::remove(p);
    }
    std::printf("ratio: container speed / BGZF speed (stored bytes: container / BGZF), BGZF at level 5 and, in the\n"
                "rows marked dflt, at htslib's default level; medians of %d rounds\n", reps);
}
