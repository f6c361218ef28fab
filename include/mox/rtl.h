// mox platform layer: the small runtime that the rest of the library stands on.
//
// Exceptions, memory blocks handed across the API, byte and UTF-16 strings with the
// ANSI code page, streams over memory and files, little-endian record helpers, module
// look-up and unload notification, and timers. Everything here is POSIX underneath.
#ifndef MOX_RTL_H
#define MOX_RTL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace mox {

// ---------------------------------------------------------------------------------------
// Exceptions

// Base of every exception the library raises. Message() is UTF-8 text.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    const std::string& Message() const noexcept { return FMessage; }
    const char* what() const noexcept override { return FMessage.c_str(); }

private:
    std::string FMessage;
};

// Raised by GetMem/AllocMem/ReallocMem when a block cannot be had.
class EOutOfMemory : public Exception {
public:
    EOutOfMemory() : Exception("Out of memory") {}
};

// Stream and file errors. Where the system gave a reason, OSErrorCode() is its errno value
// (ENOENT, EACCES, ENOSPC, ...); 0 when the failure is the library's own finding (a short
// or damaged file, a name refused). The message text is the same either way.
class EStreamError : public Exception {
public:
    explicit EStreamError(std::string message) : Exception(std::move(message)) {}
    EStreamError(std::string message, int osErrorCode) : Exception(std::move(message)), FOSErrorCode(osErrorCode) {}
    int OSErrorCode() const noexcept { return FOSErrorCode; }

private:
    int FOSErrorCode = 0;
};
class EReadError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
public:
    using EStreamError::EStreamError;
};
// A size, position or count outside the range an operation can represent.
class ERangeError : public Exception {
public:
    using Exception::Exception;
};

// ---------------------------------------------------------------------------------------
// Root class

// Root of the library's class hierarchy; what events pass as their Sender.
class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    virtual ~TObject() = default;
};

// ---------------------------------------------------------------------------------------
// Memory
//
// Every buffer the library hands to a caller comes from GetMem/AllocMem and is released
// with FreeMem. A size of 0 gives nullptr; failures raise EOutOfMemory.

void* GetMem(size_t size);
void* AllocMem(size_t size);  // zero-filled
// Resizes p in place or moves it, keeping min(old, new) bytes; size 0 frees and sets nullptr.
void ReallocMem(void*& p, size_t size);
void FreeMem(void* p) noexcept;

// Overwrites memory in a way the optimiser may not remove; for keys and passwords.
void SecureZero(void* p, size_t n) noexcept;

// ---------------------------------------------------------------------------------------
// Strings
//
// AnsiString holds bytes; UnicodeString holds UTF-16 code units. The ANSI code page is
// Windows-1252 from a built-in table: every byte maps to one code unit (the five bytes the
// code page leaves undefined map to the control character of the same value), so every
// byte string survives the round trip. A character outside the code page becomes '?'.

using AnsiString = std::string;
using UnicodeString = std::u16string;

UnicodeString AnsiToUnicode(const AnsiString& s);
AnsiString UnicodeToAnsi(const UnicodeString& s);
// Conversions for file names and messages; invalid sequences become U+FFFD.
UnicodeString Utf8ToUnicode(const std::string& s);
std::string UnicodeToUtf8(const UnicodeString& s);

// ---------------------------------------------------------------------------------------
// Little-endian records: every on-disk field is read and written through these.

