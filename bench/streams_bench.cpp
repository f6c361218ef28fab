// The stream container beside the raw engines in the same run: opening cost, block loads,
// sequential and random reads, in-place overwrites, block-sized writes and the move of later
// blocks when block 0 grows, with the peak resident memory of that move. Reads the corpus
// from $MOX_CORPUS (default /work/corpus) when present, else generated text; the container
// size is $MOX_STREAM_BENCH_MIB MiB (default 256). Prints ratios; asserts nothing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "containers/records.h"
#include "mox/engines.h"
#include "mox/streams.h"

using namespace mox;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

fs::path CorpusDir() {
    const char* env = std::getenv("MOX_CORPUS");
    return env ? env : "/work/corpus";
}

// Real text and source when the corpus is there, else generated text.
std::vector<uint8_t> Sample(size_t size) {
    std::vector<uint8_t> out;
    for (const char* name : {"text-gcide.txt", "source-include.tar", "mixed-256m.bin"}) {
        std::ifstream in(CorpusDir() / name, std::ios::binary);
        std::vector<char> part(size);
        in.read(part.data(), std::streamsize(part.size()));
        out.insert(out.end(), part.begin(), part.begin() + in.gcount());
        if (out.size() >= size) break;
    }
    if (out.size() < size) {
        std::fprintf(stderr, "corpus not found under %s: using generated text\n", CorpusDir().c_str());
        out.clear();
        uint32_t x = 1;
        static const char* const words[] = {"alpha ", "beta ", "gamma\n", "delta, ", "epsilon. ", "zeta ",
                                            "stream ", "block ", "42 ", "{ int i; }\n"};
        while (out.size() < size) {
            x = x * 1664525u + 1013904223u;
            for (const char* p = words[(x >> 24) % 10]; *p; ++p) out.push_back(uint8_t(*p));
        }
    }
    out.resize(size);
    return out;
}

// Counts what reaches the data stream: reads of more than a record (block loads) and the
// bytes written.
class TCountingStream : public TFileStream {
public:
    using TFileStream::TFileStream;
    int64_t BlockReads = 0;
    int64_t BytesWritten = 0;
    int32_t Read(void* buffer, int32_t count) override {
        if (count > MOXBlockRecordSize) ++BlockReads;
        return TFileStream::Read(buffer, count);
    }
    int32_t Write(const void* buffer, int32_t count) override {
        BytesWritten += count;
        return TFileStream::Write(buffer, count);
    }
};

// A field of /proc/self/status in KiB.
int64_t StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
    return -1;
}

// Exposes the block primitive for timing.
class TBenchStream : public TMOXStream {
public:
    using TMOXStream::TMOXStream;
    using TMOXStream::LoadBlock;
    int32_t Blocks() const { return headers->ItemCount; }
};

struct Engine {
    const char* name;
    TMOXCompressionLevel level;
};

void RawCompress(TMOXCompressionLevel level, const uint8_t* in, int32_t n, void*& out, int32_t& size) {
    switch (level) {
        case zlibNormal: ZLIBCompressBuf(in, n, out, size, 5); break;
        case bzipNormal: BZCompressBuf(in, n, out, size, 6); break;
        default: PPMCompressBuf(in, n, out, size, 2); break;
    }
}

void RawDecompress(TMOXCompressionLevel level, const void* in, int32_t n, int32_t trueSize, void*& out,
                   int32_t& size) {
    switch (level) {
        case zlibNormal: ZLIBDecompressBuf(in, n, trueSize, out, size); break;
        case bzipNormal: BZDecompressBuf(in, n, trueSize, out, size); break;
        default:
            size = trueSize;
            PPMDecompressBuf(in, n, out, size);
            break;
    }
}

// Time of f, repeated until at least min seconds have passed, per call.
template <class F>
double PerCall(F f, double min = 0.5) {
    int n = 0;
    const auto start = Clock::now();
    do {
        f();
        ++n;
    } while (Seconds(start) < min);
    return Seconds(start) / n;
}

