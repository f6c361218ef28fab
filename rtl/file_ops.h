// The few file operations on which a file rewrite stakes the user's data: opening and
// creating, writing, flushing to the disk, renaming without replacing, deleting, and making
// and removing the private directory a replacement works in. They go
// through one place so that each result is checked and so that tests can make any single
// call fail (a full disk, a directory that refuses new files, a rename that loses a race)
// without depending on permissions, which refuse nothing to root. Private to the library.
//
// Names here are native: the bytes the system uses. A name the caller gave in UTF-16 is
// converted once (FileNameToNative); a name the system gave (a link's target, a directory,
// a temporary file beside it) is used as it is, valid UTF-8 or not.
#ifndef MOX_RTL_FILE_OPS_H
#define MOX_RTL_FILE_OPS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/types.h>

#include "mox/rtl.h"

namespace mox {

// A file stream whose writes go through the hook, and which can be flushed to the disk.
class TCheckedFileStream : public THandleStream {
public:
    // Opens a native name with a TFileStream mode word; raises as TFileStream does.
    TCheckedFileStream(const std::string& nativeName, uint16_t mode);
    // Takes over fd, an open file the library made itself, now under nativeName (the name
    // the hook sees; it is never opened).
    TCheckedFileStream(int fd, std::string nativeName) noexcept;
    int32_t Write(const void* buffer, int32_t count) override;
    // fsync of the file; 0 or the errno of the failure.
    int Sync();
    const std::string& NativeName() const noexcept { return FName; }

private:
    std::string FName;
};

// Takes on fd the sharing locks of a TFileStream mode word (the table in rtl.h) and checks
// them against every other opener of the file, in this process or another; fd must be an
// open of its own (not a duplicate of another opener's). Returns 0, or the errno of the
// refusal: EWOULDBLOCK when another opener's sharing and this one exclude each other. The
// locks go with the last descriptor of this open.
int FileShareLock(int fd, uint16_t mode);

// Opens a native name with open(2) flags (O_CLOEXEC and O_NOCTTY added; O_CREAT makes it a
// Create, otherwise an Open, for the call hook) without ever waiting: a pipe or a socket is
// refused with ESPIPE, whatever the flags and whether or not a peer has it open, and a
// directory with EISDIR, before anything reads, writes or locks them (O_TRUNC, which acts
// within the open, leaves both as they are). Anything else, a device too, is then an
// ordinary blocking descriptor. Returns it, or -1 with errno.
int OpenByName(const std::string& path, int flags, mode_t mode = 0666);

// Why an open failed, as a file stream's message says it: the library's own refusals
// (EWOULDBLOCK from sharing, ESPIPE for a pipe) in words a user can act on, others as the
// system says.
std::string OpenFailureText(int err);

// Opens fileName with a TFileStream mode word. Raises EFCreateError or EFOpenError as
// TFileStream does, naming the file and the reason.
std::unique_ptr<TCheckedFileStream> FileOpOpen(const std::string& fileName, uint16_t mode);

// Renames from to to. Without replace, an existing to is never overwritten (EEXIST); with
// replace, an existing to is replaced in one step. Returns 0 or the errno of the failure.
int FileOpRename(const std::string& from, const std::string& to, bool replace);

// Deletes a file; 0 or an errno.
int FileOpDelete(const std::string& fileName);

// Flushes the directory that holds fileName, so that renames, creations and deletions in it
// survive a power loss; 0 or an errno.
int FileOpSyncDir(const std::string& fileName);

// Whether a new file may be made in the directory that holds fileName; 0 or an errno.
int FileOpCheckDirWritable(const std::string& fileName);

// Whether any directory entry (a dangling link included) has this name.
bool FileOpExists(const std::string& fileName);

// A native name as messages show it: UTF-8, with U+FFFD for bytes that are not.
std::string DisplayName(const std::string& fileName);

// Gives the file behind to the permission bits of the file behind from (best effort).
void FileOpCopyPermissions(const TCheckedFileStream& from, const TCheckedFileStream& to) noexcept;

// ---------------------------------------------------------------------------------------
// For tests: a hook called before each operation above with the operation and the native
// name it concerns. A nonzero result is taken as the errno of a failure of that call, which
// is then not made. One hook for the process; install it only while no other thread uses
// the file wrappers.

enum class TFileOp : uint8_t {
    Open, Create, Write, SyncFile, SyncDir, Rename, Delete, CheckDir, MakeDir, RemoveDir,
    // Seen only by the call hook below.
    Read, Seek, SetSize, Close, Lock, Chmod, Chown
};
using TFileOpHook = std::function<int(TFileOp op, const std::string& name)>;

// Installs a hook (an empty one removes it); returns the one it replaces.
TFileOpHook SetFileOpHook(TFileOpHook hook);

// For the library's other file code: 0 when op on name may go ahead, else the errno the hook
// chose for its failure.
int FileOpFailure(TFileOp op, const std::string& name);

// ---------------------------------------------------------------------------------------
// For tests that stop a process part way: a hook that watches, just before it is made, every
// system call of the file layer (the file streams, the functions above, the huge-file
// routines). It observes only; it cannot fail or skip the call. handle is the descriptor,
// or -1 for a call by name, where data/count are the native name and its length (for a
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
