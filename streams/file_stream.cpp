// A stream container in a file, and the rewrite that changes its level or encryption without
// ever leaving the content nowhere.
#include <cstring>
#include <exception>

#include "mox/streams.h"
#include "rtl/file_ops.h"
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

}  // namespace

TMOXFileStream::TMOXFileStream(const UnicodeString& FileName, uint16_t Mode, const UnicodeString& Password,
                               TMOXCompressionLevel compressLevel, int32_t CustomHeaderSize) {
    fStream = FileOpOpen(FileName, Mode);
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
    TMOXStream& inner = Inner("SetCompressionLevel");
    if (bReadOnly || Value == FCompressionLevel) return;
    if (Value == moxNone && inner.GetSize() >= 128) {
        // Plain data that begin like a container would be opened as one from then on.
        char head[4] = {};
        const int64_t at = inner.Seek(0, soCurrent);
        inner.Seek(0, soBeginning);
        const int32_t n = inner.Read(head, 4);
        inner.Seek(at, soBeginning);
        if (n == 4 && std::memcmp(head, "QTZB", 4) == 0)
            throw Refusal("SetCompressionLevel", "the content begins like a container and cannot be kept as plain data.");
    }
    Rewrite("SetCompressionLevel", Value, PasswordForRewrite(inner));
}

void TMOXFileStream::SetEncrypted(bool Value) {
    Inner("SetEncrypted");
    if (bReadOnly || FCompressionLevel == moxNone || Value == GetEncrypted()) return;
    if (Value && FPassword.empty()) return;
    Rewrite("SetEncrypted", FCompressionLevel, Value ? FPassword : UnicodeString());
}

void TMOXFileStream::Close(const std::string& Reason) noexcept {
    cStream.reset();
    fStream.reset();
    FClosedReason = Reason;
}

// Opens the file under its name again as the constructor did, minus the emptying: a create
// mode becomes read and write access with the same sharing.
void TMOXFileStream::Reopen() {
    cStream.reset();
    fStream.reset();
    uint16_t mode = (FMode & 0xFF00) == fmCreate ? uint16_t(fmOpenReadWrite | (FMode & 0x00F0)) : FMode;
    fStream = FileOpOpen(FFileName, mode);
    cStream = std::make_unique<TMOXStream>(fStream.get(), false, FPassword, zlibFastest, 0);
    cStream->SetOnProgress(FOnProgress);
    FCompressionLevel = cStream->CompressionLevel();
}

void TMOXFileStream::Rewrite(const char* method, TMOXCompressionLevel Level, const UnicodeString& NewPassword) {
    const UnicodeString bak = FFileName + u".bak";

    // Pre-flight, while everything is still open: a refusal here changes nothing.
    if (FileOpExists(bak)) throw Refusal(method, "the backup file " + Quoted(bak) + " already exists.");
    if (int err = FileOpCheckDirWritable(FFileName))
        throw Refusal(method, "cannot create files beside " + Quoted(FFileName) + ". " + std::strerror(err));
    { TMOXStream probe(fStream.get(), false, FPassword, zlibFastest, 0); }

    cStream.reset();
    fStream.reset();
    if (int err = FileOpRename(FFileName, bak, false)) {
        std::string text = "cannot rename " + Quoted(FFileName) + " to " + Quoted(bak) + ". " + std::strerror(err);
        try {
            Reopen();
        } catch (const std::exception& e) {
            Close("the file " + Quoted(FFileName) + " could not be reopened after a failed rewrite: " + e.what());
        }
        throw Refusal(method, text);
    }

    bool created = false;
    try {
        std::unique_ptr<TCheckedFileStream> newFile;
        std::unique_ptr<TMOXStream> fresh;
        {
            auto bakFile = FileOpOpen(bak, fmOpenRead);
            TMOXStream old(bakFile.get(), false, FPassword, zlibFastest, 0);
            created = true;  // from here on, whatever stands under the name is ours
            newFile = FileOpOpen(FFileName, fmCreate);
            FileOpCopyPermissions(*bakFile, *newFile);
            const int32_t gap = Level == moxNone ? 0 : old.CustomHeaderSize();
            fresh = std::make_unique<TMOXStream>(newFile.get(), true, NewPassword, Level, gap);
            if (gap > 0) CopyCustomHeader(old, *fresh);
            fresh->SetOnProgress(FOnProgress);
            fresh->LoadFromStream(old);
        }
        // The new file must be on the disk before the only other copy may go.
        if (int err = newFile->Sync()) throw EWriteError("Cannot flush file " + Quoted(FFileName) + ". " + std::strerror(err));
        if (int err = FileOpSyncDir(FFileName))
            throw EWriteError("Cannot flush the directory of " + Quoted(FFileName) + ". " + std::strerror(err));
        fresh.reset();
        newFile.reset();
        Reopen();
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        cStream.reset();
        fStream.reset();
        // Replacing the partial new file in one step: the name never stands empty.
        if (int err = FileOpRename(bak, FFileName, true)) {
            if (created) (void)FileOpDelete(FFileName);
            Close("the content is kept in " + Quoted(bak) + ", which could not be renamed back. " +
                  std::strerror(err));
            std::rethrow_exception(failure);
        }
        (void)FileOpSyncDir(FFileName);
        try {
            Reopen();
        } catch (const std::exception& e) {
            Close("the file " + Quoted(FFileName) + " was put back but could not be reopened: " + e.what());
        }
        std::rethrow_exception(failure);
    }

    if (int err = FileOpDelete(bak)) {
        throw Refusal(method, "the rewrite is complete, but the backup file " + Quoted(bak) +
                                  " could not be deleted. " + std::strerror(err));
    }
}

}  // namespace mox
