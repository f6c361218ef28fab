#include "rtl/replace_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>

#include "rtl/file_ops.h"

namespace mox {
namespace {

std::string DirectoryPart(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NamePart(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Room for the prefix and suffix within the longest file name, cut between characters.
std::string ShortenedName(std::string name) {
    constexpr size_t kLongest = 200;
    if (name.size() <= kLongest) return name;
    size_t cut = kLongest;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    return name;
}

std::string RandomSuffix() {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        // Any spread will do: an existing name is only retried.
        static unsigned counter = 0;
        const unsigned long seed = static_cast<unsigned long>(::getpid()) * 2654435761u + ++counter;
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(seed >> (i * 5));
    }
    std::string out;
    for (unsigned char b : bytes) out += kDigits[b % (sizeof kDigits - 1)];
    return out;
}

// Each system call of a replacement goes through one of these, after the file layer's check.
// shown is the name the hooks see.

// A directory as a handle for the calls made in it (no read access needed), without
// following a link at its end; -1 and errno on failure.
int OpenDirectory(int at, const std::string& name, const std::string& shown) {
    if (int err = FileOpFailure(TFileOp::Open, shown)) {
        errno = err;
        return -1;
    }
    int fd;
    do {
        NoteFileCall(TFileOp::Open, shown);
        fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void CloseDirectory(int fd) noexcept {
    if (fd < 0) return;
    NoteFileCall(TFileOp::Close, fd);
    ::close(fd);
}

int MakeDirectory(int at, const std::string& name, const std::string& shown) {
    if (int err = FileOpFailure(TFileOp::MakeDir, shown)) return err;
    NoteFileCall(TFileOp::MakeDir, shown);
    return ::mkdirat(at, name.c_str(), 0700) == 0 ? 0 : errno;
}

int CreateExclusive(int at, const std::string& name, const std::string& shown, mode_t mode) {
    if (int err = FileOpFailure(TFileOp::Create, shown)) {
        errno = err;
        return -1;
    }
    int fd;
    do {
        NoteFileCall(TFileOp::Create, shown);
        fd = ::openat(at, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int RemoveEntry(int at, const std::string& name, const std::string& shown, bool directory) {
    const TFileOp op = directory ? TFileOp::RemoveDir : TFileOp::Delete;
    if (int err = FileOpFailure(op, shown)) return err;
    NoteFileCall(op, shown);
    return ::unlinkat(at, name.c_str(), directory ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

int StatHandle(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 ? 0 : errno; }

int ChangeOwner(int fd, uid_t uid, gid_t gid) {
    NoteFileCall(TFileOp::Chown, fd, nullptr, int64_t(uid));
    return ::fchown(fd, uid, gid) == 0 ? 0 : errno;
}

int ChangeMode(int fd, mode_t mode) {
    NoteFileCall(TFileOp::Chmod, fd, nullptr, int64_t(mode));
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

int RenameBetween(int fromDir, int toDir, const std::string& name, const std::string& shown, bool replace) {
    if (int err = FileOpFailure(TFileOp::Rename, shown)) return err;
    NoteFileCall(TFileOp::Rename, shown);
    if (!replace) {
        if (::renameat2(fromDir, name.c_str(), toDir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
        // A file system without the flag: the name was seen free just before.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    }
    return ::renameat(fromDir, name.c_str(), toDir, name.c_str()) == 0 ? 0 : errno;
}

std::deque<std::string> NamesOf(const std::string& path) {
    std::deque<std::string> out;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (end > at && path.compare(at, end - at, ".") != 0) out.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string Join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The system's rule for a link in the directory dir: 0 to follow it, -1 to refuse it, or
// the errno of a failed look at the directory.
int MayFollow(const std::string& dir, const struct stat& link) {
    struct stat d;
    if (::stat(dir.empty() ? "." : dir.c_str(), &d) != 0) return errno;
    constexpr mode_t kShared = S_ISVTX | S_IWOTH;
    if ((d.st_mode & kShared) != kShared) return 0;
    return link.st_uid == ::geteuid() || link.st_uid == d.st_uid ? 0 : -1;
}

}  // namespace

TResolvedName ResolveName(const std::string& path) {
    TResolvedName r;
    std::deque<std::string> rest = NamesOf(path);
    std::string at = !path.empty() && path[0] == '/' ? "/" : "";
    int links = 0;
    while (!rest.empty()) {
        const std::string next = Join(at, rest.front());
        rest.pop_front();
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                r.Error = errno;
                return r;
            }
            // A name still to be made. A directory missing on the way cannot take a file,
            // and a link put under its name before the open would be followed unchecked.
            if (!rest.empty()) {
                r.Error = ENOENT;
                return r;
            }
            at = next;
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        if (++links > 40) {
            r.Error = ELOOP;
            return r;
        }
        if (const int verdict = MayFollow(at, st)) {
            r.Error = verdict < 0 ? EACCES : verdict;
            if (verdict < 0) r.Link = next;
            return r;
        }
        std::string link(PATH_MAX, '\0');
        const ssize_t n = ::readlink(next.c_str(), link.data(), link.size());
        if (n < 0) {
            r.Error = errno;
            return r;
        }
        link.resize(static_cast<size_t>(n));
        std::deque<std::string> names = NamesOf(link);
        rest.insert(rest.begin(), names.begin(), names.end());
        if (!link.empty() && link[0] == '/') at = "/";
    }
    if (at.empty()) at = ".";
    // A name that ends in a slash stays a name of a directory, which no file replaces.
    if (!path.empty() && path.back() == '/' && at != "/") at += '/';
    r.Path = at;
    return r;
}

std::string RefusedLinkText(const std::string& link) {
    return "the symbolic link \"" + DisplayName(link) +
           "\" in a sticky world-writable directory belongs to another user; it is not followed.";
}

TReplacementFile::TReplacementFile(int parent, std::string target, std::string dirName)
    : THandleStream(-1), FTarget(std::move(target)), FLeaf(NamePart(FTarget)),
      FDirPath(Join(DirectoryPart(FTarget), dirName)), FDirLeaf(std::move(dirName)), FName(FDirPath + "/" + FLeaf),
      FParent(parent) {}

std::unique_ptr<TReplacementFile> TReplacementFile::Create(const std::string& target, const char* what,
                                                           mode_t mode, int& err) {
    const std::string dir = DirectoryPart(target), leaf = NamePart(target);
    // A name of a directory (ending in a slash) is no file's.
    if (leaf.empty() || leaf == "." || leaf == "..") {
        err = EISDIR;
        return nullptr;
    }
    const int parent = OpenDirectory(AT_FDCWD, dir, dir);
    if (parent < 0) {
        err = errno;
        return nullptr;
    }
    const std::string stem = "." + ShortenedName(leaf) + "." + what + "-";
    std::string name;
    err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        name = stem + RandomSuffix();
        err = MakeDirectory(parent, name, Join(dir, name));
    }
    if (err) {
        CloseDirectory(parent);
        return nullptr;
    }
    // From here on, the object removes whatever of it exists when it goes.
    std::unique_ptr<TReplacementFile> file(new TReplacementFile(parent, target, name));
    file->FDir = OpenDirectory(parent, name, file->FDirPath);
    if (file->FDir < 0) {
        err = errno;
        return nullptr;
    }
    // The directory must be the one just made: where the target's directory is not sticky,
    // another user could have put one of theirs under its name; that one is left alone.
    struct stat st;
    if ((err = StatHandle(file->FDir, st))) return nullptr;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        file->FDirMade = false;
        err = EEXIST;
        return nullptr;
    }
    file->FHandle = CreateExclusive(file->FDir, file->FLeaf, file->FName, mode);
    if (file->FHandle < 0) {
        err = errno;
        return nullptr;
    }
    file->FCreated = true;
    return file;
}

TReplacementFile::~TReplacementFile() {
    if (!FReplaced) {
        if (FCreated) (void)RemoveEntry(FDir, FLeaf, FName, false);
        RemoveDirectory();
    }
    CloseDirectory(FDir);
    CloseDirectory(FParent);
}

void TReplacementFile::RemoveDirectory() noexcept {
    if (FDirMade) (void)RemoveEntry(FParent, FDirLeaf, FDirPath, true);
    FDirMade = false;
    CloseDirectory(FDir);
    FDir = -1;
}

int32_t TReplacementFile::Write(const void* buffer, int32_t count) {
    // An injected failure looks like the system's own.
    if (count > 0) {
        if (int err = FileOpFailure(TFileOp::Write, FName))
            throw EWriteError(std::string("Stream write error: ") + std::strerror(err), err);
    }
    return THandleStream::Write(buffer, count);
}

int TReplacementFile::KeepOwnerAndMode(const struct stat& old) {
    struct stat now;
    if (int err = StatHandle(FHandle, now)) return err;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        if (int err = ChangeOwner(FHandle, old.st_uid, old.st_gid)) return err;
    }
    // After the owner: a change of owner clears the setuid and setgid bits.
    if (int err = ChangeMode(FHandle, old.st_mode & 07777)) return err;
    // The system may drop a bit silently (setgid for a group the process is not in).
    if (int err = StatHandle(FHandle, now)) return err;
    const bool kept = now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
                      (now.st_mode & 07777) == (old.st_mode & 07777);
    return kept ? 0 : EPERM;
}

int TReplacementFile::Sync() {
    if (int err = FileOpFailure(TFileOp::SyncFile, FName)) return err;
    NoteFileCall(TFileOp::SyncFile, FHandle);
    while (::fsync(FHandle) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

std::unique_ptr<TCheckedFileStream> TReplacementFile::HandOver(std::string name) {
    auto stream = std::make_unique<TCheckedFileStream>(FHandle, std::move(name));
    FHandle = -1;
    return stream;
}

int TReplacementFile::ReplaceTarget(bool replace) {
    if (FDir < 0) return EBADF;
    const int err = RenameBetween(FDir, FParent, FLeaf, FTarget, replace);
    if (err) return err;
    FReplaced = true;
    RemoveDirectory();
    return 0;
}

int TReplacementFile::SyncDirectory() { return FileOpSyncDir(FTarget); }

}  // namespace mox
