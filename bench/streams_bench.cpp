// The stream container beside the raw engine over the same blocks, in one run.
//
//   streams_bench [--only=open,load,io,edits,whole,relevel]
//
// Environment:
//   MOX_CORPUS_DIR   the corpus that bench/make-corpus.sh builds (default bench/corpus); the
//                    content is the first MOX_BENCH_MIB MiB of its mixed-256m.bin (without it
//                    a generated mix stands in, and the figures say nothing about real data)
//   MOX_BENCH_MIB    content size of the big cases in MiB (default 256; 32 for a quick run)
//   TMPDIR           where the containers are written (about 1.5 GiB at the default)
//   MOX_BENCH_MALLOC_DEFAULT=1  keeps the allocator's own thresholds (see below)
//
// Every figure is a ratio against the raw engine (the adapters of engines.h) over the same
// blocks, timed in the same run with the thread's CPU time (system time included, so file
// reads and writes count against the container), or a count taken through a stream that
// watches the data stream. The raw engine runs interleaved with the container block by
// block (for the whole-stream functions, from inside their source or destination stream),
// and right before and after the level change, so that both see the same machine. Page
// faults per block are printed beside the times: fresh memory for every block shows there
// first. By default the allocator keeps what is freed (mallopt: fixed mmap and trim
// thresholds), so that neither side pays page faults that depend on the allocator's history
// rather than on its own work; glibc's sliding thresholds otherwise make one side or the
// other fault on every block by turns. Steps whose memory is reported run in a child process of their own, which reads
// its peak resident set (VmHWM) around the step.
//
//   open     opening a container of 1,024 blocks on a file stream, against decoding one block
//   load     reading one whole block (zlibNormal, bzipNormal, ppmNormal) against decoding it
//   io       on the big content at zlibNormal, bzipNormal and ppmNormal: writing in
//            block-size pieces, reading in 64 KiB pieces, random 4 KiB reads, a read inside
//            the block just read, a 4 KiB overwrite in place (with the copy of what it
//            overwrites behind the container; not at bzipNormal), block 0 made to grow (child
//            process)
//   edits    at 65,280-byte and 1 MiB blocks: a 4 KiB overwrite in the middle that makes its
//            block grow (every later block moves), against writing the whole file anew; 4 KiB
//            appends into a half-full last block, against re-packing that block
//   whole    MOXCompressStream and MOXDecompressStream over the big content (three levels)
//   relevel  a TMOXFileStream of the big content changed from zlibNormal to bzipNormal
//            (child process), against one decompression plus one compression
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "corpus.h"
#include "mox/engines.h"
#include "mox/streams.h"

using namespace mox;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int32_t kMiB = 1 << 20;

// ---------------------------------------------------------------------------------------
// Clocks and figures

double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double WallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Minor page faults of this thread: first touches of fresh memory.
long PageFaults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

