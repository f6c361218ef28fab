// The one place where a compression level byte becomes an engine call (over the level table
// of levels.h), shared by the buffer container, the legacy buffer format and the stream
// container. Private to the containers.
#ifndef MOX_CONTAINERS_LEVEL_DISPATCH_H
#define MOX_CONTAINERS_LEVEL_DISPATCH_H

#include <cstdint>
#include <memory>

#include "containers/levels.h"
#include "mox/containers.h"

namespace mox {

struct TFreeMemDeleter {
    void operator()(void* p) const noexcept { FreeMem(p); }
};
// A block from the library's allocator, released with FreeMem.
using TMemBlock = std::unique_ptr<uint8_t, TFreeMemDeleter>;

// Bytes produced by an engine (or copied for moxNone). Only the first size bytes of data
// are meaningful; bzip2 and the PPM decoder leave their blocks untrimmed.
struct TEngineOutput {
    TMemBlock data;
    int32_t size = 0;
};

// Compresses size bytes at in by the level. Returns false, with out empty, for an unknown
// level, an engine exception, an allocation failure or an engine result of minSize bytes or
// fewer (for moxNone any non-empty copy is accepted). size must be at least 1.
bool CompressByLevel(uint8_t level, const uint8_t* in, int32_t size, int32_t minSize,
                     TEngineOutput& out) noexcept;

// Decompresses size bytes at in, stored at the level, whose recorded uncompressed size is
// recordedSize: the estimate handed to zlib and bzip2, the exact size the PPM decoder needs.
// moxNone copies the stored bytes whatever recordedSize says. Returns false, with out empty,
// for an unknown level, a negative recorded size at an engine level, an engine exception,
// an allocation failure, an empty engine result, or a PPM result whose length differs from
// recordedSize (a short PPM result is damage, not data).
bool DecompressByLevel(uint8_t level, const uint8_t* in, int32_t size, int64_t recordedSize,
                       TEngineOutput& out) noexcept;

// The number of leading bytes of the size at in that one whole stream of the level takes;
// -1 when they hold none (see DecompressByLevel for recordedSize). moxNone takes them all.
int64_t StoredStreamLength(uint8_t level, const uint8_t* in, int32_t size, int64_t recordedSize) noexcept;

}  // namespace mox

#endif  // MOX_CONTAINERS_LEVEL_DISPATCH_H
