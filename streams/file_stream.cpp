// A stream container in a file, and the rewrite that changes its level or encryption: the
// new file is written beside the old one and renamed over it, so that the name always holds
// one complete file.
#include <sys/stat.h>

#include <cstring>

#include "mox/streams.h"
#include "rtl/file_ops.h"
#include "rtl/replace_file.h"
#include "streams/custom_header.h"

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

}  // namespace

TMOXFileStream::TMOXFileStream(const UnicodeString& FileName, uint16_t Mode, const UnicodeString& Password,
                               TMOXCompressionLevel compressLevel, int32_t CustomHeaderSize) {
    // Without reading, neither a container nor plain data can be told apart, let alone
    // changed: the file is not even opened.
    if ((Mode & 0xFF00) != fmCreate && (Mode & 0x0003) == fmOpenWrite) {
        throw EFOpenError("Cannot open file " + Quoted(FileName) +
                          " for writing only: a compressed stream must read its container.");
    }
    fStream = FileOpOpen(FileNameToNative(FileName), Mode);
    FPassword = Password;
    bReadOnly = (Mode & 0xFF03) == 0;
    cStream = std::make_unique<TMOXStream>(fStream.get(), Mode == fmCreate, FPassword, compressLevel,
                                           CustomHeaderSize);
    cStream->SetOnProgress(FOnProgress);
    FCompressionLevel = cStream->CompressionLevel();
    FMode = Mode;
    FFileName = FileName;
}

TMOXFileStream::~TMOXFileStream() {
    if (fStream) (void)fStream->Sync();
    cStream.reset();
    fStream.reset();
}

void TMOXFileStream::SetCompressionLevel(TMOXCompressionLevel Value) {
    if (bReadOnly || Value == FCompressionLevel) return;
    if (Value == moxNone) RequirePlainContent("TMOXFileStream", "SetCompressionLevel");
    // An encrypted container stays encrypted under the wrapper's password; plain data and an
    // unencrypted container stay unencrypted.
    Rewrite("SetCompressionLevel", Value, cStream->GetEncrypted() ? FPassword : UnicodeString());
}

void TMOXFileStream::SetEncrypted(bool Value) {
    if (bReadOnly || FCompressionLevel == moxNone || Value == GetEncrypted()) return;
    if (Value && FPassword.empty()) return;
    Rewrite("SetEncrypted", FCompressionLevel, Value ? FPassword : UnicodeString());
}

void TMOXFileStream::Rewrite(const char* method, TMOXCompressionLevel Level, const UnicodeString& NewPassword) {
    // Until the rename, the wrapper keeps its file, its lock and its container: every
    // refusal or failure before it deletes the new file and changes nothing else.
    auto fail = [&](const std::string& text, int err) {
        return Refusal(method, text + " " + Quoted(FFileName) + ". " + std::strerror(err));
    };
    // Plain data keep their position in the file itself: a failure puts it back.
    struct TPositionBack {
        TCheckedFileStream* file;
        int64_t at;
        bool done = false;
        ~TPositionBack() {
            if (!done) try { file->Seek(at, soBeginning); } catch (...) {}
        }
    } back{fStream.get(), fStream->Seek(0, soCurrent)};
    auto old = std::make_unique<TMOXStream>(fStream.get(), false, FPassword, zlibFastest, 0);  // the password opens it

    struct stat held {}, named {};
    if (::fstat(fStream->Handle(), &held) != 0) throw fail("cannot read the attributes of", errno);
    int err = 0;
    const TResolvedName resolved = ResolveName(FileNameToNative(FFileName));
    if (!resolved.Link.empty()) throw Refusal(method, RefusedLinkText(resolved.Link));
    if (resolved.Path.empty()) throw fail("cannot follow the name", resolved.Error);
    const std::string& target = resolved.Path;
    // The rename replaces what the name shows, which must be the file read: checked before
    // the work and again just before the rename, since another program may save its own
    // file (or a link) under the name meanwhile.
    auto requireNameShowsHeld = [&] {
        if (::lstat(target.c_str(), &named) != 0 || !SameFile(held, named))
            throw Refusal(method, "the file " + Quoted(FFileName) + " was moved or replaced since it was opened.");
    };
    requireNameShowsHeld();
    if ((err = FileOpCheckDirWritable(target))) throw fail("cannot create files beside", err);

    auto file = TReplacementFile::Create(target, "mox-rewrite", 0600, err);
    if (!file) throw fail("cannot create files beside", err);
    if ((err = file->KeepOwnerAndMode(held))) throw fail("cannot give a new file the owner, group and mode of", err);
    {
        const int32_t gap = Level == moxNone ? 0 : old->CustomHeaderSize();
        TMOXStream fresh(file.get(), true, NewPassword, Level, gap);
        if (gap > 0) CopyCustomHeader(*old, fresh);
        fresh.SetOnProgress(FOnProgress);
        fresh.LoadFromStream(*old);
    }
    // The writes of a process without the privilege cleared the setuid and setgid bits.
    if ((err = file->KeepOwnerAndMode(held))) throw fail("cannot give a new file the owner, group and mode of", err);
    if ((err = file->Sync())) throw EWriteError("Cannot flush file " + Quoted(FFileName) + ". " + std::strerror(err), err);
    struct stat written {};
    if (::fstat(file->Handle(), &written) != 0) throw fail("cannot read the attributes of", errno);
    file->CloseHandle();

    // The new file is opened as the wrapper's before it takes the name, with the wrapper's
    // sharing, so that nothing can fail once it has. A create mode is never used again.
    const uint16_t mode = (FMode & 0xFF00) == fmCreate ? uint16_t(fmOpenReadWrite | (FMode & 0x00F0)) : FMode;
    auto newFile = FileOpOpen(file->Name(), mode);
    struct stat opened {};
    if (::fstat(newFile->Handle(), &opened) != 0 || !SameFile(opened, written))
        throw Refusal(method, "the new file beside " + Quoted(FFileName) + " was replaced by another program.");
    auto newInner = std::make_unique<TMOXStream>(newFile.get(), false, FPassword, zlibFastest, 0);
    requireNameShowsHeld();
    if ((err = file->ReplaceTarget())) throw fail("cannot rename the new file over", err);

    back.done = true;
    old.reset();
    cStream = std::move(newInner);
    fStream = std::move(newFile);
    cStream->SetOnProgress(FOnProgress);
    FCompressionLevel = cStream->CompressionLevel();
    if ((err = file->SyncDirectory())) {
        throw Refusal(method, "the file " + Quoted(FFileName) +
                                  " is rewritten, but its directory could not be flushed to the disk. " +
                                  std::strerror(err));
    }
}

}  // namespace mox
