// The few file operations on which a file rewrite stakes the user's data: opening and
// creating, writing, flushing to the disk, renaming without replacing and deleting. They go
// through one place so that each result is checked and so that tests can make any single
// call fail (a full disk, a directory that refuses new files, a rename that loses a race)
// without depending on permissions, which refuse nothing to root. Private to the library.
#ifndef MOX_RTL_FILE_OPS_H
#define MOX_RTL_FILE_OPS_H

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

enum class TFileOp : uint8_t { Open, Create, Write, SyncFile, SyncDir, Rename, Delete, CheckDir };
using TFileOpHook = std::function<int(TFileOp op, const std::string& name)>;

// Installs a hook (an empty one removes it); returns the one it replaces.
TFileOpHook SetFileOpHook(TFileOpHook hook);

// For the library's other file code: 0 when op on name may go ahead, else the errno the hook
// chose for its failure.
int FileOpFailure(TFileOp op, const UnicodeString& name);

}  // namespace mox

#endif  // MOX_RTL_FILE_OPS_H
