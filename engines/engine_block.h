// Private to the engines: the output block of a buffer call while it is being filled.
#ifndef MOX_ENGINES_ENGINE_BLOCK_H
#define MOX_ENGINES_ENGINE_BLOCK_H

#include <cstddef>
#include <cstring>

#include "mox/rtl.h"

namespace mox {

// Owns a block from GetMem/AllocMem until Release hands it to the caller; freed on every
// other way out, exceptions included.
class TEngineBlock {
public:
    explicit TEngineBlock(void* block) noexcept : FBlock(block) {}
    ~TEngineBlock() { FreeMem(FBlock); }
    TEngineBlock(const TEngineBlock&) = delete;
    TEngineBlock& operator=(const TEngineBlock&) = delete;

    void* Get() const noexcept { return FBlock; }
    // Keeps the contents up to the smaller size; size 0 leaves no block.
    void Resize(size_t size) { ReallocMem(FBlock, size); }
    // For a block whose old contents do not matter: no copy.
    void Replace(size_t size) {
        FreeMem(FBlock);
        FBlock = nullptr;
        FBlock = GetMem(size);
    }
    // Moves the first size bytes into a block of exactly that size and releases the old
    // one whole. Cheaper than shrinking in place when the old block was a worst-case guess:
    // the allocator keeps a released block of that size ready for the next call, where a
    // block shrunk in place makes it map fresh memory every time.
    void CopyTo(size_t size) {
        void* exact = GetMem(size);
        if (size != 0) std::memcpy(exact, FBlock, size);
        FreeMem(FBlock);
        FBlock = exact;
    }
    void* Release() noexcept {
        void* block = FBlock;
        FBlock = nullptr;
        return block;
    }

private:
    void* FBlock;
};

}  // namespace mox

#endif  // MOX_ENGINES_ENGINE_BLOCK_H