double Sum(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

struct Figure {
    std::string what;
    double value;
    std::string target;  // e.g. ">= 0.95"
    bool met;
};
std::vector<Figure> gFigures;

std::string Target(const char* op, double target) {
    char text[32];
    std::snprintf(text, sizeof text, "%s %g", op, target);
    return text;
}

void AtLeast(const std::string& what, double value, double target) {
    gFigures.push_back({what, value, Target(">=", target), value >= target});
    std::printf("  %-62s %10.3f  (target >= %g)\n", what.c_str(), value, target);
    std::fflush(stdout);
}

void AtMost(const std::string& what, double value, double target) {
    gFigures.push_back({what, value, Target("<=", target), value <= target});
    std::printf("  %-62s %10.3f  (target <= %g)\n", what.c_str(), value, target);
    std::fflush(stdout);
}

void Info(const std::string& what, double value, const char* unit) {
    std::printf("  %-62s %10.3f  %s\n", what.c_str(), value, unit);
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// Levels and the raw engine

struct Level {
    const char* name;
    TMOXCompressionLevel level;
};
const Level kZlib{"zlibNormal", zlibNormal};
const Level kBzip{"bzipNormal", bzipNormal};
const Level kPpm{"ppmNormal", ppmNormal};

// The engine calls the level table makes for these levels, as a program would make them.
void RawCompressCall(TMOXCompressionLevel level, const uint8_t* in, int32_t size, void*& out, int32_t& n) {
    switch (level) {
        case zlibNormal: ZLIBCompressBuf(in, size, out, n, 5); break;
        case bzipNormal: BZCompressBuf(in, size, out, n, 6); break;
        default: PPMCompressBuf(in, size, out, n, 2); break;
    }
}

void RawDecompressCall(TMOXCompressionLevel level, const Bytes& packed, int32_t trueSize, void*& out, int32_t& n) {
    const auto size = int32_t(packed.size());
    switch (level) {
        case zlibNormal: ZLIBDecompressBuf(packed.data(), size, trueSize, out, n); break;
        case bzipNormal: BZDecompressBuf(packed.data(), size, trueSize, out, n); break;
        default:
            n = trueSize;
            PPMDecompressBuf(packed.data(), size, out, n);
            break;
    }
    if (n != trueSize) {
        std::fprintf(stderr, "raw engine failed to decode a stored block\n");
        std::exit(2);
    }
}

// Thread seconds of compressing, resp. decompressing, one block with the raw engine.
double TimeRawCompress(TMOXCompressionLevel level, const uint8_t* in, int32_t size) {
    const double t0 = ThreadSeconds();
    void* out = nullptr;
    int32_t n = 0;
    RawCompressCall(level, in, size, out, n);
    FreeMem(out);
    return ThreadSeconds() - t0;
}

double TimeRawDecompress(TMOXCompressionLevel level, const Bytes& packed, int32_t trueSize) {
    const double t0 = ThreadSeconds();
    void* out = nullptr;
    int32_t n = 0;
    RawDecompressCall(level, packed, trueSize, out, n);
    FreeMem(out);
    return ThreadSeconds() - t0;
}

// ---------------------------------------------------------------------------------------
// Corpus

int64_t BigBytes() {
    const char* env = std::getenv("MOX_BENCH_MIB");
    const int64_t mib = env ? std::max<int64_t>(4, std::atoll(env)) : 256;
    return std::min<int64_t>(mib, 1024) * kMiB;
}

fs::path WorkDir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("mox-streams-bench-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Text, source-like lines and random bytes in 1 MiB runs, for a machine without the corpus.
Bytes GeneratedMix(int64_t bytes) {
    Bytes out;
    out.reserve(size_t(bytes));
    std::mt19937_64 rng(12345);
    static const char* const words[] = {"the ",     "stream ", "block ",   "of ",  "compressed ", "data\n",
                                        "int32_t ", "return ", "{\n    ", "}\n", "<p>",         "</p>\n"};
    for (int64_t run = 0; int64_t(out.size()) < bytes; ++run) {
        const size_t end = std::min<size_t>(size_t(bytes), out.size() + kMiB);
        if (run % 10 == 9) {
            while (out.size() < end) out.push_back(uint8_t(rng()));
        } else {
            while (out.size() < end)
                for (const char* p = words[rng() % 12]; *p && out.size() < end; ++p) out.push_back(uint8_t(*p));
        }
    }
    return out;
}

// The first `bytes` of the corpus's mixed file.
const Bytes& Content() {
    static const Bytes content = [] {
        const int64_t bytes = BigBytes();
        const std::string file = moxcorpus::Path("mixed-256m.bin");
        Bytes out(static_cast<size_t>(bytes));
        std::ifstream in(file, std::ios::binary);
        in.read(reinterpret_cast<char*>(out.data()), std::streamsize(bytes));
        if (in.gcount() == std::streamsize(bytes)) return out;
        std::printf("!! %s; it must hold at least %" PRId64 " MiB\n"
                    "!! Using a generated mix instead; these figures do not describe real data.\n",
                    moxcorpus::Missing("mixed-256m.bin").c_str(), bytes / kMiB);
        return GeneratedMix(bytes);
    }();
    return content;
}

// ---------------------------------------------------------------------------------------
// Reading a stored container with the bench's own eyes: the chain of block records.

struct StoredBlock {
    int64_t pos;  // offset of the record
    uint32_t packedSize;
    uint32_t trueSize;
};

struct StoredChain {
    int32_t blockSize = 0;
    std::vector<StoredBlock> blocks;
};

uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

StoredChain ReadChain(const fs::path& file) {
    StoredChain chain;
    std::ifstream in(file, std::ios::binary);
    uint8_t head[128];
    in.read(reinterpret_cast<char*>(head), 128);
    if (in.gcount() != 128 || std::memcmp(head, "QTZB", 4) != 0) {
        std::fprintf(stderr, "%s holds no stream container\n", file.c_str());
        std::exit(2);
    }
    chain.blockSize = int32_t(LE32(head + 4));
    const int32_t count = int32_t(LE32(head + 12));
    int64_t pos = 128 + int32_t(LE32(head + 23));
    for (int32_t i = 0; i < count; ++i) {
        uint8_t rec[16];
        in.seekg(pos);
        in.read(reinterpret_cast<char*>(rec), 16);
        chain.blocks.push_back({pos, LE32(rec), LE32(rec + 4)});
        pos = LE32(rec + 12);
    }
    return chain;
}

Bytes ReadStored(const fs::path& file, const StoredBlock& b) {
    Bytes out(b.packedSize);
    std::ifstream in(file, std::ios::binary);
    in.seekg(b.pos + 16);
    in.read(reinterpret_cast<char*>(out.data()), std::streamsize(out.size()));
    return out;
}

// ---------------------------------------------------------------------------------------
// A data stream that watches: every read and write, with its offset.

class TWatchingStream : public TStream {
public:
    struct Transfer {
        int64_t pos;
        int64_t count;
    };
    explicit TWatchingStream(TStream& inner) : FInner(inner), FPos(inner.GetPosition()) {}

    int32_t Read(void* buffer, int32_t count) override {
        const int32_t n = FInner.Read(buffer, count);
        if (n > 0) Reads.push_back({FPos, n});
        FPos += n;
        return n;
    }
    int32_t Write(const void* buffer, int32_t count) override {
        const int32_t n = FInner.Write(buffer, count);
        if (n > 0) Writes.push_back({FPos, n});
        FPos += n;
        return n;
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FPos = FInner.Seek(offset, origin); }
    int64_t GetSize() override { return FInner.GetSize(); }
    void SetSize(int64_t newSize) override {
        FInner.SetSize(newSize);
        FPos = FInner.GetPosition();
    }
    void Forget() {
        Reads.clear();
        Writes.clear();
    }

    std::vector<Transfer> Reads, Writes;

private:
    TStream& FInner;
    int64_t FPos;
};

int64_t Overlap(int64_t a0, int64_t a1, int64_t b0, int64_t b1) { return std::max<int64_t>(0, std::min(a1, b1) - std::max(a0, b0)); }

// Stored blocks fetched: each read counts the share of a block's stored bytes it covers.
double BlocksFetched(const std::vector<TWatchingStream::Transfer>& reads, const StoredChain& chain) {
    double blocks = 0;
    for (const auto& r : reads)
        for (const auto& b : chain.blocks)
            if (b.packedSize > 0)
                blocks += double(Overlap(r.pos, r.pos + r.count, b.pos + 16, b.pos + 16 + b.packedSize)) / b.packedSize;
    return blocks;
}

// A stream that hands every transfer on and then runs the raw engine over the bytes moved
// (the same block), keeping the thread time of that apart: a whole-stream function and the
// raw engine interleaved block by block, so that both see the same machine.
class TPairingStream : public TStream {
public:
    using TPair = std::function<void(const uint8_t* data, int32_t n)>;
    TPairingStream(TStream& inner, TPair pair) : FInner(inner), FPair(std::move(pair)) {}

    int32_t Read(void* buffer, int32_t count) override { return Paired(FInner.Read(buffer, count), buffer); }
    int32_t Write(const void* buffer, int32_t count) override { return Paired(FInner.Write(buffer, count), buffer); }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FInner.Seek(offset, origin); }
    int64_t GetSize() override { return FInner.GetSize(); }
    void SetSize(int64_t newSize) override { FInner.SetSize(newSize); }

    double Excluded = 0;      // thread seconds spent in the pair function
    long ExcludedFaults = 0;  // page faults taken there

private:
    int32_t Paired(int32_t n, const void* data) {
        if (n > 0) {
            const long f0 = PageFaults();
            const double t0 = ThreadSeconds();
            FPair(static_cast<const uint8_t*>(data), n);
            Excluded += ThreadSeconds() - t0;
            ExcludedFaults += PageFaults() - f0;
        }
        return n;
    }
    TStream& FInner;
    TPair FPair;
};

// A stream that takes every byte and keeps none.
class TNullStream : public TStream {
public:
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t count) override {
        FPos += count;
        FSize = std::max(FSize, FPos);
        return count;
    }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        FPos = origin == soBeginning ? offset : origin == soCurrent ? FPos + offset : FSize + offset;
        return FPos;
    }
    int64_t GetSize() override { return FSize; }
    void SetSize(int64_t newSize) override { FSize = newSize; }

private:
    int64_t FPos = 0, FSize = 0;
};

