// A stream container in a file, and the one way its content is replaced as a whole (a level
// or encryption change, LoadFromStream, LoadFromFile, CopyFrom): the new file is written
// beside the old one, in a directory of the process's own, and renamed over it, so that the
// name always holds one complete file.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "containers/records.h"
#include "mox/streams.h"
#include "rtl/file_ops.h"
#include "rtl/replace_file.h"
#include "streams/custom_header.h"
#include "streams/guards.h"
#include "streams/rewrite_source.h"

namespace mox {
namespace {

std::string Quoted(const UnicodeString& name) {
    std::string text = "\"";
    return text.append(UnicodeToUtf8(name)).append("\"");
}

Exception Refusal(const char* method, const std::string& text) {
    return Exception(std::string("TMOXFileStream.") + method + " - " + text);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Copies count bytes of from, starting at its offset at, to the end of to.
void CopyBytes(TStream& from, int64_t at, int64_t count, TStream& to) {
    std::vector<uint8_t> piece(size_t(std::min<int64_t>(std::max<int64_t>(count, 1), 1 << 20)));
    from.Seek(at, soBeginning);
    while (count > 0) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(count, int64_t(piece.size())));
        from.ReadBuffer(piece.data(), n);
        to.WriteBuffer(piece.data(), n);
        count -= n;
    }
}

}  // namespace

// A replacement between its checks and its rename: the new file beside the old one, and what
// must still stand under the name when it is renamed there. Until then the wrapper keeps its
// file, its lock and its container; dropping the object deletes the new file and puts the
// old file's position back (plain data keep theirs there).
struct TMOXFileStream::TPending {
    TPending(TCheckedFileStream& old) : Old(old), Position(old.Seek(0, soCurrent)) {}
    ~TPending() {
        File.reset();
        if (!Done) try {
                Old.Seek(Position, soBeginning);
            } catch (...) {
            }
    }
    TCheckedFileStream& Old;
    const int64_t Position;
    const char* Method = "";
    struct stat Held {};
    std::string Target;  // the final name, links resolved
    std::unique_ptr<TReplacementFile> File;
    UnicodeString Password;            // what opens the new container
    std::unique_ptr<TMOXStream> Inner;  // a copy's old container, set aside while it runs
    bool Done = false;
};

TMOXFileStream::TMOXFileStream(const UnicodeString& FileName, uint16_t Mode, const UnicodeString& Password,
                               TMOXCompressionLevel compressLevel, int32_t CustomHeaderSize) {
    // Without reading, neither a container nor plain data can be told apart, let alone
    // changed: the file is not even opened.
    if ((Mode & 0xFF00) != fmCreate && (Mode & 0x0003) == fmOpenWrite) {
        throw EFOpenError("Cannot open file " + Quoted(FileName) +
                          " for writing only: a compressed stream must read its container.");
    }
    // Before a create empties the file.
    if ((Mode & 0xFF00) == fmCreate) RequireCreatable(compressLevel, CustomHeaderSize);
    fStream = FileOpOpen(FileNameToNative(FileName), Mode);
    FPassword = Password;
    bReadOnly = (Mode & 0xFF03) == 0;
    // Sharing bits on a create mode only choose its lock: it creates as fmCreate does.
    cStream = std::make_unique<TMOXStream>(fStream.get(), (Mode & 0xFF00) == fmCreate, FPassword, compressLevel,
                                           CustomHeaderSize);
    Adopt(*cStream);
    ForwardProgress();
    FCompressionLevel = cStream->CompressionLevel();
    FMode = Mode;
    FFileName = FileName;
}

TMOXFileStream::~TMOXFileStream() {
    // A copy cut short by an exception that never reached EndWholeStore: its container goes
    // before its file.
    if (FPending) cStream = std::move(FPending->Inner);
    FPending.reset();
    if (fStream) (void)fStream->Sync();
    cStream.reset();
    fStream.reset();
}

void TMOXFileStream::SetCompressionLevel(TMOXCompressionLevel Value) {
    RequireKnownLevel(Value, "TMOXFileStream", "SetCompressionLevel");
    if (bReadOnly) return;
    RequireReplaceable("TMOXFileStream", "SetCompressionLevel", "the content of " + Quoted(FFileName), FPending != nullptr);
    if (Value == FCompressionLevel) return;
    if (Value == moxNone) RequirePlainContent("TMOXFileStream", "SetCompressionLevel");
    // An encrypted container stays encrypted under the wrapper's password; plain data and an
    // unencrypted container stay unencrypted.
    Recode("SetCompressionLevel", Value, cStream->GetEncrypted() ? FPassword : UnicodeString());
}

