// MOXDecompressHugeFile on an arbitrary container file: it either succeeds or raises the
// library's Exception and leaves no output file; never a crash or a huge allocation.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "mox/containers.h"

namespace {

std::string ScratchName(const char* what) {
    return std::string(P_tmpdir) + "/mox-hugefile-fuzz-" + std::to_string(::getpid()) + "-" + what;
}

// Chunks whose PPM data would make the decoder allocate a huge recorded size are skipped:
// that allocation is legitimate, only too big for a fuzzer's memory limit.
bool ChunksAreSmall(const uint8_t* data, size_t size) {
    if (size < 128) return true;
    uint64_t at = 128 + uint64_t(mox::LoadLE32(data + 14));
    while (at + 24 <= size) {
        if (mox::LoadLE32(data + at + 8) > (64u << 20)) return false;
        at += 24 + uint64_t(mox::LoadLE32(data + at + 4));
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4 << 20) || !ChunksAreSmall(data, size)) return 0;
    static const std::string inName = ScratchName("in"), outName = ScratchName("out");
    FILE* f = std::fopen(inName.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    for (const char* pw : {"", "fuzz"}) {
        bool failed = false;
        try {
            mox::MOXDecompressHugeFile(mox::Utf8ToUnicode(inName), mox::Utf8ToUnicode(outName), pw, nullptr);
        } catch (const mox::Exception&) {
            failed = true;
        }
        if (failed && ::access(outName.c_str(), F_OK) == 0) __builtin_trap();  // output must be gone
    }
    std::remove(outName.c_str());
    std::remove(inName.c_str());
    return 0;
}
