// Start-up and shut-down of the format registry, for the library's own use and its tests.
#ifndef MOX_TOOLKIT_FORMAT_REGISTRY_H
#define MOX_TOOLKIT_FORMAT_REGISTRY_H

namespace mox::detail {

// Removes the unload hook and frees the registry; look-ups then find nothing.
void ShutdownFormatRegistry();
// Starts afresh: the unload hook and the six built-in formats, nothing else.
void StartupFormatRegistry();

}  // namespace mox::detail

#endif  // MOX_TOOLKIT_FORMAT_REGISTRY_H