UnicodeString U(const fs::path& p) { return Utf8ToUnicode(p.string()); }

// Writes `blocks` block-size pieces of the content (cycling) into a new container file.
void WriteContainer(const fs::path& file, TMOXCompressionLevel level, const Bytes& content, int64_t blocks,
                    int64_t firstBlock = 0, int64_t stride = 1) {
    TFileStream fileStream(U(file), fmCreate);
    TMOXStream box(&fileStream, true, u"", level, 0);
    const int64_t bs = BlockSizeForNormal;
    const int64_t have = int64_t(content.size()) / bs;
    for (int64_t k = 0; k < blocks; ++k) {
        const int64_t src = ((firstBlock + k * stride) % have) * bs;
        if (box.Write(content.data() + src, int32_t(bs)) != bs) {
            std::fprintf(stderr, "container refused a write\n");
            std::exit(2);
        }
    }
}

}  // namespace

// Allocations through operator new, to see whether opening allocates per record.
std::atomic<int64_t> gAllocations{0};

void* operator new(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// ---------------------------------------------------------------------------------------
// Child processes: a step run alone, with its own peak resident set.

long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t len = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, len, field) == 0) return std::atol(line.c_str() + len + 1);
    return -1;
}

// What a child reports: thread seconds and wall seconds of the step, the raw engine's
// seconds for packing the step's own new data (grow only), resident KiB before the step
// and peak resident KiB of the process.
struct ChildResult {
    double cpu = -1, wall = 0, rawPack = 0;
    long rssBefore = 0, peak = 0;
};

void ReportChild(const ChildResult& r) {
    std::printf("RESULT %.6f %.6f %.6f %ld %ld\n", r.cpu, r.wall, r.rawPack, r.rssBefore, r.peak);
}

// Block 0 of the container in `file` is overwritten with incompressible bytes, so that it
// grows and every later block has to move.
int ChildGrow(const fs::path& file) {
    ChildResult r;
    TFileStream fileStream(U(file), fmOpenReadWrite);
    TMOXStream box(&fileStream, false, u"", zlibNormal, 0);
    const auto level = TMOXCompressionLevel(box.Header().compressionLevel);
    const int32_t bs = box.Header().BlockSize;
    Bytes noise(static_cast<size_t>(bs));
    std::mt19937_64 rng(99);
    for (auto& b : noise) b = uint8_t(rng());
    r.rawPack = TimeRawCompress(level, noise.data(), bs);
    r.rssBefore = StatusKiB("VmRSS:");
    const double t0 = ThreadSeconds(), w0 = WallSeconds();
    box.Seek(0, soBeginning);
    if (box.Write(noise.data(), bs) != bs) return 3;
    r.cpu = ThreadSeconds() - t0;
    r.wall = WallSeconds() - w0;
    r.peak = StatusKiB("VmHWM:");
    ReportChild(r);
    return 0;
}

// The raw engine over the blocks of a zlibNormal container file: decoding each block, then
// compressing its bytes at bzipNormal. Thread seconds.
double RawRelevel(const fs::path& zlibFile) {
    double seconds = 0;
    for (const auto& b : ReadChain(zlibFile).blocks) {
        const Bytes stored = ReadStored(zlibFile, b);
        void* plain = nullptr;
        int32_t n = 0;
        const double t0 = ThreadSeconds();
        RawDecompressCall(zlibNormal, stored, int32_t(b.trueSize), plain, n);
        seconds += ThreadSeconds() - t0 + TimeRawCompress(bzipNormal, static_cast<const uint8_t*>(plain), n);
        FreeMem(plain);
    }
    return seconds;
}

// The file wrapper over `file` changes its level to bzipNormal; the raw engine goes over
// `copy` (the same container) before and after, and the peak resident set is taken anew
// for the step.
int ChildRelevel(const fs::path& file, const fs::path& copy) {
    ChildResult r;
    const double before = RawRelevel(copy);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident set
    {
        TMOXFileStream wrapper(U(file), fmOpenReadWrite | fmShareExclusive, u"", zlibNormal, 0);
        r.rssBefore = StatusKiB("VmRSS:");
        const double t0 = ThreadSeconds(), w0 = WallSeconds();
        wrapper.SetCompressionLevel(bzipNormal);
        r.cpu = ThreadSeconds() - t0;
        r.wall = WallSeconds() - w0;
        r.peak = StatusKiB("VmHWM:");
    }
    r.rawPack = (before + RawRelevel(copy)) / 2;
    ReportChild(r);
    return 0;
}

ChildResult RunChild(const std::string& step, const fs::path& file, const fs::path& copy = {}) {
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string cmd = "'" + exe + "' --child=" + step + " '" + file.string() + "'";
    if (!copy.empty()) cmd += " '" + copy.string() + "'";
    ChildResult r;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p))
            if (std::sscanf(line, "RESULT %lf %lf %lf %ld %ld", &r.cpu, &r.wall, &r.rawPack, &r.rssBefore, &r.peak) != 5)
                std::fputs(line, stdout);
        if (pclose(p) != 0) r.cpu = -1;
    }
    if (r.cpu < 0) std::printf("  !! the %s step failed in its child process\n", step.c_str());
    return r;
}

double gOpenSeconds = 0;  // median open of the 1,024-block container, once measured

// ---------------------------------------------------------------------------------------
// open: a container of 1,024 blocks opened on a file stream, against decoding one block.

