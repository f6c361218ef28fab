// Internal failure of the PPM engine: a broken model invariant or a coder total out of
// range. Only damaged streams (or a fault in the engine) get here; the buffer functions
// turn it into their failure message.
#ifndef MOX_ENGINES_PPM_FAULT_H
#define MOX_ENGINES_PPM_FAULT_H

namespace mox::ppm {

struct TPPMFault {};

[[noreturn]] inline void PPMFault() { throw TPPMFault{}; }

}  // namespace mox::ppm

#endif