void TMOXFileStream::SetEncrypted(bool Value) {
    if (bReadOnly) return;
    RequireReplaceable("TMOXFileStream", "SetEncrypted", "the content of " + Quoted(FFileName), FPending != nullptr);
    if (FCompressionLevel == moxNone || Value == GetEncrypted()) return;
    if (Value && FPassword.empty()) return;
    Recode("SetEncrypted", FCompressionLevel, Value ? FPassword : UnicodeString());
}

void TMOXFileStream::Recode(const char* method, TMOXCompressionLevel Level, const UnicodeString& NewPassword) {
    Replace(method, FPassword, [&](TStream& file) {
        // The old content is read with the wrapper's password as it is now.
        TMOXStream old(fStream.get(), false, FPassword, zlibFastest, 0);
        Adopt(old);
        const int32_t gap = Level == moxNone ? 0 : old.CustomHeaderSize();
        TMOXStream fresh(&file, true, NewPassword, Level, gap);
        Adopt(fresh);
        if (gap > 0) CopyCustomHeader(old, fresh);
        fresh.SetOnProgress(Forwarder());
        TRewriteSource source(old);
        fresh.LoadFromStream(source);
        return int64_t(0);
    });
}

void TMOXFileStream::RequireLoadable(const char* Method) {
    RequireReplaceable("TMOXFileStream", Method, "the content of " + Quoted(FFileName), FPending != nullptr);
}

void TMOXFileStream::ReplaceContent(const char* Method, TStream& Source) {
    RequirePlainSource(Method, Source);
    const int64_t at = cStream->Seek(0, soCurrent);
    const UnicodeString password = cStream->Password();
    Replace(Method, password, [&](TStream& file) {
        // What the load would keep in place: the header, with no blocks, and the gap. Plain
        // data keep nothing.
        if (FCompressionLevel != moxNone) {
            uint8_t bytes[MOXStreamHeaderSize];
            fStream->Seek(0, soBeginning);
            fStream->ReadBuffer(bytes, MOXStreamHeaderSize);
            TMOXStreamHeader header = LoadStreamHeader(bytes);
            const int64_t gap = std::min<int64_t>(std::max(header.CustomHeaderSize, 0),
                                                  fStream->GetSize() - MOXStreamHeaderSize);
            header.NumBlocks = 0;
            StoreStreamHeader(header, bytes);
            file.WriteBuffer(bytes, MOXStreamHeaderSize);
            CopyBytes(*fStream, MOXStreamHeaderSize, gap, file);
        }
        TMOXStream fresh(&file, false, password, zlibFastest, 0);
        Adopt(fresh);
        fresh.SetOnProgress(Forwarder());
        fresh.Seek(at, soBeginning);
        fresh.LoadFromStream(Source);
        return fresh.Seek(0, soCurrent);
    });
}

void TMOXFileStream::BeginWholeStore() {
    RequireWritable("Write");
    // The copy runs on a container over a copy of every stored byte, which takes the name
    // when the copy is complete.
    const int64_t at = cStream->Seek(0, soCurrent);
    std::unique_ptr<TPending> p = Prepare("CopyFrom");
    p->Password = cStream->Password();
    CopyBytes(*fStream, 0, fStream->GetSize(), *p->File);
    auto copy = std::make_unique<TMOXStream>(p->File.get(), false, p->Password, zlibFastest, 0);
    Adopt(*copy);
    copy->Seek(at, soBeginning);
    p->Inner = std::move(cStream);
    cStream = std::move(copy);
    FPending = std::move(p);
    try {
        TMOXAdvCompressedStream::BeginWholeStore();
    } catch (...) {
        cStream = std::move(FPending->Inner);
        FPending.reset();
        throw;
    }
}

void TMOXFileStream::EndWholeStore(bool Completed) {
    if (!FPending) return;
    std::unique_ptr<TPending> p = std::move(FPending);
    int64_t at = 0;
    if (Completed) {
        try {
            TMOXAdvCompressedStream::EndWholeStore(true);
            at = cStream->Seek(0, soCurrent);
        } catch (...) {
            cStream = std::move(p->Inner);
            throw;
        }
    }
    // The copy's container goes before its file; a copy cut short leaves everything as it was.
    cStream = std::move(p->Inner);
    if (Completed) Commit(*p, at);
}

