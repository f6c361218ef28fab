// Plain data kept as they are (raw mode, moxNone) must never come to begin like a container:
// they would be opened as one from then on and read back as something else. Private to the
// stream classes.
#ifndef MOX_STREAMS_PLAIN_DATA_H
#define MOX_STREAMS_PLAIN_DATA_H

#include <cstdint>

#include "mox/rtl.h"

namespace mox {

// Whether Stream's bytes, as they stand, would open as a container: at least 128 bytes,
// "QTZB" and a level byte other than 0 at offset 20. Stream's position is kept.
bool BeginsLikeContainer(TStream& Stream);

// The same for Stored's bytes as they would be after Count bytes of Data (none when null)
// were written at At, leaving NewSize bytes. Reads Stored only where its deciding bytes may
// change; its position is kept.
bool WouldBeginLikeContainer(TStream& Stored, int64_t At, const void* Data, int64_t Count, int64_t NewSize);

}  // namespace mox

#endif  // MOX_STREAMS_PLAIN_DATA_H