void BenchOpen() {
    std::printf("\n[open] a zlibNormal container of 1,024 blocks on a file stream\n");
    const fs::path file = WorkDir() / "open-1024.qtz";
    WriteContainer(file, zlibNormal, Content(), 1024);
    const StoredChain chain = ReadChain(file);

    std::vector<double> decode;
    for (int i = 0; i < 1024; i += 32) {
        const Bytes stored = ReadStored(file, chain.blocks[size_t(i)]);
        for (int rep = 0; rep < 3; ++rep) decode.push_back(TimeRawDecompress(zlibNormal, stored, chain.blocks[size_t(i)].trueSize));
    }

    TFileStream fileStream(U(file), fmOpenRead | fmShareDenyWrite);
    std::vector<double> open;
    for (int rep = 0; rep < 300; ++rep) {
        const double t0 = ThreadSeconds();
        TMOXStream box(&fileStream, false, u"", zlibNormal, 0);
        open.push_back(ThreadSeconds() - t0);
        if (box.GetSize() != int64_t(1024) * BlockSizeForNormal) {
            std::printf("  !! the container opened with the wrong size\n");
            return;
        }
    }
    // The file stream alone, one seek and one 16-byte read per record: what any open that
    // reads record by record pays at least.
    std::vector<double> floor;
    for (int rep = 0; rep < 50; ++rep) {
        uint8_t record[16];
        const double t0 = ThreadSeconds();
        fileStream.Seek(0, soBeginning);
        fileStream.Read(record, 16);
        for (const auto& b : chain.blocks) {
            fileStream.Seek(b.pos, soBeginning);
            fileStream.Read(record, 16);
        }
        floor.push_back(ThreadSeconds() - t0);
    }
    // Once more through a watching stream, counting reads and allocations.
    TWatchingStream watch(fileStream);
    watch.Reads.reserve(4096);
    const int64_t a0 = gAllocations.load();
    { TMOXStream box(&watch, false, u"", zlibNormal, 0); }
    const int64_t allocations = gAllocations.load() - a0;
    Info("one block decoded by the raw engine (median)", Median(decode) * 1e3, "ms");
    Info("opening the container (median)", Median(open) * 1e3, "ms");
    Info("1,025 seeks and reads on the file stream alone (median)", Median(floor) * 1e3, "ms");
    Info("data-stream reads per open", double(watch.Reads.size()), "(header, then one per record)");
    Info("allocations per open (operator new)", double(allocations), "");
    gOpenSeconds = Median(open);
    AtMost("open 1,024 blocks / decode one block, zlibNormal", Median(open) / Median(decode), 0.1);
}

// ---------------------------------------------------------------------------------------
// load: reading one whole block against the raw engine decoding the same block.

void BenchLoad(const Level& level) {
    std::printf("\n[load] one block read whole, %s\n", level.name);
    const Bytes& content = Content();
    const int32_t bs = BlockSizeForNormal;
    const int64_t have = int64_t(content.size()) / bs;
    constexpr int kBlocks = 16;
    const int64_t stride = std::max<int64_t>(1, have / kBlocks);
    const fs::path file = WorkDir() / (std::string("load-") + level.name + ".qtz");
    WriteContainer(file, level.level, content, kBlocks, 0, stride);
    const StoredChain chain = ReadChain(file);
    std::vector<Bytes> stored;
    for (const auto& b : chain.blocks) stored.push_back(ReadStored(file, b));

    TFileStream fileStream(U(file), fmOpenRead | fmShareDenyWrite);
    TMOXStream box(&fileStream, false, u"", level.level, 0);
    Bytes buf(static_cast<size_t>(bs));
    std::vector<double> ratios, boxTimes, rawTimes;
    long faultsBox = 0, faultsRaw = 0;
    const double start = WallSeconds();
    // Consecutive reads go to different blocks: the block kept from the last read never serves.
    for (int round = 0; round < 30 && (round == 0 || WallSeconds() - start < 8.0); ++round)
        for (int k = 0; k < kBlocks; ++k) {
            double tBox = 0, tRaw = 0;
            for (int side = 0; side < 2; ++side) {
                const long f0 = PageFaults();
                if ((side == 0) == ((round + k) % 2 == 0)) {
                    const double t0 = ThreadSeconds();
                    box.Seek(int64_t(k) * bs, soBeginning);
                    const int32_t n = box.Read(buf.data(), bs);
                    tBox = ThreadSeconds() - t0;
                    faultsBox += PageFaults() - f0;
                    if (n != bs || std::memcmp(buf.data(), content.data() + (k * stride % have) * bs, size_t(bs)) != 0) {
                        std::printf("  !! block %d read back wrong\n", k);
                        return;
                    }
                } else {
                    tRaw = TimeRawDecompress(level.level, stored[size_t(k)], bs);
                    faultsRaw += PageFaults() - f0;
                }
            }
            boxTimes.push_back(tBox);
            rawTimes.push_back(tRaw);
            ratios.push_back(tRaw / tBox);
        }
    Info("raw engine decode of one block (median)", Median(rawTimes) * 1e3, "ms");
    Info("container read of one block (median)", Median(boxTimes) * 1e3, "ms");
    Info("throughput ratio over all reads (sum raw / sum container)", Sum(rawTimes) / Sum(boxTimes), "");
    Info("page faults per block: container", double(faultsBox) / double(boxTimes.size()),
         ("(raw engine " + std::to_string(faultsRaw / long(rawTimes.size())) + ")").c_str());
    AtLeast(std::string("block read / raw decode, ") + level.name + " (median of pairs)", Median(ratios), 0.95);
    if (gOpenSeconds > 0 && level.level != zlibNormal)
        AtMost(std::string("open 1,024 blocks / decode one block, ") + level.name, gOpenSeconds / Median(rawTimes), 0.1);
}

// ---------------------------------------------------------------------------------------
// io: the big content in a container file, read and written as a program would.