// Opening 1,024 blocks on a file, against decoding one block, and block loads against the
// raw engine over the same stored bytes.
void OpenAndLoad(const fs::path& dir) {
    const int32_t bs = 1 << 20;
    const std::vector<uint8_t> block = Sample(size_t(bs));
    std::printf("\nOpening and block loads (blocks of 1 MiB)\n");
    for (const Engine e : {Engine{"zlibNormal", zlibNormal}, {"bzipNormal", bzipNormal}, {"ppmNormal", ppmNormal}}) {
        const fs::path file = dir / "open.mox";
        void* packed = nullptr;
        int32_t packedSize = 0;
        RawCompress(e.level, block.data(), bs, packed, packedSize);
        {
            // 1,024 copies of one packed block make a sound container without packing 1 GiB.
            TFileStream f(Utf8ToUnicode(file.string()), fmCreate);
            TMOXStreamHeader h = NewStreamHeader(e.level, bs, 0);
            h.NumBlocks = 1024;
            uint8_t bytes[MOXStreamHeaderSize];
            StoreStreamHeader(h, bytes);
            f.WriteBuffer(bytes, MOXStreamHeaderSize);
            int64_t pos = MOXStreamHeaderSize;
            for (int i = 0; i < 1024; ++i) {
                TMOXHeader r{uint32_t(packedSize), uint32_t(bs), CRC32(0, block.data(), uint32_t(bs)),
                             uint32_t(pos + 16 + packedSize)};
                uint8_t rec[16];
                StoreBlockRecord(r, rec);
                f.WriteBuffer(rec, 16);
                f.WriteBuffer(packed, packedSize);
                pos += 16 + packedSize;
            }
        }
        TFileStream f(Utf8ToUnicode(file.string()), fmOpenRead | fmShareDenyWrite);
        const double open = PerCall([&] { TBenchStream s(&f, false, u"", zlibFastest, 0); });
        const double raw = PerCall([&] {
            void* out = nullptr;
            int32_t n = 0;
            RawDecompress(e.level, packed, packedSize, bs, out, n);
            FreeMem(out);
        });
        TBenchStream s(&f, false, u"", zlibFastest, 0);
        int k = 0;
        const double load = PerCall([&] { s.LoadBlock(k ^= 1); });  // alternate: the cache never serves
        std::printf("%-11s open 1,024 blocks %8.3f ms = %.4f block decodes (target < 0.1); "
                    "LoadBlock/raw speed %.3f (target >= 0.95)\n",
                    e.name, open * 1e3, open / raw, raw / load);
        FreeMem(packed);
        fs::remove(file);
    }
}

