// The container checksum: CRC-32 over the reflected polynomial 0xEDB88320 with neither the
// start value nor the result inverted.
//
// libdeflate computes it (with carry-less multiplication where the processor has it). It
// gives the common, inverted variant, which relates to ours by  ours(s, d) == ~common(~s, d).
// The table loop below is the definition, kept for the tests that hold the two together.
#include "containers/crc32.h"

#include <libdeflate.h>

#include <array>

#include "mox/containers.h"

namespace mox {

namespace {

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
        t[i] = r;
    }
    return t;
}

}  // namespace

constexpr std::array<uint32_t, 256> CRCTable = MakeTable();
static_assert(CRCTable[1] == 0x77073096u && CRCTable[128] == 0xEDB88320u);

uint32_t CRC32Bytewise(uint32_t start, const void* buf, size_t count) noexcept {
    const auto* p = static_cast<const uint8_t*>(buf);
    uint32_t crc = start;
    while (count--) crc = (crc >> 8) ^ CRCTable[(crc ^ *p++) & 0xFFu];
    return crc;
}

uint32_t CRC32(uint32_t Start, const void* Buf, uint32_t Count) noexcept {
    // libdeflate answers a null buffer with 0, not with the start value.
    if (Count == 0) return Start;
    return ~libdeflate_crc32(~Start, Buf, Count);
}

}  // namespace mox
