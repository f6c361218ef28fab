// Private to the library: where an engine's stream ends. The buffer functions decode a stream
// and pass over whatever follows its end; a reader that must know a stored block holds one
// stream and nothing more (a block record is told from content shaped like one only that
// way) asks here.
#ifndef MOX_ENGINES_STREAM_LENGTH_H
#define MOX_ENGINES_STREAM_LENGTH_H

#include <cstdint>

namespace mox {

// The number of leading bytes of the InBytes at InBuf that one whole stream takes, decoded to
// its end; -1 when they hold no whole stream (damage, a stream cut short, an engine failure).
// Memory stays small whatever the stream decodes to, except for PPM, whose decoder needs the
// OutBytes it decodes to.
int64_t ZLIBStreamLength(const void* InBuf, int32_t InBytes) noexcept;
int64_t BZStreamLength(const void* InBuf, int32_t InBytes) noexcept;
int64_t PPMStreamLength(const void* InBuf, int32_t InBytes, int32_t OutBytes) noexcept;

}  // namespace mox

#endif  // MOX_ENGINES_STREAM_LENGTH_H