void BenchIo(const Level& level) {
    const Bytes& content = Content();
    const int32_t bs = BlockSizeForNormal;
    const auto blocks = int32_t(content.size() / size_t(bs));
    std::printf("\n[io] %d MiB in a %s container file, blocks of %d KiB\n", int(content.size() >> 20), level.name, bs >> 10);
    const fs::path file = WorkDir() / (std::string("io-") + level.name + ".qtz");
    std::vector<double> compress(static_cast<size_t>(blocks)), decompress(static_cast<size_t>(blocks));

    // Writing in pieces of the block size, each Write paired with the raw compression of the
    // same block.
    {
        std::vector<double> ratios, boxTimes;
        long faultsBox = 0, faultsRaw = 0;
        TFileStream fileStream(U(file), fmCreate);
        TMOXStream box(&fileStream, true, u"", level.level, 0);
        for (int32_t k = 0; k < blocks; ++k) {
            const uint8_t* block = content.data() + int64_t(k) * bs;
            double tBox = 0;
            for (int side = 0; side < 2; ++side) {
                const long f0 = PageFaults();
                if ((side == 0) == (k % 2 == 0)) {
                    const double t0 = ThreadSeconds();
                    if (box.Write(block, bs) != bs) {
                        std::printf("  !! the container refused a write\n");
                        return;
                    }
                    tBox = ThreadSeconds() - t0;
                    faultsBox += PageFaults() - f0;
                } else {
                    compress[size_t(k)] = TimeRawCompress(level.level, block, bs);
                    faultsRaw += PageFaults() - f0;
                }
            }
            boxTimes.push_back(tBox);
            ratios.push_back(compress[size_t(k)] / tBox);
        }
        Info("write: sum raw / sum container", Sum(compress) / Sum(boxTimes), "");
        Info("write: page faults per block, container", double(faultsBox) / blocks,
             ("(raw engine " + std::to_string(faultsRaw / blocks) + ")").c_str());
        AtLeast(std::string("write in block-size pieces / raw compression, ") + level.name, Median(ratios), 0.9);
    }
    const StoredChain chain = ReadChain(file);

    // Reading in 64 KiB pieces, each block's pieces paired with the raw decoding of it.
    {
        constexpr int32_t kPiece = 64 << 10;
        std::vector<double> ratios, boxTimes;
        long faultsBox = 0, faultsRaw = 0;
        TFileStream fileStream(U(file), fmOpenRead | fmShareDenyWrite);
        TMOXStream box(&fileStream, false, u"", level.level, 0);
        Bytes block(static_cast<size_t>(bs));
        for (int32_t k = 0; k < blocks; ++k) {
            const Bytes stored = ReadStored(file, chain.blocks[size_t(k)]);
            double tBox = 0;
            for (int side = 0; side < 2; ++side) {
                const long f0 = PageFaults();
                if ((side == 0) == (k % 2 == 0)) {
                    const double t0 = ThreadSeconds();
                    for (int32_t off = 0; off < bs; off += kPiece)
                        if (box.Read(block.data() + off, kPiece) != kPiece) break;
                    tBox = ThreadSeconds() - t0;
                    faultsBox += PageFaults() - f0;
                } else {
                    decompress[size_t(k)] = TimeRawDecompress(level.level, stored, bs);
                    faultsRaw += PageFaults() - f0;
                }
            }
            if (std::memcmp(block.data(), content.data() + int64_t(k) * bs, size_t(bs)) != 0) {
                std::printf("  !! block %d read back wrong\n", k);
                return;
            }
            boxTimes.push_back(tBox);
            ratios.push_back(decompress[size_t(k)] / tBox);
        }
        Info("sequential read: sum raw / sum container", Sum(decompress) / Sum(boxTimes), "");
        Info("sequential read: page faults per block, container", double(faultsBox) / blocks,
             ("(raw engine " + std::to_string(faultsRaw / blocks) + ")").c_str());
        AtLeast(std::string("sequential 64 KiB reads / raw decompression, ") + level.name, Median(ratios), 0.9);
    }

    // Random 4 KiB reads, each followed by a 4 KiB read inside the block just read.
    {
        constexpr int32_t kPiece = 4 << 10;
        TFileStream fileStream(U(file), fmOpenRead | fmShareDenyWrite);
        TWatchingStream watch(fileStream);
        TMOXStream box(&watch, false, u"", level.level, 0);
        std::mt19937_64 rng(7);
        Bytes buf(kPiece);
        std::vector<Bytes> stored(chain.blocks.size());
        double fetched = 0, fetchedInside = 0, seconds = 0, secondsInside = 0, rawSeconds = 0;
        int reads = 0;
        const double start = WallSeconds();
        while (reads < 2000 && (reads < 24 || WallSeconds() - start < 15.0)) {
            const int64_t pos = int64_t(rng() % uint64_t(int64_t(content.size()) - kPiece));
            watch.Forget();
            double t0 = ThreadSeconds();
            box.Seek(pos, soBeginning);
            box.Read(buf.data(), kPiece);
            seconds += ThreadSeconds() - t0;
            fetched += BlocksFetched(watch.Reads, chain);
            const int64_t last = (pos + kPiece - 1) / bs;  // the block the read ended in
            // The raw engine decodes that block in turn.
            Bytes& packed = stored[size_t(last)];
            if (packed.empty()) packed = ReadStored(file, chain.blocks[size_t(last)]);
            rawSeconds += TimeRawDecompress(level.level, packed, bs);
            const int64_t inside = last * bs + int64_t(rng() % uint64_t(bs - kPiece));
            watch.Forget();
            t0 = ThreadSeconds();
            box.Seek(inside, soBeginning);
            box.Read(buf.data(), kPiece);
            secondsInside += ThreadSeconds() - t0;
            fetchedInside += BlocksFetched(watch.Reads, chain);
            if (std::memcmp(buf.data(), content.data() + inside, kPiece) != 0) {
                std::printf("  !! a random read came back wrong\n");
                return;
            }
            ++reads;
        }
        Info("random reads made", reads, "");
        AtMost(std::string("random 4 KiB read: stored blocks fetched per read, ") + level.name, fetched / reads, 1.1);
        AtMost(std::string("random 4 KiB read: cost in block decodes (time), ") + level.name, seconds / rawSeconds, 1.1);
        AtMost(std::string("read inside the block just read: blocks fetched, ") + level.name, fetchedInside / reads, 0.0);
        AtMost(std::string("read inside the block just read: cost in decodes (time), ") + level.name,
               secondsInside / rawSeconds, 0.05);
    }

    // 4 KiB overwrites of zeros in blocks spread over the content, each on a freshly opened
    // container (nothing kept in memory) and paired with the raw engine decoding the block's
    // old stored form and compressing its new content. Zeros pack no larger at zlib and PPM
    // levels, so the block stays in place; bzip2 can pack them larger, and a block that grows
    // moves every later one (the edits case times that).
    if (level.level != bzipNormal) {
        constexpr int32_t kPiece = 4 << 10;
        const Bytes zeros(kPiece, 0);
        std::vector<double> ratios;
        double fetched = 0, copyFetched = 0, outside = 0, written = 0, expected = 0, copied = 0;
        long faultsBox = 0, faultsRaw = 0;
        const int tries = std::min(blocks, 8);
        for (int t = 0; t < tries; ++t) {
            const int32_t k = int32_t((int64_t(blocks - 1) * (2 * t + 1)) / (2 * tries));  // never the last
            const StoredChain before = ReadChain(file);
            // The store's copy of what it overwrites goes behind the container.
            const auto end = int64_t(fs::file_size(file));
            const Bytes oldStored = ReadStored(file, before.blocks[size_t(k)]);
            std::vector<TWatchingStream::Transfer> reads, writes;
            double seconds = 0;
            {
                TFileStream fileStream(U(file), fmOpenReadWrite);
                TWatchingStream watch(fileStream);
                TMOXStream box(&watch, false, u"", level.level, 0);
                watch.Forget();
                const long f0 = PageFaults();
                const double t0 = ThreadSeconds();
                box.Seek(int64_t(k) * bs + bs / 2, soBeginning);
                box.Write(zeros.data(), kPiece);
                seconds = ThreadSeconds() - t0;
                faultsBox += PageFaults() - f0;
                reads = watch.Reads;
                writes = watch.Writes;
            }
            Bytes now(content.begin() + int64_t(k) * bs, content.begin() + int64_t(k + 1) * bs);
            std::fill_n(now.begin() + bs / 2, kPiece, uint8_t(0));
            const long f0 = PageFaults();
            const double repack = TimeRawDecompress(level.level, oldStored, bs) + TimeRawCompress(level.level, now.data(), bs);
            faultsRaw += PageFaults() - f0;
            ratios.push_back(seconds / repack);
            const StoredChain after = ReadChain(file);
            const StoredBlock& was = before.blocks[size_t(k)];
            const StoredBlock& is = after.blocks[size_t(k)];
            if (is.pos != was.pos || is.packedSize > was.packedSize)
                std::printf("  !! block %d did not stay in place (%u -> %u stored bytes)\n", k, was.packedSize, is.packedSize);
            for (const auto& w : writes) {
                written += double(w.count);
                const int64_t behind = Overlap(w.pos, w.pos + w.count, end, INT64_MAX);
                copied += double(behind);
                outside += double(w.count - behind - Overlap(w.pos, w.pos + w.count, 0, 128) -
                                  Overlap(w.pos, w.pos + w.count, is.pos, is.pos + 16 + is.packedSize));
            }
            if (int64_t(fs::file_size(file)) != end) std::printf("  !! the data stream changed its length\n");
            expected += 128 + 16 + is.packedSize;
            // The copy reads the block once more, record and all, in pieces of its own: every
            // read of the block's bytes but the decoder's (which starts behind the record) is
            // counted apart.
            std::vector<TWatchingStream::Transfer> decoded, copy;
            for (const auto& r : reads)
                (r.pos != was.pos + 16 && Overlap(r.pos, r.pos + r.count, was.pos, was.pos + 16 + was.packedSize) > 0
                     ? copy
                     : decoded)
                    .push_back(r);
            fetched += BlocksFetched(decoded, before);
            copyFetched += BlocksFetched(copy, before);
        }
        Info("overwrites made", tries, "");
        Info("overwrite: stored blocks read for the copy per overwrite", copyFetched / tries, "");
        Info("overwrite: bytes written / (header + record + stored block)", written / expected, "");
        Info("overwrite: bytes of the copy behind the container / (record + stored block)", copied / (expected - 128 * tries), "");
        Info("overwrite: page faults per overwrite", double(faultsBox) / tries,
             ("(raw engine " + std::to_string(faultsRaw / tries) + ")").c_str());
        AtMost(std::string("4 KiB overwrite: bytes written outside block, record, header, copy, ") + level.name, outside, 0);
        AtMost(std::string("4 KiB overwrite: stored blocks fetched to decode, per overwrite, ") + level.name, fetched / tries, 1.0);
        AtMost(std::string("4 KiB overwrite: cost in block re-packs (time, median), ") + level.name, Median(ratios), 1.1);
    }

    // Block 0 made to grow: the rest moves. Against re-packing the rest (measured above, block
    // by block) and packing block 0 (measured in the child), in a process of its own.
    {
        const fs::path grown = WorkDir() / (std::string("grow-") + level.name + ".qtz");
        fs::copy_file(file, grown, fs::copy_options::overwrite_existing);
        const StoredChain before = ReadChain(grown);
        const ChildResult r = RunChild("grow", grown);
        if (r.cpu < 0) return;
        const StoredChain after = ReadChain(grown);
        if (after.blocks.size() != before.blocks.size() || after.blocks[0].packedSize <= before.blocks[0].packedSize ||
            after.blocks[1].pos <= before.blocks[1].pos)
            std::printf("  !! block 0 did not grow as planned\n");
        {
            // The last block still reads back as it was.
            TFileStream fileStream(U(grown), fmOpenRead | fmShareDenyWrite);
            TMOXStream box(&fileStream, false, u"", level.level, 0);
            Bytes block(static_cast<size_t>(bs));
            box.Seek(int64_t(blocks - 1) * bs, soBeginning);
            if (box.Read(block.data(), bs) != bs ||
                std::memcmp(block.data(), content.data() + int64_t(blocks - 1) * bs, size_t(bs)) != 0)
                std::printf("  !! a moved block reads back wrong\n");
        }
        const double repackRest = Sum(compress) - compress[0] + Sum(decompress) - decompress[0];
        int64_t moved = 0;
        for (size_t i = 1; i < after.blocks.size(); ++i) moved += 16 + after.blocks[i].packedSize;
        Info("grow: stored bytes moved", double(moved) / kMiB, "MiB");
        Info("grow: thread time of the write (wall)", r.cpu, ("s (" + std::to_string(r.wall) + " s)").c_str());
        Info("grow: re-packing the rest would take (raw engine)", repackRest, "s");
        Info("grow: the write less the raw packing of block 0", r.cpu - r.rawPack, "s");
        AtLeast(std::string("block 0 grows: (re-pack rest + pack block 0) / write, ") + level.name,
                (repackRest + r.rawPack) / r.cpu, 10);
        Info("grow: resident before the write", double(r.rssBefore) / 1024, "MiB");
        Info("grow: peak resident of the process", double(r.peak) / 1024, "MiB");
        Info("grow: peak resident in blocks", double(r.peak) * 1024 / bs, "blocks");
        fs::remove(grown);
    }
}

