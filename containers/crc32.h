// Private to the containers: the definition behind CRC32, open to the tests.
#ifndef MOX_CONTAINERS_CRC32_H
#define MOX_CONTAINERS_CRC32_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace mox {

// Reflected CRC-32 remainder of each byte for the polynomial 0xEDB88320 (the zlib/PNG table).
extern const std::array<uint32_t, 256> CRCTable;

// The one-byte-per-step definition: no inversion on entry or exit.
uint32_t CRC32Bytewise(uint32_t start, const void* buf, size_t count) noexcept;

}  // namespace mox

#endif  // MOX_CONTAINERS_CRC32_H
