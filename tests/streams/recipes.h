// The repair and password-change code that streams.h shows, copied as a program copies it
// (only namespaced), so that the tests run exactly what a reader of the header would.
#ifndef MOX_TESTS_STREAMS_RECIPES_H
#define MOX_TESTS_STREAMS_RECIPES_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "mox/streams.h"

namespace recipe {

[[noreturn]] inline void Fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A new, empty container in the file `to`, with the owner, group and mode of the file
// `from` and the level, block size and gap (its bytes too) of the container in it.
inline std::unique_ptr<mox::TMOXStream> CreateLike(mox::TFileStream& from, mox::TFileStream& to,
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

// Flushes `to`, the file `fresh`, to the disk, keeps the file `name` as name + ".old" (a
// second name of it), renames fresh over name and flushes the directory: at every
// moment name holds the old file or the new one, and the old one stays.
inline void PutInPlace(mox::TFileStream& to, const std::string& name, const std::string& fresh) {
    const std::string kept = name + ".old", dir = std::filesystem::path(name).parent_path().string();
    if (fsync(to.Handle()) != 0) Fail(fresh);
    if (link(name.c_str(), kept.c_str()) != 0) Fail(kept);  // an earlier one waits for its check
    if (rename(fresh.c_str(), name.c_str()) != 0) Fail(name);
    const int d = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
    const bool synced = d >= 0 && fsync(d) == 0;
    if (d >= 0) close(d);
    if (!synced) Fail(dir);
}

// False, with nothing changed, when the container opens (nothing to repair) or the
// salvage could take more than limit bytes of memory; true when name holds the repaired
// container. Raises the other refusals of the open, and failures: up to the rename
// nothing has changed (a failed rename leaves name + ".old" beside it).
inline bool Repair(const std::string& name, const mox::UnicodeString& password, int64_t limit) {
    mox::TFileStream old(mox::Utf8ToUnicode(name), mox::fmOpenRead | mox::fmShareExclusive);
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
    if (10 * int64_t(mox::LoadLE32(head + 4)) + old.GetSize() > limit) return false;
    const std::string fresh = name + ".new";
    try {
        mox::TFileStream file(mox::Utf8ToUnicode(fresh), mox::fmCreate | mox::fmShareExclusive);
        auto repaired = CreateLike(old, file, password);
        // False: it was not whole. A copy that failed (a full disk, a read error) gives
        // false too, with the content short: the program's check tells.
        mox::MOXDecompressStream(&old, repaired.get(), password, true);
        repaired.reset();
        PutInPlace(file, name, fresh);
    } catch (...) {
        unlink(fresh.c_str());
        throw;
    }
    return true;
}

}  // namespace recipe

#endif  // MOX_TESTS_STREAMS_RECIPES_H
