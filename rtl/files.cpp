/*
 * Implements blocking read, write, seek and resize over a POSIX descriptor, the file stream's
 * open, and file helpers that take UTF-16 names. Each read, write, seek, resize and close of a
 * descriptor is first reported through NoteFileCall, so a call hook sees it before it is made. A
 * file stream opens through OpenByName, takes its sharing lock with FileShareLock, and only then
 * truncates a created file. A failure at any of these steps closes the descriptor and raises with
 * OpenFailureText's reason and the errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mox/rtl.h"
#include "rtl/file_ops.h"

namespace mox {
namespace {

std::string ErrorText(int err) { return std::strerror(err); }

}  // namespace

THandleStream::~THandleStream() {
    if (FHandle >= 0) {
        NoteFileCall(TFileOp::Close, FHandle);
        ::close(FHandle);
    }
}

// Loops until count bytes arrive or read returns 0, retrying EINTR, so a short result means end of
// file: asking for 100 bytes with 40 left returns 40.
int32_t THandleStream::Read(void* buffer, int32_t count) {
    if (count <= 0) return 0;
    auto* p = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        NoteFileCall(TFileOp::Read, FHandle, p + done, count - done);
        ssize_t n = ::read(FHandle, p + done, size_t(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            throw EReadError("Stream read error: " + ErrorText(err), err);
        }
        if (n == 0) break;
        done += int32_t(n);
    }
    return done;
}

int32_t THandleStream::Write(const void* buffer, int32_t count) {
    if (count <= 0) return 0;
    auto* p = static_cast<const uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        NoteFileCall(TFileOp::Write, FHandle, p + done, count - done);
        ssize_t n = ::write(FHandle, p + done, size_t(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            throw EWriteError("Stream write error: " + ErrorText(err), err);
        }
        // A write that makes no progress ends the loop, so the caller gets a count short of what
        // it asked for instead of an exception.
        if (n == 0) break;
        done += int32_t(n);
    }
    return done;
}

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
    int whence = origin == soBeginning ? SEEK_SET : origin == soCurrent ? SEEK_CUR : SEEK_END;
    NoteFileCall(TFileOp::Seek, FHandle, nullptr, offset);
    off_t r = ::lseek(FHandle, off_t(offset), whence);
    if (r < 0) {
        const int err = errno;
        throw EStreamError("Seek error: " + ErrorText(err), err);
    }
    return int64_t(r);
}

void THandleStream::SetSize(int64_t newSize) {
    auto fail = [](int err) { throw EStreamError("Cannot change the stream size: " + ErrorText(err), err); };
    if (newSize < 0) fail(EINVAL);
    struct stat st;
    if (::fstat(FHandle, &st) != 0) fail(errno);
    // Records whether fallocate claimed the range; only then is ftruncate skipped, because
    // fallocate with mode 0 has already extended the size.
    bool reserved = false;
    if (newSize > st.st_size) {
        // Growth claims real blocks now, so that a full disk or a size limit refuses the
        // SetSize instead of a later write into the new range.
        NoteFileCall(TFileOp::SetSize, FHandle, nullptr, newSize);
        int err;
        do {
            err = ::fallocate(FHandle, 0, st.st_size, newSize - st.st_size) == 0 ? 0 : errno;
        } while (err == EINTR);
        reserved = err == 0;
        // EOPNOTSUPP, EINVAL and ENOSYS mean the file system cannot reserve, so the code falls
        // through to a plain ftruncate instead of failing.
        if (err && err != EOPNOTSUPP && err != EINVAL && err != ENOSYS) {
            // Whatever part was claimed goes back: the file keeps its size.
            NoteFileCall(TFileOp::SetSize, FHandle, nullptr, st.st_size);
            (void)::ftruncate(FHandle, st.st_size);
            fail(err);
        }
    }
    if (!reserved) {  // a shrink, or a file system that cannot reserve
        NoteFileCall(TFileOp::SetSize, FHandle, nullptr, newSize);
        if (::ftruncate(FHandle, off_t(newSize)) != 0) fail(errno);
    }
    // The position ends at the new size: growing a file from 10 to 4096 bytes leaves it at 4096.
    Seek(newSize, soBeginning);
}

TFileStream::TFileStream(const UnicodeString& fileName, uint16_t mode)
    : THandleStream(-1), FFileName(fileName), FNativeName(FileNameToNative(fileName)) {
    Open(mode);
}

TFileStream::TFileStream(TNativeName name, uint16_t mode)
    : THandleStream(-1), FFileName(Utf8ToUnicode(name.Path)), FNativeName(name.Path) {
    Open(mode);
}

void TFileStream::Open(uint16_t mode) {
    // Create is recognised only when the whole high byte equals fmCreate; otherwise the low two
    // bits pick the access, and any other value there opens read-only.
    bool create = (mode & 0xFF00) == fmCreate;
    int flags = 0;
    if (create) {
        flags |= O_RDWR | O_CREAT;
    } else {
        switch (mode & 0x0003) {
            case fmOpenWrite: flags |= O_WRONLY; break;
            case fmOpenReadWrite: flags |= O_RDWR; break;
            default: flags |= O_RDONLY; break;
        }
    }
    auto fail = [&](int err) {
        const std::string name = UnicodeToUtf8(FFileName);
        const std::string reason = OpenFailureText(err);
        if (create) throw EFCreateError("Cannot create file \"" + name + "\". " + reason, err);
        throw EFOpenError("Cannot open file \"" + name + "\". " + reason, err);
    };
    FHandle = OpenByName(FNativeName, flags);
    if (FHandle < 0) fail(errno);
    auto refuse = [&](int err) {
        NoteFileCall(TFileOp::Close, FHandle);
        ::close(FHandle);
        // Reset before raising so that the destructor does not close the descriptor a second time.
        FHandle = -1;
        fail(err);
    };
    // Lock before truncating so that a file someone holds is never emptied under them.
    if (int err = FileShareLock(FHandle, mode)) refuse(err);
    if (create) {
        NoteFileCall(TFileOp::SetSize, FHandle, nullptr, 0);
        if (::ftruncate(FHandle, 0) != 0) refuse(errno);
    }
}

// ---------------------------------------------------------------------------------------

std::string FileNameToNative(const UnicodeString& fileName) { return UnicodeToUtf8(fileName); }

bool FileExists(const UnicodeString& fileName) {
    struct stat st;
    // Follows links, so a dangling link or a directory counts as absent.
    return ::stat(FileNameToNative(fileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DeleteFile(const UnicodeString& fileName) {
    return ::unlink(FileNameToNative(fileName).c_str()) == 0;
}

bool RenameFile(const UnicodeString& oldName, const UnicodeString& newName) {
    return ::rename(FileNameToNative(oldName).c_str(), FileNameToNative(newName).c_str()) == 0;
}

// Equal strings are the same file without touching the disk; otherwise both names must stat,
// following links, to the same device and inode, so hard and symbolic links match and a missing
// file never does.
bool SameFile(const UnicodeString& a, const UnicodeString& b) {
    if (a == b) return true;
    struct stat sa, sb;
    if (::stat(FileNameToNative(a).c_str(), &sa) != 0 || ::stat(FileNameToNative(b).c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace mox
