// Native file routines of the huge-file functions: POSIX descriptors with 64-bit positions.
// Private to the library. A handle is a file descriptor; every negative value means failure.
// Every -1 result leaves errno at the system's reason, or at 0 when the refusal is the
// library's own (a file that is not a regular file, the output naming the input); a read
// that comes up short at the end of the file is no failure and leaves errno alone.
#ifndef MOX_RTL_HUGE_FILE_IO_H
#define MOX_RTL_HUGE_FILE_IO_H

#include <cstdint>

#include "mox/rtl.h"

namespace mox {

// Opens an existing file for reading, with a sequential-read hint. Returns -1 on failure.
int32_t HugeFileOpen(const UnicodeString& fileName);

// Creates fileName for reading and writing, truncating an existing file, and holds it
// exclusively (the advisory lock of the file streams' exclusive modes): a file that a stream
// holds is refused, not truncated. When notSameAs is a valid handle and fileName names that
// very file (same name, hard link or symbolic link), the file is left untouched and -1 is
// returned; the comparison is made on the opened file, so a rename in between cannot slip
// past it. Returns -1 on failure.
int32_t HugeFileCreate(const UnicodeString& fileName, int32_t notSameAs = -1);

// Reads until count bytes have arrived or the end of the file is reached, so interrupted or
// partial transfers of the system never shorten a read in the middle of a file. Returns the
// number of bytes read, or -1 on failure.
int32_t HugeFileRead(int32_t handle, void* buffer, int32_t count);

// Writes all count bytes unless the system fails. Returns the number written, or -1.
int32_t HugeFileWrite(int32_t handle, const void* buffer, int32_t count);

// Moves the file position; method 0 from the beginning, 1 from the current position, 2 from
// the end. Returns the new position, or -1 on failure.
int64_t HugeFileSeek(int32_t handle, int64_t distance, int32_t method);

void HugeFileClose(int32_t handle) noexcept;

}  // namespace mox

#endif  // MOX_RTL_HUGE_FILE_IO_H
