// Whole-stream functions beside the raw engine over the same blocks, in the same run, and
// the cost and peak memory of a file wrapper's level change.
//
//   streams_bench [--mib=N]     (default 256)
//
// Input: the first N MiB of $MOX_CORPUS/mixed-256m.bin (repeated when shorter), or generated
// text when the corpus is missing. Prints, per level, the throughput of MOXCompressStream and
// MOXDecompressStream relative to the raw engine (target: at least 0.95), then, in a child
// process that holds no input in memory, the time of a level change of an N MiB file wrapper
// against one raw decompression plus one raw compression of the same blocks (target: at most
// 1.0 plus the file's own reading and writing) and the child's peak resident memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "containers/level_dispatch.h"
#include "mox/streams.h"

using namespace mox;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Fills out with the next bytes of the corpus (or generated text), piece by piece.
class TInput {
public:
    TInput() {
        const char* env = std::getenv("MOX_CORPUS");
        FFile.open(fs::path(env ? env : "corpus") / "mixed-256m.bin", std::ios::binary);
        if (!FFile) std::fprintf(stderr, "corpus file mixed-256m.bin not found: using generated text\n");
    }
    void Next(uint8_t* out, size_t n) {
        while (n > 0 && FFile) {
            FFile.read(reinterpret_cast<char*>(out), std::streamsize(n));
            const auto got = size_t(FFile.gcount());
            out += got;
            n -= got;
            if (n > 0) {
                FFile.clear();
                FFile.seekg(0);
                if (got == 0) break;
            }
        }
        static const char* const words[] = {"alpha ", "beta ", "gamma\n", "delta, ", "epsilon. ", "zeta "};
        for (size_t i = 0; i < n;) {
            FState = FState * 1664525u + 1013904223u;
            for (const char* p = words[(FState >> 24) % 6]; *p && i < n; ++p) out[i++] = uint8_t(*p);
        }
    }

private:
    std::ifstream FFile;
    uint32_t FState = 1;
};

struct Level {
    const char* name;
    TMOXCompressionLevel level;
};
const Level kLevels[] = {{"zlibNormal", zlibNormal}, {"bzipNormal", bzipNormal}, {"ppmNormal", ppmNormal}};

// Raw engine over the blocks of data: seconds to compress all, then to decompress all.
std::pair<double, double> RawPass(TMOXCompressionLevel level, const uint8_t* data, int64_t size) {
    const int32_t bs = BlockSizeForLevel(level);
    std::vector<TEngineOutput> packed;
    auto t = Clock::now();
    for (int64_t at = 0; at < size; at += bs) {
        const auto n = int32_t(std::min<int64_t>(bs, size - at));
        packed.emplace_back();
        if (!CompressByLevel(level, data + at, n, 0, packed.back())) std::abort();
    }
    const double c = Seconds(t);
    t = Clock::now();
    int64_t at = 0;
    for (const TEngineOutput& p : packed) {
        const auto n = int32_t(std::min<int64_t>(bs, size - at));
        TEngineOutput out;
        if (!DecompressByLevel(level, p.data.get(), p.size, n, out)) std::abort();
        at += n;
    }
    return {c, Seconds(t)};
}

// In a child: an N MiB file at zlibNormal changed to bzipNormal. Prints both times.
void LevelChangeChild(int64_t bytes, const fs::path& file) {
    TInput input;
    std::vector<uint8_t> piece(1 << 20);
    double rawDecompress = 0, rawCompress = 0;
    {
        TMOXFileStream f(Utf8ToUnicode(file.string()), fmCreate, u"", zlibNormal, 0);
        for (int64_t left = bytes; left > 0; left -= int64_t(piece.size())) {
            const auto n = int32_t(std::min<int64_t>(left, int64_t(piece.size())));
            input.Next(piece.data(), size_t(n));
            f.WriteBuffer(piece.data(), n);
            // The raw cost of the same bytes: one zlib decompression and one bzip2 compression.
            for (int32_t at = 0; at < n; at += BlockSizeForLevel(bzipNormal)) {
                const int32_t m = std::min(n - at, BlockSizeForLevel(bzipNormal));
                auto t = Clock::now();
                TEngineOutput out;
                CompressByLevel(bzipNormal, piece.data() + at, m, 0, out);
                rawCompress += Seconds(t);
            }
            TEngineOutput z;
            CompressByLevel(zlibNormal, piece.data(), n, 0, z);
            auto t = Clock::now();
            TEngineOutput back;
            DecompressByLevel(zlibNormal, z.data.get(), z.size, n, back);
            rawDecompress += Seconds(t);
        }
    }
    TMOXFileStream f(Utf8ToUnicode(file.string()), fmOpenReadWrite, u"", zlibFastest, 0);
    auto t = Clock::now();
    f.SetCompressionLevel(bzipNormal);
    const double change = Seconds(t);
    std::printf("level change zlibNormal -> bzipNormal: %.2f s; raw decompression + compression: %.2f s; ratio %.3f\n",
                change, rawDecompress + rawCompress, change / (rawDecompress + rawCompress));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t mib = 256;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--mib=", 6) == 0) mib = std::atoll(argv[i] + 6);
    const int64_t bytes = mib << 20;

    // First the child, while this process holds no input: its peak memory is its own.
    const fs::path file = fs::temp_directory_path() / ("mox-streams-bench-" + std::to_string(::getpid()) + ".mox");
    const pid_t pid = fork();
    if (pid == 0) {
        LevelChangeChild(bytes, file);
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    fs::remove(file);
    std::printf("level change of a %lld MiB file: peak resident memory of the child %ld KiB\n\n",
                static_cast<long long>(mib), usage.ru_maxrss);

    std::vector<uint8_t> data(static_cast<size_t>(bytes));
    TInput().Next(data.data(), data.size());
    std::printf("%-12s %12s %12s %12s %12s %9s %9s\n", "level", "raw c MB/s", "stream c", "raw d MB/s", "stream d",
                "c ratio", "d ratio");
    for (const Level& l : kLevels) {
        const auto [rawC, rawD] = RawPass(l.level, data.data(), bytes);
        TMemoryStream source, packed, plain;
        source.WriteBuffer(data.data(), int32_t(bytes));
        auto t = Clock::now();
        if (!MOXCompressStream(&source, &packed, u"", l.level)) return 1;
        const double c = Seconds(t);
        packed.SetPosition(0);
        t = Clock::now();
        if (!MOXDecompressStream(&packed, &plain, u"", false)) return 1;
        const double d = Seconds(t);
        if (plain.GetSize() != bytes || std::memcmp(plain.Memory(), data.data(), size_t(bytes)) != 0) return 2;
        const double mb = double(bytes) / 1e6;
        std::printf("%-12s %12.1f %12.1f %12.1f %12.1f %9.3f %9.3f\n", l.name, mb / rawC, mb / c, mb / rawD, mb / d,
                    rawC / c, rawD / d);
    }
    return 0;
}
