// POSIX side of the huge-file functions.
#include "rtl/huge_file_io.h"
#include "rtl/file_ops.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mox {

namespace {

// Closes fd on a failed way out, leaving errno as the failure set it (err), or 0 when the
// refusal is ours and the system gave no reason.
int32_t Refuse(int fd, int err) noexcept {
    NoteFileCall(TFileOp::Close, fd);
    ::close(fd);
    errno = err;
    return -1;
}

int32_t ToHandle(int fd) {
    // Descriptors are small integers; one beyond the handle range would be unusable here.
    if (fd > INT32_MAX) return Refuse(fd, EMFILE);
    return static_cast<int32_t>(fd);
}

}  // namespace

int32_t HugeFileOpen(const UnicodeString& fileName) {
    // A directory (EISDIR) and a pipe (ESPIPE), which cannot be read as a file of a known
    // size, are refused; a pipe is not waited on.
    const int fd = OpenByName(FileNameToNative(fileName), O_RDONLY);
    if (fd < 0) return -1;
    // The input is read as fmOpenRead | fmShareDenyNone opens: a stream that denies reading
    // keeps it out.
    if (int err = FileShareLock(fd, fmOpenRead | fmShareDenyNone)) return Refuse(fd, err);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return ToHandle(fd);
}

THugeFileOutput::~THugeFileOutput() {
    FFile.reset();
    HugeFileClose(FHeld);
}

bool THugeFileOutput::Create(const UnicodeString& fileName, int32_t input) {
    int err = 0;
    struct stat source {};
    source.st_mode = 0666;
    if (input >= 0 && ::fstat(input, &source) != 0) return false;
    const TResolvedName resolved = ResolveName(FileNameToNative(fileName));
    if (resolved.Path.empty()) {
        FRefusedLink = resolved.Link;
        errno = resolved.Error;
        return false;
    }
    const std::string& target = resolved.Path;
    // An older file is opened as it is: it may turn out to be the input. Nothing is
    // followed or waited on at the final name; what stands there is looked at first, and a
    // pipe or socket is not opened at all (opened, another program's pipe would let a peer
    // waiting in its open go on).
    struct stat named {};
    if (::lstat(target.c_str(), &named) == 0 && (S_ISFIFO(named.st_mode) || S_ISSOCK(named.st_mode))) {
        errno = ESPIPE;
        return false;
    }
    int fd;
    do {
        NoteFileCall(TFileOp::Open, target);
        fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    struct stat& st = FOlder;
    if (fd >= 0) {
        FHeld = fd;
        if (::fstat(fd, &st) != 0) return false;
        if (!S_ISREG(st.st_mode)) return errno = 0, false;
        if (input >= 0 && source.st_dev == st.st_dev && source.st_ino == st.st_ino) return errno = 0, false;
        // No sharing: the same advisory lock as the file streams' exclusive modes, held until
        // the file is replaced, so that a file another stream holds is never replaced under it.
        if (int lockErr = FileShareLock(fd, fmCreate | fmShareExclusive)) return errno = lockErr, false;
    } else if (errno != ENOENT) {
        return false;
    }
    // A new output is no more open than what it was made from.
    const mode_t mode = FHeld >= 0 ? 0600 : 0666 & source.st_mode;
    FFile = TReplacementFile::Create(target, "mox-output", mode, err);
    if (FFile && FHeld >= 0) err = FFile->KeepOwnerAndMode(st);
    if (!FFile || err) {
        FFile.reset();
        errno = err;
        return false;
    }
    (void)::posix_fadvise(FFile->Handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

int32_t THugeFileOutput::Write(const void* buffer, int32_t count) {
    if (int err = FileOpFailure(TFileOp::Write, FFile->Name())) {
        errno = err;
        return -1;
    }
    return HugeFileWrite(FFile->Handle(), buffer, count);
}

int THugeFileOutput::CutTo(int64_t size) {
    NoteFileCall(TFileOp::SetSize, FFile->Handle(), nullptr, size);
    return ::ftruncate(FFile->Handle(), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int THugeFileOutput::Publish() {
    // The writes of a process without the privilege cleared the setuid and setgid bits.
    if (FHeld >= 0) {
        if (int err = FFile->KeepOwnerAndMode(FOlder)) return err;
    }
    // The descriptor stays open through the rename: the new file is never opened again.
    if (int err = FFile->Sync()) return err;
    // The name must still show the older file, or nothing: a file another program saved
    // there meanwhile is left alone.
    struct stat now;
    if (::lstat(FFile->Target().c_str(), &now) == 0 &&
        (FHeld < 0 || now.st_dev != FOlder.st_dev || now.st_ino != FOlder.st_ino))
        return EEXIST;
    if (int err = FFile->ReplaceTarget(FHeld >= 0)) return err;
    HugeFileClose(FHeld);
    FHeld = -1;
    return FFile->SyncDirectory();
}

int32_t HugeFileRead(int32_t handle, void* buffer, int32_t count) {
    if (handle < 0 || count < 0 || (count > 0 && buffer == nullptr)) {
        errno = handle < 0 ? EBADF : EINVAL;
        return -1;
    }
    auto* p = static_cast<uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        NoteFileCall(TFileOp::Read, handle, p + done, count - done);
        const ssize_t n = ::read(handle, p + done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;  // end of file
        done += static_cast<int32_t>(n);
    }
    return done;
}

int32_t HugeFileWrite(int32_t handle, const void* buffer, int32_t count) {
    if (handle < 0 || count < 0 || (count > 0 && buffer == nullptr)) {
        errno = handle < 0 ? EBADF : EINVAL;
        return -1;
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    int32_t done = 0;
    while (done < count) {
        NoteFileCall(TFileOp::Write, handle, p + done, count - done);
        const ssize_t n = ::write(handle, p + done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {  // no progress: the device refuses more without saying why
            errno = 0;
            return -1;
        }
        done += static_cast<int32_t>(n);
    }
    return done;
}

int64_t HugeFileSeek(int32_t handle, int64_t distance, int32_t method) {
    static_assert(sizeof(off_t) == 8, "huge files need 64-bit file positions");
    int whence;
    switch (method) {
        case 0: whence = SEEK_SET; break;
        case 1: whence = SEEK_CUR; break;
        case 2: whence = SEEK_END; break;
        default: errno = EINVAL; return -1;
    }
    if (handle < 0) {
        errno = EBADF;
        return -1;
    }
    NoteFileCall(TFileOp::Seek, handle, nullptr, distance);
    const off_t r = ::lseek(handle, static_cast<off_t>(distance), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void HugeFileClose(int32_t handle) noexcept {
    if (handle < 0) return;
    NoteFileCall(TFileOp::Close, handle);
    ::close(handle);
}

}  // namespace mox
