/*
 * Wraps the C allocator so that a failed allocation raises EOutOfMemory instead of returning null,
 * with size zero meaning no block at all.
 */
#include <cstdlib>
#include <cstring>
#include <string.h>

#include "mox/rtl.h"

namespace mox {

void* GetMem(size_t size) {
    if (size == 0) return nullptr;
    void* p = std::malloc(size);
    if (!p) throw EOutOfMemory();
    return p;
}

void* AllocMem(size_t size) {
    if (size == 0) return nullptr;
    void* p = std::calloc(1, size);
    if (!p) throw EOutOfMemory();
    return p;
}

void ReallocMem(void*& p, size_t size) {
    // Size zero frees the block and leaves p null, as FreeMem would.
    if (size == 0) {
        std::free(p);
        p = nullptr;
        return;
    }
    void* q = std::realloc(p, size);
    if (!q) throw EOutOfMemory();  // p stays valid and owned by the caller
    p = q;
}

void FreeMem(void* p) noexcept { std::free(p); }

void SecureZero(void* p, size_t n) noexcept {
    if (p && n) explicit_bzero(p, n);
}

}  // namespace mox