// ---------------------------------------------------------------------------------------
// edits: small changes to the big content in a zlibNormal container file, each on a freshly
// opened container, timed against what a program would do without them.

// Seconds of one edit, thread and wall; the median of each is printed with a line
// "EDIT <name> <thread> <wall>" that a script comparing two builds can pick up.
struct EditTimes {
    std::vector<double> thread, wall;
};

void ReportEdit(const std::string& name, const EditTimes& t) {
    std::printf("EDIT %s %.6f %.6f\n", name.c_str(), Median(t.thread), Median(t.wall));
    std::fflush(stdout);
}

void BenchEdits() {
    const Bytes& content = Content();
    const int32_t saved = BlockSizeForNormal;
    for (const int32_t bs : {65280, kMiB}) {
        BlockSizeForNormal = bs;
        const auto blocks = int32_t(content.size() / size_t(bs));
        std::printf("\n[edits] %d MiB in a zlibNormal container file, blocks of %d bytes\n", int(content.size() >> 20), bs);
        const fs::path file = WorkDir() / "edits.qtz";
        // Writing the whole file anew: what a program without in-place writes would do.
        double rewrite = 0;
        {
            TFileStream fileStream(U(file), fmCreate);
            TMOXStream box(&fileStream, true, u"", zlibNormal, 0);
            const double t0 = ThreadSeconds();
            for (int32_t k = 0; k < blocks; ++k) box.WriteBuffer(content.data() + int64_t(k) * bs, bs);
            rewrite = ThreadSeconds() - t0;
        }
        // A 4 KiB overwrite of noise in the middle of a block near the middle of the content:
        // the block packs larger, so every later block moves.
        EditTimes move;
        double moved = 0;
        constexpr int32_t kPiece = 4 << 10;
        const int tries = 7;
        for (int t = 0; t < tries; ++t) {
            const int32_t k = blocks / 2 - tries / 2 + t;
            const Bytes noise = [&] {
                Bytes b(kPiece);
                std::mt19937_64 rng(uint64_t(500 + t));
                for (auto& x : b) x = uint8_t(rng());
                return b;
            }();
            const StoredChain before = ReadChain(file);
            {
                TFileStream fileStream(U(file), fmOpenReadWrite);
                TMOXStream box(&fileStream, false, u"", zlibNormal, 0);
                const double t0 = ThreadSeconds(), w0 = WallSeconds();
                box.Seek(int64_t(k) * bs + bs / 2, soBeginning);
                box.WriteBuffer(noise.data(), kPiece);
                move.thread.push_back(ThreadSeconds() - t0);
                move.wall.push_back(WallSeconds() - w0);
            }
            const StoredChain after = ReadChain(file);
            if (after.blocks[size_t(k) + 1].pos <= before.blocks[size_t(k) + 1].pos)
                std::printf("  !! block %d did not grow\n", k);
            moved += double(fs::file_size(file) - uint64_t(after.blocks[size_t(k) + 1].pos));
        }
        const std::string size = bs == kMiB ? "1MiB" : "64KiB";
        Info("rewriting the file (thread)", rewrite, "s");
        Info("4 KiB overwrite that moves later blocks: stored bytes moved", moved / tries / kMiB, "MiB");
        Info("4 KiB overwrite that moves later blocks (median thread)", Median(move.thread) * 1e3,
             ("ms (wall " + std::to_string(Median(move.wall) * 1e3) + " ms)").c_str());
        AtLeast("rewriting the file / 4 KiB overwrite that moves, blocks of " + size, rewrite / Median(move.thread), 100);
        ReportEdit("move-" + size, move);

        // 4 KiB appends to a last block that starts half full: each re-packs that block.
        {
            TFileStream fileStream(U(file), fmOpenReadWrite);
            TMOXStream box(&fileStream, false, u"", zlibNormal, 0);
            box.SetSize(int64_t(blocks - 1) * bs + bs / 2);
        }
        EditTimes append;
        std::vector<double> ratios;
        const int appends = std::min(32, bs / 2 / kPiece);
        for (int t = 0; t < appends; ++t) {
            const int64_t at = int64_t(blocks - 1) * bs + bs / 2 + int64_t(t) * kPiece;
            const uint8_t* piece = content.data() + at;
            const Bytes old = ReadStored(file, ReadChain(file).blocks.back());
            double seconds = 0;
            {
                TFileStream fileStream(U(file), fmOpenReadWrite);
                TMOXStream box(&fileStream, false, u"", zlibNormal, 0);
                const double t0 = ThreadSeconds(), w0 = WallSeconds();
                box.Seek(0, soEnd);
                box.WriteBuffer(piece, kPiece);
                seconds = ThreadSeconds() - t0;
                append.thread.push_back(seconds);
                append.wall.push_back(WallSeconds() - w0);
            }
            const auto size = int32_t(at - int64_t(blocks - 1) * bs);
            const double repack = TimeRawDecompress(zlibNormal, old, size) +
                                  TimeRawCompress(zlibNormal, content.data() + int64_t(blocks - 1) * bs, size + kPiece);
            ratios.push_back(seconds / repack);
        }
        Info("4 KiB append into the last block (median thread)", Median(append.thread) * 1e3,
             ("ms (wall " + std::to_string(Median(append.wall) * 1e3) + " ms)").c_str());
        Info("4 KiB append: cost in re-packs of the last block (median)", Median(ratios), "");
        ReportEdit("append-" + size, append);
        fs::remove(file);
    }
    BlockSizeForNormal = saved;
}

