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

int OpenExclusive(const std::string& path, mode_t mode) {
    if (int err = FileOpFailure(TFileOp::Create, path)) {
        errno = err;
        return -1;
    }
    int fd;
    do {
        NoteFileCall(TFileOp::Create, path);
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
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

int RenameOver(const std::string& from, const std::string& to, bool replace) {
    if (int err = FileOpFailure(TFileOp::Rename, to)) return err;
    NoteFileCall(TFileOp::Rename, to);
    if (!replace) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        // A file system without the flag: the name was seen free just before.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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

TReplacementFile::TReplacementFile(int fd, std::string name, std::string target)
    : THandleStream(fd), FName(std::move(name)), FTarget(std::move(target)) {}

std::unique_ptr<TReplacementFile> TReplacementFile::Create(const std::string& target, const char* what,
                                                           mode_t mode, int& err) {
    const std::string stem = DirectoryPart(target) + "/." + ShortenedName(NamePart(target)) + "." + what + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem + RandomSuffix();
        const int fd = OpenExclusive(name, mode);
        if (fd >= 0) return std::unique_ptr<TReplacementFile>(new TReplacementFile(fd, std::move(name), target));
        if (errno != EEXIST) break;
    }
    err = errno;
    return nullptr;
}

TReplacementFile::~TReplacementFile() {
    if (!FReplaced) (void)FileOpDelete(FName);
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

void TReplacementFile::CloseHandle() noexcept {
    if (FHandle >= 0) {
        NoteFileCall(TFileOp::Close, FHandle);
        ::close(FHandle);
    }
    FHandle = -1;
}

int TReplacementFile::ReplaceTarget(bool replace) {
    const int err = RenameOver(FName, FTarget, replace);
    if (err == 0) FReplaced = true;
    return err;
}

int TReplacementFile::SyncDirectory() { return FileOpSyncDir(FTarget); }

}  // namespace mox
