// The repair and password-change code that streams.h shows, copied as a program copies it
// (only namespaced, and the password change wrapped in a function over the current
// directory), so that the tests run exactly what a reader of the header would.
#ifndef MOX_TESTS_STREAMS_RECIPES_H
#define MOX_TESTS_STREAMS_RECIPES_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "mox/streams.h"

namespace recipe {

[[noreturn]] inline void Fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The file that is to replace the file `name`, created exclusively in a directory of its
// own that mkdtemp makes beside name (a new name, mode 0700): no file or link that is there
// already is opened, emptied, followed or removed for it. Until PutInPlace moves it over
// name, destruction removes the two, and nothing else. PutInPlace keeps the old file as
// name + ".old": an earlier one, which waits for the program's check, is refused here,
// before any work.
struct TNewFile {
    std::string dir, path;
    std::unique_ptr<mox::THandleStream> file;
    explicit TNewFile(const std::string& name) : dir(name + ".new-XXXXXX") {
        struct stat st;
        if (lstat((name + ".old").c_str(), &st) == 0) {
            errno = EEXIST;
            Fail(name + ".old waits for its check: delete it, or rename it over the file, first");
        }
        if (mkdtemp(dir.data()) == nullptr) Fail(dir);
        path = dir + "/file";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            const int error = errno;
            rmdir(dir.c_str());
            errno = error;
            Fail(path);
        }
        file = std::make_unique<mox::THandleStream>(fd);
    }
    ~TNewFile() {
        if (!path.empty()) unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

// A new, empty container in the file `to`, with the owner, group and mode of the file
// `from` and the level, block size and gap (its bytes too) of the container in it.
inline std::unique_ptr<mox::TMOXStream> CreateLike(mox::THandleStream& from, mox::THandleStream& to,
                                                   const mox::UnicodeString& password) {
    struct stat st;
    if (fstat(from.Handle(), &st) != 0 || fchown(to.Handle(), st.st_uid, st.st_gid) != 0 ||
        fchmod(to.Handle(), st.st_mode & 07777) != 0)
        Fail("owner and mode");
    uint8_t head[128];
    from.Seek(0, mox::soBeginning);
    from.ReadBuffer(head, sizeof head);
    const auto level = mox::TMOXCompressionLevel(head[20]);
    const int32_t gap = int32_t(mox::LoadLE32(head + 23));
    int32_t& group = level == mox::zlibFastest || level == mox::ppmFastest || level == mox::bzipFastest
                         ? mox::BlockSizeForFastest
                         : level == mox::zlibNormal || level == mox::ppmNormal || level == mox::bzipNormal
                               ? mox::BlockSizeForNormal : mox::BlockSizeForMax;
    std::unique_ptr<mox::TMOXStream> fresh;
    {   // a new container takes its block size from the level group's variable
        struct TRestore { int32_t& Value; const int32_t Saved; ~TRestore() { Value = Saved; } };
        const TRestore restore{group, group};
        group = int32_t(mox::LoadLE32(head + 4));
        fresh = std::make_unique<mox::TMOXStream>(&to, true, password, level, gap);
    }
    if (gap > 0) {  // the program's own header
        mox::TMOXBaseStream& stored = *fresh->CompressedDataStream();
        from.Seek(128, mox::soBeginning);
        stored.Seek(128, mox::soBeginning);
        stored.CopyFrom(from, gap);
    }
    return fresh;
}

// Flushes the new file to the disk, keeps the file `name` as name + ".old" (a second name
// of it), renames the new file over name and flushes the directory: at every moment name
// holds the old file or the new one, and the old one stays.
inline void PutInPlace(TNewFile& fresh, const std::string& name) {
    const std::string kept = name + ".old", dir = std::filesystem::path(name).parent_path().string();
    if (fsync(fresh.file->Handle()) != 0) Fail(fresh.path);
    if (link(name.c_str(), kept.c_str()) != 0) Fail(kept);
    if (rename(fresh.path.c_str(), name.c_str()) != 0) Fail(name);
    fresh.path.clear();  // it is name now
    const int d = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    const bool synced = d >= 0 && fsync(d) == 0;
    if (d >= 0) close(d);
    if (!synced) Fail(dir);
}

// Raised by Repair when the salvage could take more memory than the program allows.
struct TOverLimit : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// False, with nothing changed, when the container opens: nothing to repair. True when the
// file holds the repaired container: name, or the file a symbolic link name leads to (the
// link stays). Raised, with nothing changed: TOverLimit when the salvage could take more
// than limit bytes of memory, an earlier name + ".old", the other refusals of the open, and
// failures up to the rename (a failed rename leaves name + ".old" beside it).
inline bool Repair(const std::string& name, const mox::UnicodeString& password, int64_t limit) {
    const std::string target = std::filesystem::canonical(name);  // links followed
    mox::TFileStream old(mox::Utf8ToUnicode(target), mox::fmOpenRead | mox::fmShareExclusive);
    try {
        mox::TMOXStream probe(&old, false, password, mox::zlibFastest, 0);  // writes nothing
        return false;
    } catch (const mox::Exception& e) {
        if (e.Message() != "TMOXStream.LoadHeaders - container was interrupted while being written.")
            throw;  // another refusal: keep the file
    }
    // Decoding one block and packing one at a time takes up to about eight times the
    // stored block size, and a block's stored bytes take at most the file's size (the
    // engines' work memory comes on top: containers.h).
    uint8_t head[8];
    old.Seek(0, mox::soBeginning);
    old.ReadBuffer(head, sizeof head);
    if (10 * int64_t(mox::LoadLE32(head + 4)) + old.GetSize() > limit)
        throw TOverLimit("repairing " + target + " could take more than " + std::to_string(limit) +
                         " bytes of memory");
    TNewFile fresh(target);
    auto repaired = CreateLike(old, *fresh.file, password);
    // False: it was not whole. A copy that failed (a full disk, a read error) gives false
    // too, with the content short: the program's check tells.
    mox::MOXDecompressStream(&old, repaired.get(), password, true);
    repaired.reset();
    PutInPlace(fresh, target);
    return true;
}

// The password change at the end of TMOXFileStream's comment, on "data.mox" in the current
// directory.
inline void ChangePassword(const mox::UnicodeString& oldPassword, const mox::UnicodeString& newPassword) {
    const std::string name = std::filesystem::canonical("data.mox");  // links followed
    mox::TFileStream old(mox::Utf8ToUnicode(name), mox::fmOpenRead | mox::fmShareExclusive);
    mox::TMOXStream content(&old, false, oldPassword, mox::zlibFastest, 0);  // writes nothing
    TNewFile fresh(name);
    auto created = CreateLike(old, *fresh.file, newPassword);
    created->LoadFromStream(content);
    created.reset();
    PutInPlace(fresh, name);
    unlink((name + ".old").c_str());  // the old file, under the old password
}

}  // namespace recipe

#endif  // MOX_TESTS_STREAMS_RECIPES_H