// ---------------------------------------------------------------------------------------
// whole: the whole-stream functions against the raw engine over the same blocks.

fs::path ContentFile() {
    const fs::path file = WorkDir() / "content.bin";
    if (!fs::exists(file)) {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(Content().data()), std::streamsize(Content().size()));
    }
    return file;
}

bool SameAsContent(const fs::path& file) {
    const Bytes& content = Content();
    if (fs::file_size(file) != content.size()) return false;
    std::ifstream in(file, std::ios::binary);
    Bytes buf(static_cast<size_t>(kMiB));
    for (size_t off = 0; off < content.size(); off += buf.size()) {
        const size_t n = std::min(buf.size(), content.size() - off);
        in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(n));
        if (std::memcmp(buf.data(), content.data() + off, n) != 0) return false;
    }
    return true;
}

fs::path WholeContainer(const Level& level) { return WorkDir() / (std::string("whole-") + level.name + ".qtz"); }

// One call of a whole-stream function with the raw engine interleaved: every piece that the
// function reads from its source (compression) or writes to its destination (decompression)
// is one block, and the raw engine goes over that block in turn, timed apart. Thread
// seconds and page faults of each side.
struct Paired {
    double seconds = 0, raw = 0;
    long faults = 0, rawFaults = 0;
    int blocks = 0;
    bool ok = false;
};

Paired RunPaired(TPairingStream& pairing, const std::function<bool()>& call, const int& blocks) {
    Paired p;
    const long f0 = PageFaults();
    const double t0 = ThreadSeconds();
    p.ok = call();
    p.seconds = ThreadSeconds() - t0 - pairing.Excluded;
    p.faults = PageFaults() - f0 - pairing.ExcludedFaults;
    p.rawFaults = pairing.ExcludedFaults;
    p.blocks = blocks;
    return p;
}

