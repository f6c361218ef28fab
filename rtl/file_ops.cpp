#include "rtl/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace mox {
namespace {

std::mutex gHookLock;
std::shared_ptr<const TFileOpHook> gHook;
std::atomic<bool> gHooked{false};

// 0 when the operation may go ahead, else the errno the hook chose.
int Ask(TFileOp op, const std::string& name) {
    if (!gHooked.load(std::memory_order_acquire)) return 0;
    std::shared_ptr<const TFileOpHook> hook;
    {
        std::lock_guard<std::mutex> lock(gHookLock);
        hook = gHook;
    }
    return hook && *hook ? (*hook)(op, name) : 0;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Sharing is kept with open-file-description locks in four regions far beyond any file's
// content, one per fact an opener states: it reads, it writes, it denies reads, it denies
// writes. An opener first locks a byte in the region of each fact it states, then looks for
// another open holding any byte in each region it conflicts with; of two openers that race,
// the later look always sees the earlier's locks, so both may be refused but never both
// admitted. A descriptor that can read takes a shared lock on the first byte of a region; a
// write-only one can only take exclusive locks and takes a byte of its own further in. So
// openers that do not conflict never turn each other away.
constexpr off_t kSlots = off_t(1) << 32;
constexpr off_t kShareLockBase = INT64_MAX - 4 * kSlots;
enum : unsigned { kRead = 1, kWrite = 2 };
enum TShareFact : unsigned { kReads, kWrites, kDeniesReads, kDeniesWrites };

// One F_OFD_SETLK or F_OFD_GETLK; for a look, EWOULDBLOCK when another open holds a byte.
int ShareLock(int fd, int cmd, short type, off_t start, off_t length) {
    struct flock fl = {};  // l_pid must be 0 for these commands
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    NoteFileCall(TFileOp::Lock, fd, nullptr, start);
    while (::fcntl(fd, cmd, &fl) != 0) {
        if (errno == EINTR) continue;
        return errno == EACCES ? EWOULDBLOCK : errno;
    }
    return cmd == F_OFD_GETLK && fl.l_type != F_UNLCK ? EWOULDBLOCK : 0;
}

off_t RegionOf(TShareFact fact) { return kShareLockBase + off_t(fact) * kSlots; }

int StateFact(int fd, bool canRead, TShareFact fact) {
    if (canRead) return ShareLock(fd, F_OFD_SETLK, F_RDLCK, RegionOf(fact), 1);
    // A byte no other write-only opener holds: start anywhere, move on while taken.
    static std::atomic<uint64_t> counter{0};
    uint64_t x = (uint64_t(::getpid()) << 32) ^ (counter.fetch_add(1) << 12) ^ uint64_t(fd);
    x = (x ^ (x >> 31)) * 0x9E3779B97F4A7C15ull;
    for (int attempt = 0; attempt < 64; ++attempt) {
        const off_t slot = 1 + off_t((x + uint64_t(attempt)) % uint64_t(kSlots - 1));
        int err = ShareLock(fd, F_OFD_SETLK, F_WRLCK, RegionOf(fact) + slot, 1);
        if (err != EWOULDBLOCK) return err;
    }
    return EWOULDBLOCK;
}

int SeekFact(int fd, TShareFact fact) { return ShareLock(fd, F_OFD_GETLK, F_WRLCK, RegionOf(fact), kSlots); }

}  // namespace

int FileShareLock(int fd, uint16_t mode) {
    unsigned access = kRead | kWrite, denies = kRead | kWrite;
    if ((mode & 0xFF00) != fmCreate) {
        if ((mode & 0x0003) == fmOpenWrite) access = kWrite;
        else if ((mode & 0x0003) != fmOpenReadWrite) access = kRead;
    }
    switch (mode & 0x00F0) {
        case fmShareDenyNone: denies = 0; break;
        case fmShareDenyRead: denies = kRead; break;
        case fmShareDenyWrite: denies = kWrite; break;
        default: break;  // compatibility, exclusive and undefined values deny everything
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    const bool canRead = (flags & O_ACCMODE) != O_WRONLY;
    int err = 0;
    for (unsigned a : {kRead, kWrite}) {
        if (!err && (access & a)) err = StateFact(fd, canRead, a == kRead ? kReads : kWrites);
        if (!err && (denies & a)) err = StateFact(fd, canRead, a == kRead ? kDeniesReads : kDeniesWrites);
    }
    for (unsigned a : {kRead, kWrite}) {
        if (!err && (access & a)) err = SeekFact(fd, a == kRead ? kDeniesReads : kDeniesWrites);
        if (!err && (denies & a)) err = SeekFact(fd, a == kRead ? kReads : kWrites);
    }
    if (err) (void)ShareLock(fd, F_OFD_SETLK, F_UNLCK, kShareLockBase, 0);
    // A file system that keeps no locks cannot share; refusing every open there would make
    // its files unusable, so the open goes on as an opener that takes no lock.
    if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return 0;
    return err;
}

namespace {

// O_NONBLOCK makes the open of a regular file that another program holds a lease on (a file
// server caching it) fail at once, where an open waits for the holder to let go: that file
// is opened again without it, through a path descriptor, which holds the same file whatever
// the name shows meanwhile (a pipe put there is never waited on).
int OpenLeased(const std::string& path, int flags, mode_t mode) {
    const int at = ::open(path.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
    if (at < 0) return errno = EWOULDBLOCK, -1;
    struct stat st;
    int fd = -1;
    if (::fstat(at, &st) == 0 && S_ISREG(st.st_mode)) {
        const std::string self = "/proc/self/fd/" + std::to_string(at);
        do {
            NoteFileCall(TFileOp::Open, path);
            fd = ::open(self.c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_NOCTTY | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
    } else {
        errno = EWOULDBLOCK;
    }
    // Without /proc, nothing but the lease stood in the way.
    const int err = fd < 0 && errno == ENOENT ? EWOULDBLOCK : errno;
    ::close(at);
    errno = err;
    return fd;
}

}  // namespace

int OpenByName(const std::string& path, int flags, mode_t mode) {
    auto isPipe = [](mode_t m) { return S_ISFIFO(m) || S_ISSOCK(m); };
    // Opened, even for a moment, another program's pipe would let its other end go on, into
    // a peer that is gone: refused unopened. What the name shows may change before the open,
    // and without O_NONBLOCK a pipe's open waits for its other end, for ever if none comes.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && isPipe(st.st_mode)) {
        errno = ESPIPE;
        return -1;
    }
    int fd;
    do {
        NoteFileCall((flags & O_CREAT) ? TFileOp::Create : TFileOp::Open, path);
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EWOULDBLOCK) fd = OpenLeased(path, flags, mode);
    if (fd < 0) {
        // The refusal of a write-only open of a pipe nobody reads, and of any open of a
        // socket; a device without its driver says the same and keeps that reason.
        const int err = errno;
        errno = err == ENXIO && ::stat(path.c_str(), &st) == 0 && isPipe(st.st_mode) ? ESPIPE : err;
        return -1;
    }
    int err = 0;
    if (::fstat(fd, &st) != 0) err = errno;
    else if (S_ISDIR(st.st_mode)) err = EISDIR;  // opens read-only, and then fails every use obscurely
    else if (isPipe(st.st_mode)) err = ESPIPE;
    else if (const int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
    if (err) {
        NoteFileCall(TFileOp::Close, fd);
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string OpenFailureText(int err) {
    // The system's own words ("Resource temporarily unavailable", "Illegal seek") say
    // nothing to a user here.
    if (err == EWOULDBLOCK) return "The file is in use by another opener.";
    if (err == ESPIPE) return "The file is a pipe or a socket; a stream must be able to seek in its file.";
    return std::strerror(err);
}

int FileOpFailure(TFileOp op, const std::string& name) { return Ask(op, name); }

std::string DisplayName(const std::string& fileName) { return UnicodeToUtf8(Utf8ToUnicode(fileName)); }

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

namespace {

// A file opened exactly as TFileStream opens one (messages, sharing, truncation), whose
// descriptor then passes on.
class TOpenedByName : public TFileStream {
public:
    TOpenedByName(const std::string& name, uint16_t mode) : TFileStream(TNativeName{name}, mode) {}
    int Release() noexcept {
        const int fd = FHandle;
        FHandle = -1;
        return fd;
    }
};

}  // namespace

TCheckedFileStream::TCheckedFileStream(const std::string& nativeName, uint16_t mode)
    : THandleStream(TOpenedByName(nativeName, mode).Release()), FName(nativeName) {}

TCheckedFileStream::TCheckedFileStream(int fd, std::string nativeName) noexcept
    : THandleStream(fd), FName(std::move(nativeName)) {}

int32_t TCheckedFileStream::Write(const void* buffer, int32_t count) {
    // An injected failure looks like the system's own.
    if (count > 0) {
        if (int err = Ask(TFileOp::Write, NativeName()))
            throw EWriteError(std::string("Stream write error: ") + std::strerror(err), err);
    }
    return THandleStream::Write(buffer, count);
}

int TCheckedFileStream::Sync() {
    if (int err = Ask(TFileOp::SyncFile, NativeName())) return err;
    NoteFileCall(TFileOp::SyncFile, Handle());
    while (::fsync(Handle()) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::unique_ptr<TCheckedFileStream> FileOpOpen(const std::string& fileName, uint16_t mode) {
    bool create = (mode & 0xFF00) == fmCreate;
    if (int err = Ask(create ? TFileOp::Create : TFileOp::Open, fileName)) {
        std::string text = "\"";
        text.append(DisplayName(fileName)).append("\". ").append(std::strerror(err));
        if (create) throw EFCreateError("Cannot create file " + text, err);
        throw EFOpenError("Cannot open file " + text, err);
    }
    return std::make_unique<TCheckedFileStream>(fileName, mode);
}

int FileOpRename(const std::string& a, const std::string& b, bool replace) {
    if (int err = Ask(TFileOp::Rename, b)) return err;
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

int FileOpDelete(const std::string& fileName) {
    if (int err = Ask(TFileOp::Delete, fileName)) return err;
    NoteFileCall(TFileOp::Delete, fileName);
    return ::unlink(fileName.c_str()) == 0 ? 0 : errno;
}

int FileOpSyncDir(const std::string& fileName) {
    if (int err = Ask(TFileOp::SyncDir, fileName)) return err;
    const std::string dir = DirectoryOf(fileName);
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

int FileOpCheckDirWritable(const std::string& fileName) {
    if (int err = Ask(TFileOp::CheckDir, fileName)) return err;
    const std::string dir = DirectoryOf(fileName);
    NoteFileCall(TFileOp::CheckDir, dir);
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

bool FileOpExists(const std::string& fileName) {
    struct stat st;
    return ::lstat(fileName.c_str(), &st) == 0;
}

void FileOpCopyPermissions(const TCheckedFileStream& from, const TCheckedFileStream& to) noexcept {
    struct stat st;
    if (::fstat(from.Handle(), &st) != 0) return;
    NoteFileCall(TFileOp::Chmod, to.Handle(), nullptr, st.st_mode & 07777);
    (void)::fchmod(to.Handle(), st.st_mode & 07777);
}

}  // namespace mox
