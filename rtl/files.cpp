#include <fcntl.h>
#include <sys/file.h>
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

// Sharing becomes an advisory lock: modes that deny writers or everyone take an exclusive
// lock (a reader that only denies writers shares its lock with other such readers);
// fmShareDenyNone takes none. The compatibility mode is exclusive, as on the original
// platform.
int LockFor(uint16_t mode) {
    uint16_t share = mode & 0x00F0;
    uint16_t access = (mode & 0xFF00) == fmCreate ? fmOpenReadWrite : (mode & 0x0003);
    switch (share) {
        case fmShareDenyNone:
            return 0;
        case fmShareDenyWrite:
            return access == fmOpenRead ? LOCK_SH : LOCK_EX;
        default:
            return LOCK_EX;
    }
}

}  // namespace

THandleStream::~THandleStream() {
    if (FHandle >= 0) {
        NoteFileCall(TFileOp::Close, FHandle);
        ::close(FHandle);
    }
}

int32_t THandleStream::Read(void* buffer, int32_t count) {
    if (count <= 0) return 0;
    auto* p = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        NoteFileCall(TFileOp::Read, FHandle, p + done, count - done);
        ssize_t n = ::read(FHandle, p + done, size_t(count - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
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
        if (n <= 0) break;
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
    if (newSize >= 0) NoteFileCall(TFileOp::SetSize, FHandle, nullptr, newSize);
    if (newSize < 0 || ::ftruncate(FHandle, off_t(newSize)) != 0) {
        const int err = newSize < 0 ? EINVAL : errno;
        throw EStreamError("Cannot change the stream size: " + ErrorText(err), err);
    }
    Seek(newSize, soBeginning);
}

TFileStream::TFileStream(const UnicodeString& fileName, uint16_t mode)
    : THandleStream(-1), FFileName(fileName) {
    std::string path = FileNameToNative(fileName);
    bool create = (mode & 0xFF00) == fmCreate;
    int flags = O_CLOEXEC;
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
        std::string name = UnicodeToUtf8(fileName);
        if (create) throw EFCreateError("Cannot create file \"" + name + "\". " + ErrorText(err), err);
        throw EFOpenError("Cannot open file \"" + name + "\". " + ErrorText(err), err);
    };
    NoteFileCall(create ? TFileOp::Create : TFileOp::Open, path);
    FHandle = ::open(path.c_str(), flags, 0666);
    if (FHandle < 0) fail(errno);
    auto refuse = [&](int err) {
        NoteFileCall(TFileOp::Close, FHandle);
        ::close(FHandle);
        FHandle = -1;
        fail(err);
    };
    // Lock before truncating so that a file someone holds is never emptied under them.
    if (int lock = LockFor(mode)) {
        NoteFileCall(TFileOp::Lock, FHandle);
        if (::flock(FHandle, lock | LOCK_NB) != 0) refuse(errno);
    }
    if (create) {
        NoteFileCall(TFileOp::SetSize, FHandle, nullptr, 0);
        if (::ftruncate(FHandle, 0) != 0) refuse(errno);
    }
}

// ---------------------------------------------------------------------------------------

std::string FileNameToNative(const UnicodeString& fileName) { return UnicodeToUtf8(fileName); }

bool FileExists(const UnicodeString& fileName) {
    struct stat st;
    return ::stat(FileNameToNative(fileName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DeleteFile(const UnicodeString& fileName) {
    return ::unlink(FileNameToNative(fileName).c_str()) == 0;
}

bool RenameFile(const UnicodeString& oldName, const UnicodeString& newName) {
    return ::rename(FileNameToNative(oldName).c_str(), FileNameToNative(newName).c_str()) == 0;
}

bool SameFile(const UnicodeString& a, const UnicodeString& b) {
    if (a == b) return true;
    struct stat sa, sb;
    if (::stat(FileNameToNative(a).c_str(), &sa) != 0 || ::stat(FileNameToNative(b).c_str(), &sb) != 0)
        return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace mox
