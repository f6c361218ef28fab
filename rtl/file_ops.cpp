#include "rtl/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace mox {
namespace {

std::mutex gHookLock;
std::shared_ptr<const TFileOpHook> gHook;
std::atomic<bool> gHooked{false};

// 0 when the operation may go ahead, else the errno the hook chose.
int Ask(TFileOp op, const UnicodeString& name) {
    if (!gHooked.load(std::memory_order_acquire)) return 0;
    std::shared_ptr<const TFileOpHook> hook;
    {
        std::lock_guard<std::mutex> lock(gHookLock);
        hook = gHook;
    }
    return hook && *hook ? (*hook)(op, UnicodeToUtf8(name)) : 0;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace detail {
std::atomic<TFileCallHook> gFileCallHook{nullptr};
}

TFileCallHook SetFileCallHook(TFileCallHook hook) {
    return detail::gFileCallHook.exchange(hook, std::memory_order_acq_rel);
}

TFileOpHook SetFileOpHook(TFileOpHook hook) {
    std::lock_guard<std::mutex> lock(gHookLock);
    TFileOpHook old = gHook ? *gHook : TFileOpHook();
    gHook = hook ? std::make_shared<const TFileOpHook>(std::move(hook)) : nullptr;
    gHooked.store(gHook != nullptr, std::memory_order_release);
    return old;
}

int32_t TCheckedFileStream::Write(const void* buffer, int32_t count) {
    if (count > 0) {
        if (int err = Ask(TFileOp::Write, FileName())) {
            errno = err;
            return 0;
        }
    }
    return TFileStream::Write(buffer, count);
}

int TCheckedFileStream::Sync() {
    if (int err = Ask(TFileOp::SyncFile, FileName())) return err;
    NoteFileCall(TFileOp::SyncFile, Handle());
    while (::fsync(Handle()) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::unique_ptr<TCheckedFileStream> FileOpOpen(const UnicodeString& fileName, uint16_t mode) {
    bool create = (mode & 0xFF00) == fmCreate;
    if (int err = Ask(create ? TFileOp::Create : TFileOp::Open, fileName)) {
        std::string text = "\"";
        text.append(UnicodeToUtf8(fileName)).append("\". ").append(std::strerror(err));
        if (create) throw EFCreateError("Cannot create file " + text);
        throw EFOpenError("Cannot open file " + text);
    }
    return std::make_unique<TCheckedFileStream>(fileName, mode);
}

int FileOpRename(const UnicodeString& from, const UnicodeString& to, bool replace) {
    if (int err = Ask(TFileOp::Rename, to)) return err;
    std::string a = FileNameToNative(from), b = FileNameToNative(to);
    NoteFileCall(TFileOp::Rename, b);
    if (replace) return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // File systems without the flag: a hard link refuses an existing target just as well.
    NoteFileCall(TFileOp::Rename, b);
    if (::link(a.c_str(), b.c_str()) != 0) return errno;
    NoteFileCall(TFileOp::Delete, a);
    if (::unlink(a.c_str()) != 0) {
        err = errno;
        NoteFileCall(TFileOp::Delete, b);
        ::unlink(b.c_str());
        return err;
    }
    return 0;
}

int FileOpDelete(const UnicodeString& fileName) {
    if (int err = Ask(TFileOp::Delete, fileName)) return err;
    const std::string path = FileNameToNative(fileName);
    NoteFileCall(TFileOp::Delete, path);
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int FileOpSyncDir(const UnicodeString& fileName) {
    if (int err = Ask(TFileOp::SyncDir, fileName)) return err;
    const std::string dir = DirectoryOf(FileNameToNative(fileName));
    NoteFileCall(TFileOp::Open, dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    NoteFileCall(TFileOp::SyncDir, fd);
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    NoteFileCall(TFileOp::Close, fd);
    ::close(fd);
    // Some file systems cannot flush a directory; their entries are then as safe as they get.
    return err == EINVAL ? 0 : err;
}

int FileOpCheckDirWritable(const UnicodeString& fileName) {
    if (int err = Ask(TFileOp::CheckDir, fileName)) return err;
    const std::string dir = DirectoryOf(FileNameToNative(fileName));
    NoteFileCall(TFileOp::CheckDir, dir);
    return ::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

bool FileOpExists(const UnicodeString& fileName) {
    struct stat st;
    return ::lstat(FileNameToNative(fileName).c_str(), &st) == 0;
}

void FileOpCopyPermissions(const TCheckedFileStream& from, const TCheckedFileStream& to) noexcept {
    struct stat st;
    if (::fstat(from.Handle(), &st) != 0) return;
    NoteFileCall(TFileOp::Chmod, to.Handle(), nullptr, st.st_mode & 07777);
    (void)::fchmod(to.Handle(), st.st_mode & 07777);
}

}  // namespace mox
