// Replacing a file in one step: the new content is written to a new file beside it (in a
// directory of the process's own), flushed, and renamed over it, so that the name holds the
// complete old file or the complete new one at every moment, whatever stops the process.
// Private to the library.
#ifndef MOX_RTL_REPLACE_FILE_H
#define MOX_RTL_REPLACE_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "mox/rtl.h"

namespace mox {

class TCheckedFileStream;

// Where a native name leads: every symbolic link on the way, in its directories and at its
// end, is followed here, one after the other, to a path without links whose last name need
// not exist (every directory on the way must: ENOENT). Replacing that name changes what
// every link to it shows and leaves the links as they are.
//
// A link that stands in a sticky, world-writable directory (the /tmp case, where anyone may
// plant one under a name another user is about to write) is followed only when it belongs
// to the process's effective user or to the directory's owner. It is the rule the system
// applies to the links it follows when its protection is on; the library follows these
// links itself, so it applies the rule itself, whatever the system's setting.
struct TResolvedName {
    std::string Path;  // "" on failure
    int Error = 0;     // the errno of the failure: ELOOP for a cycle, EACCES for a refused link
    std::string Link;  // the link refused by the rule above
};
TResolvedName ResolveName(const std::string& path);

// Why ResolveName refused a link, for messages: "the symbolic link "<link>" in a sticky
// world-writable directory belongs to another user; it is not followed."
std::string RefusedLinkText(const std::string& link);

// The new file of a replacement. It is made inside a directory of the process's own, made
// for it beside the target and named ".<target's name>.<what>-XXXXXX" so that what a crash
// leaves says what it is, under the target's name; from then on the file is reached only
// through its descriptor, and the directory and the target's directory through theirs. No
// other user can enter or change a directory of mode 0700, nor rename it where the target's
// directory is sticky: nothing that a name of the replacement shows can be exchanged for
// another user's file or link before the rename. Writes and flushes go through the file
// layer's checks. Destroying the object closes the file and, unless it replaced the target,
// deletes it and the directory.
class TReplacementFile : public THandleStream {
public:
    // Makes the directory (0700) and the new file in it exclusively (no existing file is ever
    // opened or emptied), with the permission bits mode, as the process's umask leaves them.
    // nullptr and err on failure; nothing is left then.
    static std::unique_ptr<TReplacementFile> Create(const std::string& target, const char* what, mode_t mode,
                                                    int& err);
    ~TReplacementFile() override;

    int32_t Write(const void* buffer, int32_t count) override;

    // Gives the new file the owner, group and permission bits (setuid, setgid and sticky
    // included) of old. 0, or the errno of the refusal (EPERM when the process may not give
    // the file that owner or group, or the system dropped a bit). Call it before the content
    // is written, to refuse early, and again after: the writes of a process without the
    // privilege clear the setuid and setgid bits.
    int KeepOwnerAndMode(const struct stat& old);
    // fsync; 0 or an errno.
    int Sync();
    // Hands the descriptor over to a stream that the hook knows by name (the target's, once
    // it is renamed there); the file stays where it is until it replaces the target or the
    // object goes.
    std::unique_ptr<TCheckedFileStream> HandOver(std::string name);
    // Renames the new file over the target in one step, then removes the directory (an empty
    // directory that cannot be removed stays); 0 or an errno of the rename. Without replace,
    // only to a target no file stands under (EEXIST), decided by the rename itself. From then
    // on the file is the target's and is no longer deleted.
    int ReplaceTarget(bool replace = true);
    // Flushes the directory of the target, so that the rename survives a power loss.
    int SyncDirectory();

    // The new file's path, inside its directory.
    const std::string& Name() const noexcept { return FName; }
    const std::string& Target() const noexcept { return FTarget; }

private:
    TReplacementFile(int parent, std::string target, std::string dirName);
    void RemoveDirectory() noexcept;

    std::string FTarget, FLeaf;   // the target, and its last name (also the new file's)
    std::string FDirPath, FDirLeaf;  // the directory: its path, and its name beside the target
    std::string FName;
    int FParent = -1;  // the target's directory
    int FDir = -1;     // the directory of the new file; -1 once it is removed
    bool FDirMade = true;  // the directory under FDirLeaf is the one made for the file
    bool FCreated = false;
    bool FReplaced = false;
};

}  // namespace mox

#endif  // MOX_RTL_REPLACE_FILE_H
