// Compresses a built-in sample with every engine and strength and reads it back.
#include <cstdio>
#include <cstring>
#include <string>

#include "mox/engines.h"

int main() {
    std::string sample;
    for (int i = 0; i < 200; ++i)
        sample += "It was the best of times, it was the worst of times, it was the age of wisdom, "
                  "it was the age of foolishness, it was the epoch of belief. Line " +
                  std::to_string(i) + ".\n";
    const auto* in = sample.data();
    const auto inBytes = static_cast<int32_t>(sample.size());
    std::printf("sample: %d bytes\n", inBytes);

    auto report = [&](const char* engine, int strength, int32_t packed, const void* out,
                      int32_t outBytes) {
        bool same = outBytes == inBytes && std::memcmp(out, in, size_t(inBytes)) == 0;
        std::printf("%-6s %d  %7d bytes  ratio %5.2f  %s\n", engine, strength, packed,
                    double(inBytes) / packed, same ? "round trip ok" : "ROUND TRIP FAILED");
        return same;
    };

    bool ok = true;
    for (uint8_t level : {1, 5, 9}) {
        void* packed = nullptr;
        int32_t packedBytes = 0;
        mox::ZLIBCompressBuf(in, inBytes, packed, packedBytes, level);
        void* plain = nullptr;
        int32_t plainBytes = 0;
        mox::ZLIBDecompressBuf(packed, packedBytes, inBytes, plain, plainBytes);
        ok &= report("zlib", level, packedBytes, plain, plainBytes);
        mox::FreeMem(packed);
        mox::FreeMem(plain);
    }
    for (int32_t blockSize : {2, 6, 9}) {
        void* packed = nullptr;
        int32_t packedBytes = 0;
        mox::BZCompressBuf(in, inBytes, packed, packedBytes, blockSize);
        void* plain = nullptr;
        int32_t plainBytes = 0;
        mox::BZDecompressBuf(packed, packedBytes, inBytes, plain, plainBytes);
        ok &= report("bzip2", blockSize, packedBytes, plain, plainBytes);
        mox::FreeMem(packed);
        mox::FreeMem(plain);
    }
    for (int32_t level : {1, 2, 3}) {
        void* packed = nullptr;
        int32_t packedBytes = 0;
        mox::PPMCompressBuf(in, inBytes, packed, packedBytes, level);
        void* plain = nullptr;
        int32_t plainBytes = inBytes;  // the PPM decoder needs the exact size
        mox::PPMDecompressBuf(packed, packedBytes, plain, plainBytes);
        ok &= report("ppm", level, packedBytes, plain, plainBytes);
        mox::FreeMem(packed);
        mox::FreeMem(plain);
    }
    return ok ? 0 : 1;
}