void BigContainer(const fs::path& dir, int64_t mib) {
    const int32_t bs = 1 << 20;
    const std::vector<uint8_t> corpus = Sample(size_t(16) << 20);
    std::printf("\nA %lld MiB container (blocks of 1 MiB)\n", (long long)mib);
    for (const Engine e : {Engine{"zlibNormal", zlibNormal}, {"ppmNormal", ppmNormal}}) {
        const fs::path file = dir / "big.mox";
        const auto blockAt = [&](int64_t i) { return corpus.data() + (i % 16) * bs; };
        double writeTime = 0, rawCompress = 0, rawDecompress = 0;
        {
            TCountingStream f(Utf8ToUnicode(file.string()), fmCreate);
            TMOXStream s(&f, true, u"", e.level, 0);
            auto start = Clock::now();
            for (int64_t i = 0; i < mib; ++i) s.WriteBuffer(blockAt(i), bs);
            writeTime = Seconds(start);
        }
        // The raw engine over the same blocks (16 distinct ones, as often as the container has).
        std::vector<std::pair<void*, int32_t>> packed(16);
        {
            auto start = Clock::now();
            for (int64_t i = 0; i < mib; ++i) {
                void* out = nullptr;
                int32_t n = 0;
                RawCompress(e.level, blockAt(i), bs, out, n);
                if (i < 16) packed[size_t(i)] = {out, n};
                else FreeMem(out);
            }
            rawCompress = Seconds(start);
            start = Clock::now();
            for (int64_t i = 0; i < mib; ++i) {
                void* out = nullptr;
                int32_t n = 0;
                RawDecompress(e.level, packed[size_t(i % 16)].first, packed[size_t(i % 16)].second, bs, out, n);
                FreeMem(out);
            }
            rawDecompress = Seconds(start);
        }
        double sequential = 0, perRandom = 0;
        int64_t again = 0, overwrite = 0;
        {
        TCountingStream f(Utf8ToUnicode(file.string()), fmOpenReadWrite);
        TMOXStream s(&f, false, u"", zlibFastest, 0);
        std::vector<uint8_t> piece(64 << 10);
        auto start = Clock::now();
        s.SetPosition(0);
        while (s.Read(piece.data(), int32_t(piece.size())) > 0) {
        }
        sequential = Seconds(start);

        std::mt19937_64 rng(5);
        const int reads = 200;
        f.BlockReads = 0;
        for (int i = 0; i < reads; ++i) {
            s.SetPosition(int64_t(rng() % uint64_t(mib * bs - 4096)));
            s.ReadBuffer(piece.data(), 4096);
        }
        perRandom = double(f.BlockReads) / reads;
        f.BlockReads = 0;
        s.SetPosition(5 * int64_t(bs) + 100);
        s.ReadBuffer(piece.data(), 4096);
        const int64_t first = f.BlockReads;
        s.SetPosition(5 * int64_t(bs) + 70000);
        s.ReadBuffer(piece.data(), 4096);
        again = f.BlockReads - first;

        // A 4 KiB overwrite in place with the bytes already there: one re-pack.
        s.SetPosition(7 * int64_t(bs) + 4096);
        s.ReadBuffer(piece.data(), 4096);
        const int64_t before = f.BytesWritten;
        s.SetPosition(7 * int64_t(bs) + 4096);
        s.WriteBuffer(piece.data(), 4096);
        overwrite = f.BytesWritten - before;
        }
        std::printf("%-11s block-sized writes/raw compression %.3f (target >= 0.9); "
                    "64 KiB sequential reads/raw decompression %.3f (target >= 0.9)\n",
                    e.name, rawCompress / writeTime, rawDecompress / sequential);
        std::printf("%-11s random 4 KiB read: %.3f block loads (target <= 1.1); read inside the block just "
                    "read: %lld loads (target 0); 4 KiB overwrite wrote %lld bytes (header %d + record 16 + block)\n",
                    e.name, perRandom, (long long)again, (long long)overwrite, MOXStreamHeaderSize);

        // Growth of block 0: noise packs larger, so every later block moves. Measured in a
        // child, with the packing of block 0 itself taken off, and with the child's resident
        // memory above what it held before.
        const double repack = rawCompress * double(mib - 1) / double(mib);
        int pipefd[2];
        if (pipe(pipefd) != 0) return;
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipefd[0]);
            std::vector<uint8_t> noise(static_cast<size_t>(bs));
            std::mt19937 r(9);
            for (auto& b : noise) b = uint8_t(r());
            double result[3] = {0, 0, 0};
            TFileStream g(Utf8ToUnicode(file.string()), fmOpenReadWrite);
            TMOXStream t(&g, false, u"", zlibFastest, 0);
            // 4 KiB of noise make a text block pack larger. Written into the last block it
            // moves nothing: once to warm up, once more (now in place) to time a re-pack of
            // one block. Written into block 0 it costs the same re-pack plus the move.
            const int32_t patch = 4096;
            t.SetPosition(t.GetSize() - bs + 100);
            t.WriteBuffer(noise.data(), patch);
            auto t0 = Clock::now();
            t.SetPosition(t.GetSize() - bs + 100);
            t.WriteBuffer(noise.data(), patch);
            const double alone = Seconds(t0);
            {
                std::ofstream reset("/proc/self/clear_refs");
                reset << "5";
            }
            result[1] = double(StatusKiB("VmRSS:"));
            t0 = Clock::now();
            t.SetPosition(100);
            t.WriteBuffer(noise.data(), patch);
            result[0] = Seconds(t0) - alone;
            result[2] = double(StatusKiB("VmHWM:"));
            if (write(pipefd[1], result, sizeof result) != sizeof result) _exit(1);
            _exit(0);
        }
        close(pipefd[1]);
        double result[3] = {-1, 0, 0};
        if (read(pipefd[0], result, sizeof result) != sizeof result) result[0] = -1;
        close(pipefd[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        std::printf("%-11s block 0 grows: later blocks moved %.1fx faster than re-packing them (target >= 10); "
                    "peak resident memory during the move %.1f MiB above the %.1f MiB held before\n",
                    e.name, repack / result[0], (result[2] - result[1]) / 1024, result[1] / 1024);
        for (auto& p : packed) FreeMem(p.first);
        fs::remove(file);
    }
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("mox-stream-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const char* env = std::getenv("MOX_STREAM_BENCH_MIB");
    const int64_t mib = env ? std::max<int64_t>(16, std::atoll(env)) : 256;
    OpenAndLoad(dir);
    BigContainer(dir, mib);
    fs::remove_all(dir);
}
