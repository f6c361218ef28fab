// Compression functions of the digests: each folds whole 64-byte blocks, read as 16
// little-endian words from memory of any alignment, into its chaining words.
#ifndef MOX_TOOLKIT_HASH_COMPRESS_H
#define MOX_TOOLKIT_HASH_COMPRESS_H

#include <cstddef>
#include <cstdint>

namespace mox::detail {

void MD4Compress(uint32_t state[4], const uint8_t* blocks, size_t count) noexcept;
void RipeMD128Compress(uint32_t state[4], const uint8_t* blocks, size_t count) noexcept;
void RipeMD256Compress(uint32_t state[8], const uint8_t* blocks, size_t count) noexcept;

}  // namespace mox::detail

#endif  // MOX_TOOLKIT_HASH_COMPRESS_H
