// The reference-counted protection base with its chain and coding drivers.
#include "mox/toolkit.h"
#include "rtl/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace mox {

constinit const TProtectionClass TProtection::Descriptor{"TProtection", &TClassInfo::Root};

// The global event through which DoProgress sends every report.
TProgressEvent Progress;

// An unset callback does nothing. A bound callback runs only while its owner can still be locked,
// and the shared_ptr keeps the owner alive until the call returns.
void TProgressEvent::operator()(TObject* Sender, int64_t Current, int64_t Maximal) const {
    if (!FCallback) return;
    if (FBound) {
        // Hold the owner for the duration of the call.
        std::shared_ptr<const void> owner = FOwner.lock();
        if (!owner) return;
        FCallback(Sender, Current, Maximal);
        return;
    }
    FCallback(Sender, Current, Maximal);
}

void DoProgress(TObject* Sender, int64_t Current, int64_t Maximal) { Progress(Sender, Current, Maximal); }

// Depends only on IdentityBase and the class name: the complemented CRC16 of the name.
uint16_t TProtectionClass::Identity() const {
    const char* name = ClassName();
    return uint16_t(~CRC16(IdentityBase, name, uint32_t(std::strlen(name))));
}

// ---------------------------------------------------------------------------------------
// Links and lifetime

TProtectionLink::TProtectionLink(TProtection* p) noexcept
    : FPtr(p), FSerial(LiveObjectSerial(p, TProtection::Class())) {}

// Returns the pointer only while the registry still holds the same serial for that address. An
// object freed and replaced by a new one at the same address gets a new serial, so the link yields
// null and clears itself.
TProtection* TProtectionLink::Get() noexcept {
    if (FPtr && FSerial != 0 && IsLiveObject(FPtr, FSerial)) return FPtr;
    FPtr = nullptr;
    FSerial = 0;
    return nullptr;
}

// Registration comes before SetProtection, so it must be undone if setting the chain throws, for
// example on a cycle.
TProtection::TProtection(const TProtectionClass* cls, TProtection* chain)
    : FClass(cls ? cls : &Descriptor), FSerial(RegisterLiveObject(this, FClass)) {
    try {
        SetProtection(chain);
    } catch (...) {
        UnregisterLiveObject(this);
        throw;
    }
}

// Destroy unregisters before it deletes, so on that path the check fails and the body is skipped.
TProtection::~TProtection() {
    // Reached without Destroy only when a derived constructor raised: undo what the base
    // constructor did. Nothing may escape a destructor.
    if (IsLiveObject(this, FSerial)) {
        UnregisterLiveObject(this);
        try {
            Release(FProtection.Get());
        } catch (...) {
        }
    }
}

TProtection* TProtection::Create(TProtection* chain) { return new TProtection(&Descriptor, chain); }

// A null pointer or a pointer that is not live is ignored and gives 0; otherwise the result is the
// new count.
int32_t TProtection::AddRef(TProtection* p) noexcept {
    if (!IsObject(p, Class())) return 0;
    return p->FRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

// acq_rel ensures that the thread which takes the count to zero sees the other threads' writes
// before it destroys the object.
int32_t TProtection::Release(TProtection* p) {
    if (!IsObject(p, Class())) return 0;
    int32_t count = p->FRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) Destroy(p);
    return count;
}

// Refuses an object that still has references and throws EInvalidPointer.
void TProtection::Free(TProtection* p) {
    if (!IsObject(p, Class())) return;
    if (p->FRefCount.load(std::memory_order_acquire) != 0) throw EInvalidPointer();
    Destroy(p);
}

// BeforeDestruction runs while the object is still registered, so its links and hooks still work;
// the entry is then removed before delete.
void TProtection::Destroy(TProtection* p) {
    p->BeforeDestruction();
    UnregisterLiveObject(p);
    delete p;
}

// Drops the reference on the chained object.
void TProtection::BeforeDestruction() { SetProtection(nullptr); }

void TProtection::SetProtection(TProtection* value) {
    TProtectionLink link(value);
    // Setting the same link again changes no counts.
    if (link.Same(FProtection)) return;
    // The new chain must not lead back here. Links carry serials, so a destroyed link ends
    // the walk even when its address has been reused.
    TProtectionLink cur = link;
    while (TProtection* p = cur.Get()) {
        if (p == this) throw EProtection(ResourceMessage(_sProtectionCircular));
        cur = p->FProtection;
    }
    // Take the new reference first: releasing the old link may destroy objects that the
    // new one depends on (this -> old -> value).
    AddRef(link.Get());
    TProtectionLink old = FProtection;
    FProtection = link;
    Release(old.Get());
}

// ---------------------------------------------------------------------------------------
// Hooks and drivers

void TProtection::CodeInit(TPAction action) {
    // The base class codes nothing itself: each hook forwards to the chained object, if that
    // object is still live.
    if (TProtection* p = GetProtection()) p->CodeInit(action);
}

void TProtection::CodeDone(TPAction action) {
    if (TProtection* p = GetProtection()) p->CodeDone(action);
}

void TProtection::CodeBuf(void* buffer, int32_t size, TPAction action) {
    if (TProtection* p = GetProtection()) p->CodeBuf(buffer, size, action);
}

// CodeDone runs on both paths, and the size is returned unchanged.
int32_t TProtection::CodeBuffer(void* buffer, int32_t size, TPAction action) {
    CodeInit(action);
    try {
        CodeBuf(buffer, size, action);
    } catch (...) {
        CodeDone(action);
        throw;
    }
    CodeDone(action);
    return size;
}