std::unique_ptr<TMOXFileStream::TPending> TMOXFileStream::Prepare(const char* method) {
    // One replacement at a time: a progress handler that starts another is refused.
    RequireReplaceable("TMOXFileStream", method, "the content of " + Quoted(FFileName), FPending != nullptr);
    auto fail = [&](const std::string& text, int err) {
        return Refusal(method, text + " " + Quoted(FFileName) + ". " + std::strerror(err));
    };
    auto p = std::make_unique<TPending>(*fStream);
    p->Method = method;
    if (::fstat(fStream->Handle(), &p->Held) != 0) throw fail("cannot read the attributes of", errno);
    // A new file renamed over a device or a pipe would put a plain file in its place.
    if (!S_ISREG(p->Held.st_mode))
        throw Refusal(method, "the file " + Quoted(FFileName) + " is not a regular file; its content cannot be replaced.");
    const TResolvedName resolved = ResolveName(FileNameToNative(FFileName));
    if (!resolved.Link.empty()) throw Refusal(method, RefusedLinkText(resolved.Link));
    // A directory on the way that is gone: the name shows no file, as when the file is.
    if (resolved.Path.empty() && resolved.Error != ENOENT) throw fail("cannot follow the name", resolved.Error);
    p->Target = resolved.Path;
    RequireNameShowsHeld(*p);
    int err = FileOpCheckDirWritable(p->Target);
    if (err) throw fail("cannot create files beside", err);
    p->File = TReplacementFile::Create(p->Target, "mox-rewrite", 0600, err);
    if (!p->File) throw fail("cannot create files beside", err);
    if ((err = p->File->KeepOwnerAndMode(p->Held))) throw fail("cannot give a new file the owner, group and mode of", err);
    return p;
}

// The rename replaces what the name shows, which must be the file read: checked before the
// work and again just before the rename, since another program may save its own file (or a
// link) under the name meanwhile.
void TMOXFileStream::RequireNameShowsHeld(const TPending& p) const {
    struct stat named {};
    if (::lstat(p.Target.c_str(), &named) != 0 || !SameFile(p.Held, named))
        throw Refusal(p.Method, "the file " + Quoted(FFileName) + " was moved or replaced since it was opened.");
}

void TMOXFileStream::Replace(const char* method, const UnicodeString& password,
                             const std::function<int64_t(TStream& NewFile)>& fill) {
    std::unique_ptr<TPending> p = Prepare(method);
    p->Password = password;
    // The fill reads through fStream, which a replacement started from its progress handler
    // would close under it.
    struct TBusy {
        bool& Flag;
        ~TBusy() { Flag = false; }
    } busy{FReplacing};
    FReplacing = true;
    const int64_t at = fill(*p->File);
    Commit(*p, at);
}

void TMOXFileStream::Commit(TPending& p, int64_t position) {
    const char* method = p.Method;
    auto fail = [&](const std::string& text, int err) {
        return Refusal(method, text + " " + Quoted(FFileName) + ". " + std::strerror(err));
    };
    TReplacementFile& file = *p.File;
    // The writes of a process without the privilege cleared the setuid and setgid bits.
    int err = file.KeepOwnerAndMode(p.Held);
    if (err) throw fail("cannot give a new file the owner, group and mode of", err);
    if ((err = file.Sync())) throw EWriteError("Cannot flush file " + Quoted(FFileName) + ". " + std::strerror(err), err);

    // The new file becomes the wrapper's through the descriptor it was written with (its name
    // is never opened again), with the wrapper's sharing, before it takes the name, so that
    // nothing can fail once it has. A create mode is never used again.
    const uint16_t mode = (FMode & 0xFF00) == fmCreate ? uint16_t(fmOpenReadWrite | (FMode & 0x00F0)) : FMode;
    auto newFile = file.HandOver(p.Target);
    if ((err = FileShareLock(newFile->Handle(), mode))) throw fail("cannot lock the new file beside", err);
    auto newInner = std::make_unique<TMOXStream>(newFile.get(), false, p.Password, zlibFastest, 0);
    Adopt(*newInner);
    newInner->Seek(position, soBeginning);
    RequireNameShowsHeld(p);
    if ((err = file.ReplaceTarget())) throw fail("cannot rename the new file over", err);

    p.Done = true;
    cStream = std::move(newInner);
    fStream = std::move(newFile);
    ForwardProgress();
    FCompressionLevel = cStream->CompressionLevel();
    if ((err = file.SyncDirectory())) {
        throw Refusal(method, "the file " + Quoted(FFileName) +
                                  " is rewritten, but its directory could not be flushed to the disk. " +
                                  std::strerror(err));
    }
}

}  // namespace mox