inline uint16_t LoadLE16(const uint8_t* p) noexcept { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LoadLE32(const uint8_t* p) noexcept {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t LoadLE64(const uint8_t* p) noexcept {
    return uint64_t(LoadLE32(p)) | (uint64_t(LoadLE32(p + 4)) << 32);
}
inline void StoreLE16(uint8_t* p, uint16_t v) noexcept {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void StoreLE32(uint8_t* p, uint32_t v) noexcept {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void StoreLE64(uint8_t* p, uint64_t v) noexcept {
    StoreLE32(p, uint32_t(v));
    StoreLE32(p + 4, uint32_t(v >> 32));
}
// IEEE-754 single precision, little-endian.
inline float LoadLEFloat(const uint8_t* p) noexcept {
    uint32_t bits = LoadLE32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
inline void StoreLEFloat(uint8_t* p, float f) noexcept {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    StoreLE32(p, bits);
}

// ---------------------------------------------------------------------------------------
// Streams

enum TSeekOrigin : uint8_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

// Abstract byte stream with 64-bit positions. Read and Write transfer up to count bytes
// and return how many moved; ReadBuffer and WriteBuffer raise on a short transfer.
class TStream : public TObject {
public:
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;

    int64_t GetPosition() { return Seek(0, soCurrent); }
    void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
    virtual int64_t GetSize();
    // Streams that cannot change size raise EStreamError.
    virtual void SetSize(int64_t newSize);

    // On a short transfer: EReadError "Stream read error" or EWriteError "Stream write error".
    // A failure the stream itself raises (a file's system error) reaches the caller as it is.
    void ReadBuffer(void* buffer, int32_t count);
    void WriteBuffer(const void* buffer, int32_t count);
    // Copies count bytes from source's position; count 0 copies all of source from its start.
    // Returns the number of bytes copied.
    int64_t CopyFrom(TStream& source, int64_t count);
};

// A stream over a growable block from GetMem. Memory() stays valid until the next size change.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    ~TMemoryStream() override;
    TMemoryStream(const TMemoryStream&) = delete;
    TMemoryStream& operator=(const TMemoryStream&) = delete;

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    int64_t GetSize() override { return FSize; }
    void SetSize(int64_t newSize) override;

    void* Memory() const noexcept { return FMemory; }
    void Clear();
    void LoadFromStream(TStream& stream);
    void SaveToStream(TStream& stream);
    void LoadFromFile(const UnicodeString& fileName);
    void SaveToFile(const UnicodeString& fileName);

private:
    void SetCapacity(int64_t capacity);
    uint8_t* FMemory = nullptr;
    int64_t FSize = 0;
    int64_t FPosition = 0;
    int64_t FCapacity = 0;
};

// File open mode word: access in the two low bits, sharing in bits 4-7, or fmCreate.
enum : uint16_t {
    fmOpenRead = 0x0000,
    fmOpenWrite = 0x0001,
    fmOpenReadWrite = 0x0002,
    fmShareCompat = 0x0000,
    fmShareExclusive = 0x0010,
    fmShareDenyWrite = 0x0020,
    fmShareDenyRead = 0x0030,
    fmShareDenyNone = 0x0040,
    fmCreate = 0xFF00,  // a new file, truncating an existing one; read and write access
};

// A stream over an open file descriptor; closes it when destroyed.
//
// A read or write the system refuses raises EReadError "Stream read error: <reason>" or
// EWriteError "Stream write error: <reason>" (for example "Stream write error: No space left
// on device"), with the errno in OSErrorCode(): ENOSPC, EDQUOT, EIO, or EFBIG past a
// file-size limit (when SIGXFSZ is ignored; by default that signal ends the process). Bytes
// moved before the failure stay written. A short count otherwise means only the end of the
// file (Read) or a device that takes nothing more and gives no reason (Write).
// SetSize moves the position to the new size. Growth reserves the new range on the disk where
// the file system can, so that a full disk or a size limit fails the SetSize rather than a
// later write; the range reads as zeros. A refused size change raises EStreamError
// "Cannot change the stream size: <reason>" with the errno, and the file keeps its size.
class THandleStream : public TStream {
public:
    explicit THandleStream(int fd) : FHandle(fd) {}
    ~THandleStream() override;
    THandleStream(const THandleStream&) = delete;
    THandleStream& operator=(const THandleStream&) = delete;

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    void SetSize(int64_t newSize) override;
    int Handle() const noexcept { return FHandle; }

protected:
    int FHandle;
};

// A file opened by UTF-16 name. Raises EFCreateError "Cannot create file \"name\". <reason>"
// or EFOpenError "Cannot open file \"name\". <reason>", with the errno in OSErrorCode(). The
// reasons a user meets most:
//   "No such file or directory"                (ENOENT)
//   "Permission denied"                        (EACCES)
//   "Is a directory"                           (EISDIR) for a directory, whatever the mode:
//                                              it is refused read-only too
//   "The file is in use by another opener."    (EWOULDBLOCK) refused by sharing, below
//   "The file is a pipe or a socket; a stream must be able to seek in its file."
//                                              (ESPIPE) for a named pipe or a socket, in
//                                              every mode: refused at once, never waited on
//                                              for its other end, and left as it is (fmCreate
//                                              too). A device opens as any file.
//
// Sharing. Every file stream of the library, in this process or another, respects every other
// one's sharing, whatever its own sharing bits. An opener has the access of its mode (fmOpenRead:
// read; fmOpenWrite: write; fmOpenReadWrite and fmCreate: both) and denies what its sharing
// bits say: fmShareDenyNone nothing, fmShareDenyWrite writing, fmShareDenyRead reading,
// fmShareExclusive both, and so do fmShareCompat and undefined values: a plain fmOpenRead or
// fmCreate without sharing bits is exclusive. An open is refused when a stream already open
// on the file denies an access the new one asks, or the new one denies an access such a
// stream has. The whole table, the same both ways ("ok": both may be open at once; access
// Read, W for fmOpenWrite, RW for fmOpenReadWrite and fmCreate; sharing - for
// fmShareDenyNone, DW fmShareDenyWrite, DR fmShareDenyRead, X for the modes that deny both):
//
//            Read/- Read/DW Read/DR Read/X W/- W/DW W/DR W/X RW/- RW/DW RW/DR RW/X
//   Read/-   ok     ok      .       .      ok  ok   .    .   ok   ok    .     .
//   Read/DW  ok     ok      .       .      .   .    .    .   .    .     .     .
//   Read/DR  .      .       .       .      ok  ok   .    .   .    .     .     .
//   W/-      ok     .       ok      .      ok  .    ok   .   ok   .     ok    .
//   W/DW     ok     .       ok      .      .   .    .    .   .    .     .     .
//   W/DR     .      .       .       .      ok  .    ok   .   .    .     .     .
//   RW/-     ok     .       .       .      ok  .    .    .   ok   .     .     .
//   RW/DW    ok     .       .       .      .   .    .    .   .    .     .     .
//   RW/DR    .      .       .       .      ok  .    .    .   .    .     .     .
//   any/X    .      .       .       .      .   .    .    .   .    .     .     .
//
// A refused open raises with EWOULDBLOCK ("... The file is in use by another opener.") and
// leaves the file as it was: fmCreate empties a file only once it holds it. Two openers that race may
// both be refused, never both admitted against the table. The huge-file functions hold their
// output as fmCreate | fmShareExclusive does. The locks are advisory and belong to the open
// stream (a child made by fork shares them; they go when the stream is destroyed): programs
// and code that open the file without them are not kept out, nor is a THandleStream over a
// descriptor opened elsewhere, nor anyone on a file system that keeps no locks (the open goes
// on there without them). They lie on bytes near the largest file offset, where no file holds
// data.
class TFileStream : public THandleStream {
public:
    TFileStream(const UnicodeString& fileName, uint16_t mode);
    // The name as given; for a file the library opened by a name the system gave, that
    // name as text (U+FFFD for bytes that are no UTF-8).
    const UnicodeString& FileName() const noexcept { return FFileName; }

protected:
    // For the library's own classes: a native name (the system's bytes), used as it is.
    struct TNativeName {
        const std::string& Path;
    };
    TFileStream(TNativeName name, uint16_t mode);
    const std::string& NativeName() const noexcept { return FNativeName; }

private:
    void Open(uint16_t mode);
    UnicodeString FFileName;
    std::string FNativeName;
};

// ---------------------------------------------------------------------------------------
// Files

std::string FileNameToNative(const UnicodeString& fileName);  // UTF-8 path
bool FileExists(const UnicodeString& fileName);
bool DeleteFile(const UnicodeString& fileName);
bool RenameFile(const UnicodeString& oldName, const UnicodeString& newName);
// True when both names open the same file (same device and inode, links followed).
bool SameFile(const UnicodeString& a, const UnicodeString& b);

// ---------------------------------------------------------------------------------------
// Modules
//
// A module is a loaded shared object; its handle is its load address. The library keeps a
// list of procedures to run when a module is about to go away; a program (or a test) calls
// NotifyModuleUnload with the handle before it unloads the module.

using TModuleHandle = uintptr_t;

// The module that holds the code or data at address; 0 when none is known.
TModuleHandle FindModuleOf(const void* address) noexcept;

using TModuleUnloadProc = std::function<void(TModuleHandle)>;
// Returns a token for RemoveModuleUnloadProc.
int AddModuleUnloadProc(TModuleUnloadProc proc);
void RemoveModuleUnloadProc(int token);
void NotifyModuleUnload(TModuleHandle module);

// ---------------------------------------------------------------------------------------
// String resources

// A text of the library's string table: Module is an address inside the library that holds
// the table (FindModuleOf(Module) names it), Identifier the text's number.
struct TResStringRec {
    const void* Module;
    uintptr_t Identifier;
};

// The text of a record or identifier (UTF-16); empty for an identifier without text.
// Thread-safe.
UnicodeString LoadResString(const TResStringRec& rec);
UnicodeString LoadResString(uint32_t identifier);

// ---------------------------------------------------------------------------------------
// Timers

int64_t PerformanceCounter() noexcept;    // monotonic ticks
int64_t PerformanceFrequency() noexcept;  // ticks per second
uint32_t GetTickCount() noexcept;         // milliseconds, wraps at 2^32

// =======================================================================================
// Toolkit additions to the platform layer: invalid-pointer error, message formatting and
// string lists (rtl/format_text.cpp, rtl/string_list.cpp).

// Raised when an object is destroyed while something still holds it.
class EInvalidPointer : public Exception {
public:
    EInvalidPointer() : Exception("Invalid pointer operation") {}
};

// One argument of FormatText: a decimal integer (%d) or a string (%s). 8-bit strings are
// taken in the ANSI code page.
class TFormatArg {
public:
    TFormatArg(int32_t v) : FIsInt(true), FInt(v) {}
    TFormatArg(int64_t v) : FIsInt(true), FInt(v) {}
    TFormatArg(const UnicodeString& s) : FText(s) {}
    TFormatArg(const char16_t* s) : FText(s ? s : u"") {}
    TFormatArg(const AnsiString& s) : FText(AnsiToUnicode(s)) {}
    TFormatArg(const char* s) : FText(AnsiToUnicode(s ? s : "")) {}

    bool IsInt() const noexcept { return FIsInt; }
    int64_t Int() const noexcept { return FInt; }
    const UnicodeString& Text() const noexcept { return FText; }

private:
    bool FIsInt = false;
    int64_t FInt = 0;
    UnicodeString FText;
};

// Fills a fixed message pattern: each %s or %d takes the next argument, "%%" gives "%".
// Arguments are inserted as data and never read as patterns; a specifier without an
// argument, or of the other kind (%d given a string, %s an integer), inserts the argument
// in its own form or nothing. Any other character after '%' is copied as it stands.
// Never pass text from a caller as the pattern. Thread-safe.
UnicodeString FormatText(const UnicodeString& pattern, std::initializer_list<TFormatArg> args);

// ---------------------------------------------------------------------------------------
// String lists: ordered UTF-16 lines, each with an associated object pointer that the list
// does not own. Names are compared without regard to case (ASCII and Latin-1 letters).
// A line "name=value" has the name part before the first '='. Not synchronised.

class TStrings : public TObject {
public:
    virtual int32_t Count() const = 0;
    virtual const UnicodeString& Strings(int32_t index) const = 0;  // EListError when out of range
    virtual const void* Objects(int32_t index) const = 0;
    virtual void PutObject(int32_t index, const void* object) = 0;
    virtual void Insert(int32_t index, const UnicodeString& s, const void* object) = 0;
    virtual void Delete(int32_t index) = 0;
    virtual void Clear() = 0;

    int32_t Add(const UnicodeString& s) { return AddObject(s, nullptr); }
    // Appends a line with its object; returns its index.
    int32_t AddObject(const UnicodeString& s, const void* object);
    // Index of the first line equal to s without regard to case, or -1.
    int32_t IndexOf(const UnicodeString& s) const;
    int32_t IndexOfObject(const void* object) const;
    // Index of the first line whose name part equals name without regard to case, or -1.
    int32_t IndexOfName(const UnicodeString& name) const;
    // The name part of line index (the whole line when it holds no '=').
    UnicodeString Names(int32_t index) const;
    // The text after the first '=' of the first line named name; empty when none.
    UnicodeString Values(const UnicodeString& name) const;
};

class EListError : public Exception {
public:
    using Exception::Exception;
};

class TStringList : public TStrings {
public:
    int32_t Count() const override { return int32_t(FItems.size()); }
    const UnicodeString& Strings(int32_t index) const override;
    const void* Objects(int32_t index) const override;
    void PutObject(int32_t index, const void* object) override;
    void Insert(int32_t index, const UnicodeString& s, const void* object) override;
    void Delete(int32_t index) override;
    void Clear() override { FItems.clear(); }

private:
    void Check(int32_t index, bool end = false) const;
    std::vector<std::pair<UnicodeString, const void*>> FItems;
};

// Compares two UTF-16 strings without regard to case (ASCII and Latin-1 letters); <0, 0, >0.
int32_t CompareText(const UnicodeString& a, const UnicodeString& b) noexcept;

// =======================================================================================

}  // namespace mox

#endif  // MOX_RTL_H