// A null source does nothing, and a null dest codes in place. A negative size covers the whole
// stream from its start; otherwise coding starts at the current position.
void TProtection::CodeStream(TStream* source, TStream* dest, int64_t size, TPAction action) {
    constexpr int32_t kChunk = 4096;
    if (!source) return;
    if (!dest) dest = source;
    if (size < 0) {
        size = source->GetSize();
        source->SetPosition(0);
    }
    CodeInit(action);
    const int64_t total = size;
    DoProgress(this, 0, total);

    // Closes the pass whatever happens; CodeDone runs even when the final report raises.
    auto finish = [&] {
        try {
            DoProgress(this, 0, 0);
        } catch (...) {
            CodeDone(action);
            throw;
        }
        CodeDone(action);
    };
    try {
        std::vector<uint8_t> buffer(kChunk);
        int64_t destPos = dest->GetPosition();
        int64_t sourcePos = source->GetPosition();
        // Calc only reads, so the source position is never touched between reads.
        if (action == paCalc) {
            while (size > 0) {
                int32_t n = source->Read(buffer.data(), int32_t(std::min<int64_t>(size, kChunk)));
                if (n <= 0) break;
                CodeBuf(buffer.data(), n, action);
                size -= n;
                DoProgress(this, total - size, total);
            }
        } else {
            // Source and dest may be the same stream, so each side's position is kept and restored
            // around every read and write. In place: read 4096 bytes from 0, so sourcePos becomes
            // 4096; write them back at 0, so destPos becomes 4096.
            while (size > 0) {
                source->SetPosition(sourcePos);
                int32_t n = source->Read(buffer.data(), int32_t(std::min<int64_t>(size, kChunk)));
                sourcePos = source->GetPosition();
                if (n <= 0) break;
                CodeBuf(buffer.data(), n, action);
                dest->SetPosition(destPos);
                // A short write would lose data silently; it is a failure.
                if (dest->Write(buffer.data(), n) != n) throw EWriteError("Stream write error");
                destPos = dest->GetPosition();
                size -= n;
                DoProgress(this, total - size, total);
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

namespace {

// Treats every byte up to 0x20 as blank, so an empty string is blank too.
bool IsBlank(const AnsiString& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) <= 0x20; });
}

// Both names open one file: byte-equal, or the same device and inode.
bool SameFileName(const AnsiString& a, const AnsiString& b) {
    if (a == b) return true;
    struct stat sa, sb;
    // A name that cannot be stat'ed, such as a dest that does not exist yet, never counts as the
    // same file.
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::unique_ptr<THandleStream> OpenFile(const AnsiString& name, int flags, bool create) {
    // A pipe is refused at once: coding seeks in both files.
    int fd = OpenByName(name, flags);
    if (fd < 0) {
        // errno is saved before the message strings are built, since that work could change it.
        const int err = errno;
        std::string msg = std::string(create ? "Cannot create file \"" : "Cannot open file \"") + name +
                          "\". " + OpenFailureText(err);
        if (create) throw EFCreateError(msg, err);
        throw EFOpenError(msg, err);
    }
    return std::make_unique<THandleStream>(fd);
}

}  // namespace

void TProtection::CodeFile(const AnsiString& source, const AnsiString& dest, TPAction action) {
    // A name with a NUL byte cannot name a file; refuse it rather than open a prefix.
    if (source.find('\0') != AnsiString::npos) throw EFOpenError("Cannot open file \"\". Invalid file name");
    if (dest.find('\0') != AnsiString::npos) throw EFCreateError("Cannot create file \"\". Invalid file name");
    const bool blank = IsBlank(dest);
    const bool same = !blank && SameFileName(source, dest);

    std::unique_ptr<THandleStream> src;
    std::unique_ptr<THandleStream> dst;
    TStream* target;
    // Distinct, non-blank names: a calc reads the source only, and anything else reads the source
    // and writes a truncated dest. The same file, or a blank dest with an action other than calc,
    // opens the source read-write and codes it in place.
    if (!same && (!blank || action == paCalc)) {
        src = OpenFile(source, O_RDONLY, false);
        if (action == paCalc) {
            target = src.get();
        } else {
            dst = OpenFile(dest, O_RDWR | O_CREAT | O_TRUNC, true);
            target = dst.get();
        }
    } else {
        src = OpenFile(source, O_RDWR, false);
        target = src.get();
    }

    auto finish = [&] {
        src.reset();
        if (dst) {
            // Cuts the dest at the last write position, so nothing remains beyond the coded data.
            dst->SetSize(dst->GetPosition());
            dst.reset();
        }
    };
    try {
        CodeStream(src.get(), target, src->GetSize(), action);
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

AnsiString TProtection::CodeString(const AnsiString& source, TPAction action, int32_t format) {
    // An empty string comes back empty without any coding pass.
    if (source.empty()) return AnsiString();
    // Longer strings are refused because the stream calls take int32_t sizes.
    if (source.size() > size_t(INT32_MAX)) throw Exception("String too long to code");
    // Decode turns the formatted text back into raw bytes first and returns raw bytes; every other
    // action takes raw bytes and returns them formatted.
    AnsiString work = action == paDecode ? FormatToStr(source.data(), int32_t(source.size()), format) : source;
    TMemoryStream stream;
    if (!work.empty()) stream.WriteBuffer(work.data(), int32_t(work.size()));
    stream.SetPosition(0);
    CodeStream(&stream, &stream, stream.GetSize(), action);
    const char* bytes = static_cast<const char*>(stream.Memory());
    const int64_t size = stream.GetSize();
    // bytes is guarded for a stream that ends up empty.
    if (action == paDecode) return AnsiString(bytes ? bytes : "", size_t(size));
    return StrToFormat(bytes, int32_t(size), format);
}

}  // namespace mox
