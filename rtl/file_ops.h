// The few file operations on which a file rewrite stakes the user's data: opening and
// creating, writing, flushing to the disk, renaming without replacing and deleting. They go
// through one place so that each result is checked and so that tests can make any single
// call fail (a full disk, a directory that refuses new files, a rename that loses a race)
// without depending on permissions, which refuse nothing to root. Private to the library.
#ifndef MOX_RTL_FILE_OPS_H
#define MOX_RTL_FILE_OPS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mox/rtl.h"

namespace mox {

// A file stream whose writes go through the hook, and which can be flushed to the disk.
class TCheckedFileStream : public TFileStream {
public:
    using TFileStream::TFileStream;
    int32_t Write(const void* buffer, int32_t count) override;
    // fsync of the file; 0 or the errno of the failure.
    int Sync();
};

// Takes on fd the sharing locks of a TFileStream mode word (the table in rtl.h) and checks
// them against every other opener of the file, in this process or another; fd must be an
// open of its own (not a duplicate of another opener's). Returns 0, or the errno of the
// refusal: EWOULDBLOCK when another opener's sharing and this one exclude each other. The
// locks go with the last descriptor of this open.
int FileShareLock(int fd, uint16_t mode);

// Opens fileName with a TFileStream mode word. Raises EFCreateError or EFOpenError as
// TFileStream does, naming the file and the reason.
std::unique_ptr<TCheckedFileStream> FileOpOpen(const UnicodeString& fileName, uint16_t mode);

// Renames from to to. Without replace, an existing to is never overwritten (EEXIST); with
// replace, an existing to is replaced in one step. Returns 0 or the errno of the failure.
int FileOpRename(const UnicodeString& from, const UnicodeString& to, bool replace);

// Deletes a file; 0 or an errno.
int FileOpDelete(const UnicodeString& fileName);

// Flushes the directory that holds fileName, so that renames, creations and deletions in it
// survive a power loss; 0 or an errno.
int FileOpSyncDir(const UnicodeString& fileName);

// Whether a new file may be made in the directory that holds fileName; 0 or an errno.
int FileOpCheckDirWritable(const UnicodeString& fileName);

// Whether any directory entry (a dangling link included) has this name.
bool FileOpExists(const UnicodeString& fileName);

// Gives the file behind to the permission bits of the file behind from (best effort).
void FileOpCopyPermissions(const TCheckedFileStream& from, const TCheckedFileStream& to) noexcept;

// ---------------------------------------------------------------------------------------
// For tests: a hook called before each operation above with the operation and the UTF-8
// name it concerns. A nonzero result is taken as the errno of a failure of that call, which
// is then not made. One hook for the process; install it only while no other thread uses
// the file wrappers.

enum class TFileOp : uint8_t {
    Open, Create, Write, SyncFile, SyncDir, Rename, Delete, CheckDir,
    // Seen only by the call hook below.
    Read, Seek, SetSize, Close, Lock, Chmod, Chown
};
using TFileOpHook = std::function<int(TFileOp op, const std::string& name)>;

// Installs a hook (an empty one removes it); returns the one it replaces.
TFileOpHook SetFileOpHook(TFileOpHook hook);

// For the library's other file code: 0 when op on name may go ahead, else the errno the hook
// chose for its failure.
int FileOpFailure(TFileOp op, const UnicodeString& name);

// ---------------------------------------------------------------------------------------
// For tests that stop a process part way: a hook that watches, just before it is made, every
// system call of the file layer (the file streams, the functions above, the huge-file
// routines). It observes only; it cannot fail or skip the call. handle is the descriptor,
// or -1 for a call by name, where data/count are the UTF-8 name and its length (for a
// rename, the new name). For Write, data/count are the bytes about to be written; for Read,
// the buffer and the count asked; for SetSize, count is the new size; for Seek, the offset
// as given; for Lock, the first byte of the range; for Chmod and Chown, the mode or the
// owner. A hook must not throw; it may end the process.

struct TFileCall {
    TFileOp op;
    int handle;
    const void* data;
    int64_t count;
};
using TFileCallHook = void (*)(const TFileCall& call);

// Installs a hook (nullptr removes it); returns the previous one.
TFileCallHook SetFileCallHook(TFileCallHook hook);

namespace detail {
extern std::atomic<TFileCallHook> gFileCallHook;
}

// Reports a call about to be made; one atomic load when no hook is installed.
inline void NoteFileCall(TFileOp op, int handle, const void* data = nullptr, int64_t count = 0) {
    if (TFileCallHook hook = detail::gFileCallHook.load(std::memory_order_acquire))
        hook(TFileCall{op, handle, data, count});
}
inline void NoteFileCall(TFileOp op, const std::string& name) {
    NoteFileCall(op, -1, name.c_str(), int64_t(name.size()));
}

}  // namespace mox

#endif  // MOX_RTL_FILE_OPS_H
