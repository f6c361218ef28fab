// The main road: a buffer compressed and encrypted into a container at every level, then
// read back with the password, and refused without it.
#include <cstdio>
#include <cstring>
#include <string>

#include "mox/containers.h"

int main() {
    std::string sample;
    for (int i = 0; i < 200; ++i)
        sample += "It was the best of times, it was the worst of times, it was the age of wisdom, "
                  "it was the age of foolishness, it was the epoch of belief. Line " +
                  std::to_string(i) + ".\n";
    // The size is kept as int32_t because every buffer call below takes its lengths in that type.
    const auto size = static_cast<int32_t>(sample.size());
    const mox::AnsiString password = "correct horse battery staple";
    std::printf("sample: %d bytes\n\n%-12s %10s %7s  %s\n", size, "level", "container", "ratio",
                "read back");

    // Each name is looked up by the level's value, so this table's order has to follow the levels
    // from moxNone to bzipMax.
    static const char* const kNames[] = {"moxNone",     "zlibFastest", "zlibNormal", "ppmNormal",
                                         "ppmMax",      "zlibMax",     "ppmFastest", "bzipFastest",
                                         "bzipNormal",  "bzipMax"};
    bool ok = true;
    for (int level = mox::moxNone; level <= mox::bzipMax; ++level) {
        void* packed = nullptr;
        int32_t packedSize = 0;
        // On failure no container was made, so nothing is freed; the level is reported and the
        // loop moves on with ok already false.
        if (!mox::MOXCompressAndEncryptBuffer(sample.data(), size, packed, packedSize, password,
                                              mox::TMOXCompressionLevel(level), false)) {
            std::printf("%-12s compression failed\n", kNames[level]);
            ok = false;
            continue;
        }
        void* plain = nullptr;
        int32_t plainSize = 0;
        // The && chain stops early: memcmp runs only after decoding succeeded and plainSize equals
        // size, so it never compares past the end of either buffer.
        bool same = mox::MOXDecompressAndDecryptBuffer(packed, packedSize, plain, plainSize, password) &&
                    plainSize == size && std::memcmp(plain, sample.data(), size_t(size)) == 0;
        mox::FreeMem(plain);

        // Without the password the container cannot be read.
        void* refused = nullptr;
        int32_t refusedSize = 0;
        // An empty password has to make decoding fail, so locked is true only when the call
        // returns false.
        bool locked = !mox::MOXDecompressAndDecryptBuffer(packed, packedSize, refused, refusedSize, "");

        // The ratio is the plain size divided by the container size: for example, 20,000 bytes
        // stored in 2,500 print as 8.00.
        std::printf("%-12s %10d %7.2f  %s\n", kNames[level], packedSize, double(size) / packedSize,
                    same && locked ? "ok, and refused without the password" : "FAILED");
        ok &= same && locked;
        mox::FreeMem(packed);
    }
    return ok ? 0 : 1;
}
