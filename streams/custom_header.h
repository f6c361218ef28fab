// Shared by the wrappers' rewrites: the program's own header in the gap after the container
// header travels with the content.
#ifndef MOX_STREAMS_CUSTOM_HEADER_H
#define MOX_STREAMS_CUSTOM_HEADER_H

#include "mox/streams.h"

namespace mox {

// Copies the gap bytes that the data stream of From holds (at most CustomHeaderSize of them;
// a gap never written holds none) into the gap of To, a new empty container with a gap of
// the same size, through To's data-stream wrapper so that To notices them.
void CopyCustomHeader(TMOXStream& From, TMOXStream& To);

}  // namespace mox

#endif  // MOX_STREAMS_CUSTOM_HEADER_H