void BenchWhole(const Level& level) {
    std::printf("\n[whole] MOXCompressStream and MOXDecompressStream, %d MiB, %s\n", int(Content().size() >> 20),
                level.name);
    const int32_t bs = BlockSizeForNormal;
    const fs::path source = ContentFile(), box = WholeContainer(level), out = WorkDir() / "whole-out.bin";
    Paired compress;
    {
        TFileStream src(U(source), fmOpenRead | fmShareDenyWrite);
        double raw = 0;
        int blocks = 0;
        TPairingStream pairing(src, [&](const uint8_t* data, int32_t n) {
            raw += TimeRawCompress(level.level, data, n);
            ++blocks;
        });
        TFileStream dst(U(box), fmCreate);
        compress = RunPaired(pairing, [&] { return MOXCompressStream(&pairing, &dst, u"", level.level); }, blocks);
        compress.raw = raw;
    }
    const StoredChain chain = ReadChain(box);
    std::vector<Bytes> stored;
    for (const auto& b : chain.blocks) stored.push_back(ReadStored(box, b));
    auto decompressInto = [&](TStream& dest) {
        TFileStream src(U(box), fmOpenRead | fmShareDenyWrite);
        double raw = 0;
        int blocks = 0;
        int64_t done = 0;
        TPairingStream pairing(dest, [&](const uint8_t*, int32_t n) {
            const int64_t k = done / bs;
            if (done % bs == 0 && k < int64_t(stored.size())) {
                raw += TimeRawDecompress(level.level, stored[size_t(k)], int32_t(chain.blocks[size_t(k)].trueSize));
                ++blocks;
            }
            done += n;
        });
        Paired p = RunPaired(pairing, [&] { return MOXDecompressStream(&src, &pairing, u"", false); }, blocks);
        p.raw = raw;
        return p;
    };
    Paired decompress, decompressToNothing;
    {
        TFileStream dst(U(out), fmCreate);
        decompress = decompressInto(dst);
    }
    {
        // Once more into a stream that keeps nothing: the share of writing the output file.
        TNullStream sink;
        decompressToNothing = decompressInto(sink);
    }
    if (!compress.ok || !decompress.ok || !decompressToNothing.ok) {
        std::printf("  !! a whole-stream function failed\n");
        return;
    }
    const int blocks = int(chain.blocks.size());
    if (compress.blocks != blocks || decompress.blocks != blocks || decompressToNothing.blocks != blocks)
        std::printf("  !! the functions did not move the content in whole blocks\n");
    if (!SameAsContent(out)) std::printf("  !! MOXDecompressStream gave back other bytes\n");
    fs::remove(out);
    Info("raw engine: compress, decompress", compress.raw, ("s, " + std::to_string(decompress.raw) + " s").c_str());
    Info("functions: compress, decompress", compress.seconds, ("s, " + std::to_string(decompress.seconds) + " s").c_str());
    const auto perBlock = [&](long faults) { return std::to_string(faults / blocks); };
    Info("page faults per block: MOXCompressStream", double(compress.faults) / blocks,
         ("(raw engine " + perBlock(compress.rawFaults) + ")").c_str());
    Info("page faults per block: MOXDecompressStream", double(decompress.faults) / blocks,
         ("(raw engine " + perBlock(decompress.rawFaults) + ")").c_str());
    AtLeast(std::string("MOXCompressStream / raw compression, ") + level.name, compress.raw / compress.seconds, 0.95);
    AtLeast(std::string("MOXDecompressStream / raw decompression, ") + level.name, decompress.raw / decompress.seconds, 0.95);
    Info("MOXDecompressStream into a stream that keeps nothing / raw",
         decompressToNothing.raw / decompressToNothing.seconds, "(no output file)");
}

// ---------------------------------------------------------------------------------------
// relevel: a TMOXFileStream changed from zlibNormal to bzipNormal.

void BenchRelevel() {
    std::printf("\n[relevel] a %d MiB TMOXFileStream from zlibNormal to bzipNormal\n", int(Content().size() >> 20));
    const fs::path zlibBox = WholeContainer(kZlib), file = WorkDir() / "relevel.qtz";
    if (!fs::exists(zlibBox)) {
        TFileStream src(U(ContentFile()), fmOpenRead | fmShareDenyWrite);
        TFileStream dst(U(zlibBox), fmCreate);
        MOXCompressStream(&src, &dst, u"", zlibNormal);
    }
    fs::copy_file(zlibBox, file, fs::copy_options::overwrite_existing);
    const ChildResult r = RunChild("relevel", file, zlibBox);
    if (r.cpu < 0) return;
    {
        TFileStream fileStream(U(file), fmOpenRead | fmShareDenyWrite);
        TMOXStream box(&fileStream, false, u"", zlibNormal, 0);
        if (box.Header().compressionLevel != bzipNormal || box.GetSize() != int64_t(Content().size()))
            std::printf("  !! the file does not hold the content at bzipNormal afterwards\n");
    }
    {
        TFileStream src(U(file), fmOpenRead | fmShareDenyWrite);
        const fs::path out = WorkDir() / "relevel-out.bin";
        TFileStream dst(U(out), fmCreate);
        if (!MOXDecompressStream(&src, &dst, u"", false) || !SameAsContent(out))
            std::printf("  !! the rewritten file reads back wrong\n");
        fs::remove(out);
    }
    Info("raw engine: zlib decompression + bzip2 compression (before and after)", r.rawPack, "s");
    Info("level change: thread time (wall)", r.cpu, ("s (" + std::to_string(r.wall) + " s)").c_str());
    AtMost("level change / (one decompression + one compression)", r.cpu / r.rawPack, 1.0);
    Info("level change: resident when the wrapper was open", double(r.rssBefore) / 1024, "MiB");
    Info("level change: peak resident during the change", double(r.peak) / 1024, "MiB");
    fs::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("MOX_BENCH_MALLOC_DEFAULT")) {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    if (argc >= 3 && std::strncmp(argv[1], "--child=", 8) == 0) {
        try {
            const std::string step = argv[1] + 8;
            if (step == "grow") return ChildGrow(argv[2]);
            if (step == "relevel" && argc == 4) return ChildRelevel(argv[2], argv[3]);
        } catch (const std::exception& e) {
            std::printf("child: %s\n", e.what());
        }
        return 2;
    }
    std::string only = "open,load,io,edits,whole,relevel";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    auto wanted = [&](const char* name) { return ("," + only + ",").find("," + std::string(name) + ",") != std::string::npos; };

    std::printf("stream container bench: content %d MiB, blocks of %d KiB, work files in %s\n",
                int(Content().size() >> 20), BlockSizeForNormal >> 10, WorkDir().c_str());
    try {
        if (wanted("open")) BenchOpen();
        if (wanted("load"))
            for (const Level* l : {&kZlib, &kBzip, &kPpm}) BenchLoad(*l);
        if (wanted("io"))
            for (const Level* l : {&kZlib, &kBzip, &kPpm}) BenchIo(*l);
        if (wanted("edits")) BenchEdits();
        if (wanted("whole"))
            for (const Level* l : {&kZlib, &kBzip, &kPpm}) BenchWhole(*l);
        if (wanted("relevel")) BenchRelevel();
    } catch (const std::exception& e) {
        std::printf("\n!! stopped: %s\n", e.what());
    }

    std::printf("\n%-70s %10s %8s %s\n", "figure", "value", "target", "");
    for (const auto& f : gFigures)
        std::printf("%-70s %10.3f %8s %s\n", f.what.c_str(), f.value, f.target.c_str(), f.met ? "met" : "MISSED");
    if (!std::getenv("MOX_BENCH_KEEP")) fs::remove_all(WorkDir());
    return 0;
}
