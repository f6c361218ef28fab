// Native file routines of the huge-file functions: POSIX descriptors with 64-bit positions.
// Private to the library. A handle is a file descriptor; every negative value means failure.
// Every -1 result leaves errno at the system's reason, or at 0 when the refusal is the
// library's own (a file that is not a regular file, the output naming the input); a read
// that comes up short at the end of the file is no failure and leaves errno alone.
#ifndef MOX_RTL_HUGE_FILE_IO_H
#define MOX_RTL_HUGE_FILE_IO_H

#include <cstdint>

#include <memory>

#include "mox/rtl.h"
#include "rtl/replace_file.h"

namespace mox {

// Opens an existing file for reading, with a sequential-read hint, without waiting on a
// pipe. Returns -1 on failure: EISDIR for a directory, ESPIPE for a pipe or a socket.
int32_t HugeFileOpen(const UnicodeString& fileName);

// The output of a huge-file function: written to a new file beside the output name (beside
// its final target when the name is a symbolic link), inside a directory of the process's
// own named ".<name>.mox-output-XXXXXX" (TReplacementFile), and renamed over the name only
// by Publish. Until then an older file of that name stays as it was; an output never
// published is deleted, with its directory, when the object goes.
class THugeFileOutput {
public:
    THugeFileOutput() = default;
    ~THugeFileOutput();
    THugeFileOutput(const THugeFileOutput&) = delete;
    THugeFileOutput& operator=(const THugeFileOutput&) = delete;

    // Checks the name and makes the new file. Links are followed as ResolveName says. A file
    // that already stands under the name is opened as it stands at the final name (a link
    // put there meanwhile is not followed; no waiting on a device or a pipe; no terminal
    // taken) and must be a regular file this process may write, not the file input (same
    // name, hard link or symbolic link; compared on the opened files) and not held by a
    // stream (the advisory lock of the file streams' exclusive modes is taken on it and kept
    // until it is replaced); the new file then gets its owner, group and permission bits,
    // and is refused where the process cannot give them. A new name gets a file with mode
    // 0666 less what the input's mode lacks, as the umask leaves it. False with errno on
    // failure (0 for a refusal of the library's own); nothing under the name has changed.
    // An input below 0 means none.
    bool Create(const UnicodeString& fileName, int32_t input);
    // Writes all count bytes unless the system fails. Returns count, or -1.
    int32_t Write(const void* buffer, int32_t count);
    // The link that Create refused (ResolveName), or "".
    const std::string& RefusedLink() const noexcept { return FRefusedLink; }
    // Whether an older file stood under the name when the output was created.
    bool ReplacesAFile() const noexcept { return FHeld >= 0; }
    // Cuts the new file to size bytes; 0 or an errno.
    int CutTo(int64_t size);
    // Flushes the new file, renames it over the name in one step and flushes the directory.
    // 0 or an errno (EEXIST when another file than the older one, if any, stands under the
    // name by then); the output is in place unless the failure came before the rename.
    int Publish();

private:
    int FHeld = -1;  // an older file under the name
    struct stat FOlder {};  // its owner, group and mode
    std::unique_ptr<TReplacementFile> FFile;
    std::string FRefusedLink;
};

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
