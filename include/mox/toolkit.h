// mox protection toolkit: messages and exceptions, class descriptors and the live-object
// registry, small bit and buffer utilities, text formats with their registry, and the
// reference-counted protection base from which ciphers and hashes derive.
//
// Threads: unless a section says otherwise, free functions may run in several threads at
// once, and one object (a protection with its chain) is used by one thread at a time.
#ifndef MOX_TOOLKIT_H
#define MOX_TOOLKIT_H

#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "mox/rtl.h"

namespace mox {

// =======================================================================================
// Messages and exceptions

// Records of the table. Only the raised ones and the format names carry meaning here;
// the others are kept for programs that load them (several have no text).
extern const TResStringRec _sInvalidDictionary;    // 65472
extern const TResStringRec _sOTPIdent;             // 65473
extern const TResStringRec _sOTPExt;               // 65474
extern const TResStringRec _sOTPWord;              // 65475
extern const TResStringRec _sOTPHex;               // 65476
extern const TResStringRec _sSKeyIdent;            // 65477
extern const TResStringRec _sParams;               // 65488
extern const TResStringRec _sJacobi;               // 65489
extern const TResStringRec _sSPPrime;              // 65490
extern const TResStringRec _sSetPrime;             // 65491
extern const TResStringRec _sSetPrimeSize;         // 65492
extern const TResStringRec _sSetPrimeParam;        // 65493
extern const TResStringRec _sSqrt;                 // 65494
extern const TResStringRec _sExpMod;               // 65495
extern const TResStringRec _sCalcName;             // 65496
extern const TResStringRec _sInvalidState;         // 65497
extern const TResStringRec _sIDOutOfRange;         // 65498
extern const TResStringRec _sInvalidZIPData;       // 65499
extern const TResStringRec _sInvalidChallenge;     // 65500
extern const TResStringRec _sInvalidPassword;      // 65501
extern const TResStringRec _sInvalidSeed;          // 65502
extern const TResStringRec _sInvalidCalc;          // 65503
extern const TResStringRec _sInvalidMACMode;       // 65504
extern const TResStringRec _sCantCalc;             // 65505
extern const TResStringRec _sInvalidRandomStream;  // 65506
extern const TResStringRec _sRandomDataProtected;  // 65507
extern const TResStringRec _sBBSnotSeekable;       // 65508
extern const TResStringRec _sBigNumDestroy;        // 65509
extern const TResStringRec _sIndexOutOfRange;      // 65510
extern const TResStringRec _sBigNumAborted;        // 65511
extern const TResStringRec _sErrGeneric;           // 65512
extern const TResStringRec _sErrAsInteger;         // 65513
extern const TResStringRec _sErrAsComp;            // 65514
extern const TResStringRec _sErrAsFloat;           // 65515
extern const TResStringRec _sNumberFormat;         // 65516
extern const TResStringRec _sDivByZero;            // 65517
extern const TResStringRec _sStackIndex;           // 65518
extern const TResStringRec _sLoadFail;             // 65519
extern const TResStringRec _sProtectionCircular;   // 65522
extern const TResStringRec _sStringFormatExists;   // 65523 "%d": format identifier
extern const TResStringRec _sInvalidStringFormat;  // 65524 "%s": format Name
extern const TResStringRec _sInvalidFormatString;  // 65525 "%s": format Name
extern const TResStringRec _sFMT_COPY;             // 65526
extern const TResStringRec _sFMT_HEX;              // 65527
extern const TResStringRec _sFMT_HEXL;             // 65528
extern const TResStringRec _sFMT_MIME64;           // 65529
extern const TResStringRec _sFMT_UU;               // 65530
extern const TResStringRec _sFMT_XX;               // 65531
extern const TResStringRec _sInvalidKey;           // 65532
extern const TResStringRec _sInvalidCRC;           // 65533
extern const TResStringRec _sInvalidKeySize;       // 65534 "%s %d-%d": class name, 0, key size
extern const TResStringRec _sNotInitialized;       // 65535 "%s": class name

// Loads rec, fills it with args (FormatText: %s and %d in order) and gives UTF-8 text for
// an exception message.
std::string ResourceMessage(const TResStringRec& rec, std::initializer_list<TFormatArg> args = {});

class EProtection : public Exception {
public:
    using Exception::Exception;
};

class EStringFormat : public Exception {
public:
    using Exception::Exception;
};

class ECipherException : public Exception {
public:
    ECipherException(int32_t errorCode, std::string message)
        : Exception(std::move(message)), ErrorCode(errorCode) {}
    int32_t ErrorCode;
};

constexpr int32_t ceInvalidKeySize = 2;
constexpr int32_t ceNotInitialized = 3;

// Raises ECipherException with code and message exactly as given (no formatting).
[[noreturn]] void RaiseCipherException(int32_t code, const UnicodeString& message);

// =======================================================================================
// Class descriptors
//
// A class that the toolkit handles as a value (text formats, protections, ciphers, hashes)
// has one descriptor object: a constant, namespace-scope or static-member object defined in
// exactly one .cpp of the module that holds the class's code (never `inline`, never a
// function-local static: such objects may be shared between modules, and a module holding a
// unique symbol cannot be unloaded). Define it `constinit` so that it is usable before any
// start-up code runs; its class-name literal identifies the module (FindClassModule). Its
// virtual member functions are the class-level operations, and a pointer to it is the class
// reference; class identity is pointer identity. Descriptors hold no mutable state.
//
//   class TStringFormat_Mine : public TStringFormat_HEX {
//   public:
//       static const TStringFormat_Mine Descriptor;
//       int32_t Format() const override { return 777; }
//       AnsiString Name() const override { return "Mine"; }
//   protected:
//       using TStringFormat_HEX::TStringFormat_HEX;
//   };
//   constinit const TStringFormat_Mine TStringFormat_Mine::Descriptor{
//       "TStringFormat_Mine", &TStringFormat_HEX::Descriptor};

class TClassInfo {
public:
    TClassInfo(const TClassInfo&) = delete;
    TClassInfo& operator=(const TClassInfo&) = delete;

    const char* ClassName() const noexcept { return FClassName; }
    const TClassInfo* ClassParent() const noexcept { return FParent; }
    // True when ancestor is this class or one it derives from.
    bool InheritsFrom(const TClassInfo* ancestor) const noexcept {
        for (const TClassInfo* c = this; c; c = c->FParent)
            if (c == ancestor) return true;
        return false;
    }

    // The root class "TObject" from which every descriptor's chain starts.
    static const TClassInfo Root;

protected:
    constexpr TClassInfo(const char* className, const TClassInfo* parent) noexcept
        : FClassName(className), FParent(parent) {}
    constexpr virtual ~TClassInfo() = default;

private:
    const char* FClassName;
    const TClassInfo* FParent;
};

using TClass = const TClassInfo*;

// The module that defines the class; 0 for none. It is the module holding the class-name
// text of the descriptor's definition: a program linked against the library may hold copies
// of the library's descriptors themselves, but never of their name literals.
TModuleHandle FindClassModule(TClass cls) noexcept;

// The class name without everything up to and including its first '_'; "" for none.
AnsiString GetShortClassName(TClass cls);

// ---------------------------------------------------------------------------------------
// Live objects
//
// A process-wide registry of live objects, keyed by address, each with its class and a
// serial number that is never reused. It answers "is this still the object I knew" without
// reading the object's memory. Protections enter it in their constructor and leave it just
// before they are freed. Thread-safe.

// Enters p with its class; returns its serial number (never 0).
uint64_t RegisterLiveObject(const void* p, TClass cls);
void UnregisterLiveObject(const void* p) noexcept;
// True when p is live and was registered with this serial.
bool IsLiveObject(const void* p, uint64_t serial) noexcept;
// The serial of p when it is a live object of class cls (or derived); 0 otherwise.
uint64_t LiveObjectSerial(const void* p, TClass cls) noexcept;
// True when p is a live registered object whose class is cls or derives from it.
bool IsObject(const void* p, TClass cls) noexcept;

// =======================================================================================
// Utilities

using TIntArray = uint32_t[1024];
using PIntArray = TIntArray*;
using PByte = uint8_t*;
using PInteger = int32_t*;
using PWord = uint16_t*;

extern bool InitTestIsOk;       // true; read by the cipher and hash self tests
extern uint16_t IdentityBase;   // 0x1234; start value of Identity's checksum
// Byte reversal of a 32-bit value.
extern uint32_t (*SwapInteger)(uint32_t value);
// Declared buffer swap; the installed routine raises "Not implemented 8".
extern void (*SwapIntegerBuffer)(const void* source, void* dest, intptr_t count);

// High-resolution monotonic counter and its ticks per second (one source for both).
int64_t PerfCounter() noexcept;
int64_t PerfFreq() noexcept;
int32_t CPUType() noexcept;  // 4

// Rotations; the count is taken modulo 32 (33 rotates by 1, -1 by 31).
inline uint32_t ROL(uint32_t value, int32_t shift) noexcept { return std::rotl(value, shift & 31); }
inline uint32_t ROR(uint32_t value, int32_t shift) noexcept { return std::rotr(value, shift & 31); }
inline uint32_t ROLADD(uint32_t value, uint32_t add, int32_t shift) noexcept { return ROL(value, shift) + add; }
inline uint32_t ROLSUB(uint32_t value, uint32_t sub, int32_t shift) noexcept { return ROL(value, shift) - sub; }
inline uint32_t RORADD(uint32_t value, uint32_t add, int32_t shift) noexcept { return ROR(value, shift) + add; }
inline uint32_t RORSUB(uint32_t value, uint32_t sub, int32_t shift) noexcept { return ROR(value, shift) - sub; }

uint32_t SwapBits(uint32_t value) noexcept;  // bit i becomes bit 31-i
int32_t LSBit(int32_t value) noexcept;       // lowest set bit, 0 for 0
int32_t MSBit(int32_t value) noexcept;       // highest set bit, 0 for 0, 31 when negative
int32_t OneBit(int32_t value) noexcept;      // the index when exactly one bit is set, else 0

// First differing byte of a minus that of b (as unsigned bytes), 0 when equal or count <= 0.
int32_t MemCompare(const void* a, const void* b, int32_t count) noexcept;
// dest[i] = s1[i] ^ s2[i], forward byte by byte, so dest may be either source.
void XORBuffers(const void* s1, const void* s2, int32_t count, void* dest) noexcept;

// Declared routines that only raise Exception "Not implemented 11", "... 12", "... 13", "... 14".
[[noreturn]] void RndXORBuffer(int32_t seed, void* buffer, int32_t size);
[[noreturn]] int32_t RndTimeSeed();
[[noreturn]] uint16_t CRC16(uint16_t start, const void* data, uint32_t size);
[[noreturn]] void* GetTestVector();

// =======================================================================================
// Text formats
//
// A text format is a class that is never instantiated: its descriptor carries the
// operations. Inherited operations reach a derived class's overrides (CharTable, Name), so a
// class derived from TStringFormat_HEX or TStringFormat_UU changes the alphabet by
// overriding CharTable alone. Descriptors hold no state: every operation may run in several
// threads at once.
//
// Common rules of the hex, Base64 and line coders: a nil Value gives ""; a negative Len
// stands for strlen(Value); a Len of 0 gives "" (all before the table is fetched). A result
// that would be longer than INT32_MAX bytes raises Exception.

constexpr int32_t sfNone = 0;
constexpr int32_t sfDefault = -1;
constexpr int32_t sfCopy = 1;
constexpr int32_t sfHEX = 16;
constexpr int32_t sfHEXL = 1016;
constexpr int32_t sfMIME64 = 4196;
constexpr int32_t sfUU = 21845;
constexpr int32_t sfXX = 22616;

class TStringFormat : public TClassInfo {
public:
    static const TStringFormat Descriptor;
    static const TStringFormat* Class() noexcept { return &Descriptor; }

    // Decoding: text of this format to bytes. The copy format copies Len bytes.
    virtual AnsiString ToStr(const char* Value, int32_t Len) const;
    // Encoding: bytes to text of this format.
    virtual AnsiString StrTo(const void* Value, int32_t Len) const;
    // "copy Input to Output" for TStringFormat itself, else the short class name.
    virtual AnsiString Name() const;
    virtual int32_t Format() const { return sfCopy; }
    // Whether the input may be converted: ToStr true tests text, false tests bytes.
    virtual bool IsValid(const void* Value, int32_t Len, bool ToStr) const;

protected:
    using TClassInfo::TClassInfo;
};

using TStringFormatClass = const TStringFormat*;

// Upper-case hex, 2 digits a byte. The decoder folds case, skips characters outside
// "0123456789ABCDEFX$", restarts once at the first X/x/$ and drops an unpaired last digit;
// the validity test admits the 48 characters of the hex table.
class TStringFormat_HEX : public TStringFormat {
public:
    static const TStringFormat_HEX Descriptor;
    static const TStringFormat_HEX* Class() noexcept { return &Descriptor; }

    AnsiString ToStr(const char* Value, int32_t Len) const override;
    AnsiString StrTo(const void* Value, int32_t Len) const override;
    AnsiString Name() const override;  // "Hexadecimal"
    int32_t Format() const override { return sfHEX; }
    bool IsValid(const void* Value, int32_t Len, bool ToStr) const override;
    // The zero-terminated alphabet (48 characters); raises in classes without one.
    virtual const char* CharTable() const;

protected:
    using TStringFormat::TStringFormat;
};

// Lower-case hex: no table; non-empty input raises Exception "Not implemented 3".
class TStringFormat_HEXL : public TStringFormat_HEX {
public:
    static const TStringFormat_HEXL Descriptor;
    static const TStringFormat_HEXL* Class() noexcept { return &Descriptor; }

    AnsiString Name() const override;  // "Hexadecimal lowercase"
    int32_t Format() const override { return sfHEXL; }
    const char* CharTable() const override;

protected:
    using TStringFormat_HEX::TStringFormat_HEX;
};

// RFC 4648 Base64 with pads, one line. The decoder skips characters outside the table,
// tolerates missing pads, and surplus pads never take back bytes already decoded.
class TStringFormat_MIME64 : public TStringFormat_HEX {
public:
    static const TStringFormat_MIME64 Descriptor;
    static const TStringFormat_MIME64* Class() noexcept { return &Descriptor; }

    AnsiString ToStr(const char* Value, int32_t Len) const override;
    AnsiString StrTo(const void* Value, int32_t Len) const override;
    AnsiString Name() const override;  // "MIME Base 64"
    int32_t Format() const override { return sfMIME64; }
    const char* CharTable() const override;  // 64 letters and '='

protected:
    using TStringFormat_HEX::TStringFormat_HEX;
};

// Line coding: lines of up to 45 bytes behind a length character, over a 64-character
// table that this class does not have (non-empty input raises "Not implemented 5"). A
// derived class that supplies a table gets working coding; a table shorter than 64
// characters raises Exception instead of being read past its end.
class TStringFormat_UU : public TStringFormat {
public:
    static const TStringFormat_UU Descriptor;
    static const TStringFormat_UU* Class() noexcept { return &Descriptor; }

    // Raises EStringFormat (65524 with Name) for a length character out of range; stops
    // at the end of the text without writing past what it returns.
    AnsiString ToStr(const char* Value, int32_t Len) const override;
    AnsiString StrTo(const void* Value, int32_t Len) const override;
    AnsiString Name() const override;  // "UU Coding"
    int32_t Format() const override { return sfUU; }
    bool IsValid(const void* Value, int32_t Len, bool ToStr) const override;
    virtual const char* CharTable() const;

protected:
    using TStringFormat::TStringFormat;
};

// XX coding: no table; non-empty input raises "Not implemented 6".
class TStringFormat_XX : public TStringFormat_UU {
public:
    static const TStringFormat_XX Descriptor;
    static const TStringFormat_XX* Class() noexcept { return &Descriptor; }

    AnsiString Name() const override;  // "XX Coding"
    int32_t Format() const override { return sfXX; }
    const char* CharTable() const override;

protected:
    using TStringFormat_UU::TStringFormat_UU;
};

// ---------------------------------------------------------------------------------------
// Format registry and conversions
//
// An ordered registry of format classes, one per identifier, holding at load TStringFormat,
// _HEX, _HEXL, _MIME64, _UU, _XX. The default identifier (-1 stands for it) is 4196 at load.
// Look-ups and conversions may run in several threads at once, also while another thread
// registers (a shared lock guards the registry). When a module is unloaded (see
// NotifyModuleUnload) the classes it holds leave the registry; a built-in class that such a
// class had replaced does not come back.
//
// Value may be nil; a negative Len means strlen(Value). Results are new strings.

int32_t DefaultStringFormat() noexcept;
// -1, or an identifier nothing answers, sets 4196.
void SetDefaultStringFormat(int32_t Format);
// The registered class for Format (-1: the default), or nullptr.
TStringFormatClass StringFormat(int32_t Format) noexcept;

// Bytes to text. Empty input or Format 0 gives "". Raises EStringFormat "String Format
// \"<Format>\" not exists." for an unregistered identifier, EStringFormat 65525 when the
// class refuses the bytes; exceptions of the class pass unchanged.
AnsiString StrToFormat(const void* Value, int32_t Len, int32_t Format);
// Text to bytes; as StrToFormat, with 65524 "Input is not an valid <Name> Format." when
// the class's validity test refuses the text.
AnsiString FormatToStr(const char* Value, int32_t Len, int32_t Format);
// Text of FromFormat to text of ToFormat; equal identifiers copy the text unchecked.
AnsiString ConvertFormat(const char* Value, int32_t Len, int32_t FromFormat, int32_t ToFormat);
// True for empty input; false for an unregistered identifier; else the class's test.
bool IsValidFormat(const char* Value, int32_t Len, int32_t Format);
bool IsValidString(const void* Value, int32_t Len, int32_t Format);

// Registers each class in order: nullptr and classes answering -1 are skipped; a class
// whose identifier is registered replaces that entry in place; others are appended.
void RegisterStringFormats(std::initializer_list<TStringFormatClass> Formats);
void RegisterStringFormats(std::span<const TStringFormatClass> Formats);
// Appends one line per registered class (its Name, with the class as object); nullptr adds nothing.
void GetStringFormats(TStrings* Strings);

// CR LF after every full block of BlockLength characters (unchanged when BlockLength <= 0
// or the text is not longer than a block).
AnsiString InsertCR(const AnsiString& Value, int32_t BlockLength);
AnsiString DeleteCR(const AnsiString& Value);  // every CR and LF taken out
// Each block of BlockLength characters wrapped in BlockStart ... BlockEnd.
AnsiString InsertBlocks(const AnsiString& Value, const AnsiString& BlockStart,
                        const AnsiString& BlockEnd, int32_t BlockLength);
// The text inside the marks; searches stop at a NUL character.
AnsiString RemoveBlocks(const AnsiString& Value, const AnsiString& BlockStart, const AnsiString& BlockEnd);

// =======================================================================================
// Protection base

enum TPAction : uint8_t { paEncode = 0, paDecode = 1, paScramble = 2, paCalc = 3, paWipe = 4 };
// A set of actions: bit i stands for action i.
using TPActions = uint8_t;
constexpr TPActions PActionBit(TPAction a) noexcept { return TPActions(1u << a); }
constexpr TPActions paAll = 31;

// The toolkit's process-wide progress callback. It may be bound to an owner held by a
// shared_ptr: once the owner is gone the callback is no longer called.
using TProgressCallback = std::function<void(TObject* Sender, int64_t Current, int64_t Maximal)>;
class TProgressEvent {
public:
    TProgressEvent() = default;
    TProgressEvent(TProgressCallback callback) : FCallback(std::move(callback)) {}
    TProgressEvent(std::weak_ptr<const void> owner, TProgressCallback callback)
        : FCallback(std::move(callback)), FOwner(std::move(owner)), FBound(true) {}
    explicit operator bool() const noexcept { return bool(FCallback); }
    // Calls the callback when it is set and its owner (if bound) still lives.
    void operator()(TObject* Sender, int64_t Current, int64_t Maximal) const;

private:
    TProgressCallback FCallback;
    std::weak_ptr<const void> FOwner;
    bool FBound = false;
};

// Empty at load; set it before coding starts (reads are not synchronised with writes).
extern TProgressEvent Progress;
void DoProgress(TObject* Sender, int64_t Current, int64_t Maximal);

class TProtection;

// Descriptor of TProtection and its descendants. A protection class without class-level
// operations of its own uses it directly:
//   class TMine : public TProtection {
//   public:
//       static const TProtectionClass Descriptor;
//       TMine(TProtection* chain) : TProtection(&Descriptor, chain) {}
//   };
//   constinit const TProtectionClass TMine::Descriptor{"TMine", &TProtection::Descriptor};
// Families with class-level operations (ciphers, hashes) derive their descriptor from it.
class TProtectionClass : public TClassInfo {
public:
    constexpr TProtectionClass(const char* className, const TClassInfo* parent) noexcept
        : TClassInfo(className, parent) {}
    // ~CRC16(IdentityBase, class name); raises Exception "Not implemented 13".
    uint16_t Identity() const;
};

// A link to a protection that may have been destroyed meanwhile: Get() gives nullptr (and
// forgets the link) once the protection is gone, even when a new one lives at its address.
class TProtectionLink {
public:
    TProtectionLink() = default;
    explicit TProtectionLink(TProtection* p) noexcept;
    TProtection* Get() noexcept;
    TProtection* Stored() const noexcept { return FPtr; }  // as stored, unchecked
    bool Same(const TProtectionLink& other) const noexcept {
        return FPtr == other.FPtr && FSerial == other.FSerial;
    }

private:
    TProtection* FPtr = nullptr;
    uint64_t FSerial = 0;
};

// Reference-counted base of ciphers and hashes, with an optional chained protection through
// which coded data also passes.
//
// Lifetime: the count is 0 after construction and the creator owns the object. Each holder
// (a protection that chains it, a Ref, a caller's AddRef) holds one count; Release to 0
// destroys it. Free destroys an object nobody holds and refuses (EInvalidPointer, nothing
// changed) while the count is not 0. A chained protection whose count was 0 is destroyed
// when its holder detaches it or dies: keep a Ref to use it afterwards. AddRef, Release and
// Free are static so that null and destroyed pointers are answered safely (0, no effect).
//
// Protections live on the heap (new, or a class's Create) and are never deleted directly:
// the destructor is protected, and the last Release or a Free deletes them.
//
// Derived classes pass their descriptor to the constructor, override the hooks CodeInit,
// CodeBuf and CodeDone (calling the base where the chain must act) and BeforeDestruction for
// clean-up that needs the whole object (calling the base last, which detaches the chain).
// The base hooks only pass the call to the chain; Actions is for derived classes to consult.
//
// Threads: the live-object registry behind AddRef/Release/Free is thread-safe, so different
// protections may be created, used and freed in different threads at once; one protection
// and its chain belong to one thread at a time.
class TProtection : public TObject {
public:
    static const TProtectionClass Descriptor;
    static const TProtectionClass* Class() noexcept { return &Descriptor; }
    const TProtectionClass* ClassType() const noexcept { return FClass; }

    // A plain protection whose hooks only pass data to its chain.
    static TProtection* Create(TProtection* chain = nullptr);

    // New count, or 0 for nullptr or an object that is not a live protection.
    static int32_t AddRef(TProtection* p) noexcept;
    // New count; at 0 the protection is destroyed (releasing its own chain). A count already
    // at 0 goes to -1 and the object is kept (the caller over-released it).
    static int32_t Release(TProtection* p);
    // Destroys p when its count is 0; nothing for nullptr or a dead object.
    static void Free(TProtection* p);
    int32_t RefCount() const noexcept { return FRefCount.load(std::memory_order_relaxed); }
    uint64_t Serial() const noexcept { return FSerial; }

    // The chained protection, or nullptr (a destroyed one reads as nullptr).
    TProtection* GetProtection() noexcept { return FProtection.Get(); }
    // Chains value (nullptr detaches). Takes value's reference before releasing the old one.
    // Raises EProtection "Circular Protection detected, ..." when value's chain leads back
    // here; nothing changes then.
    void SetProtection(TProtection* value);
    TPActions Actions() const noexcept { return FActions; }
    void SetActions(TPActions actions) noexcept { FActions = actions; }

    // Codes buffer in place: CodeInit, CodeBuf, CodeDone (also when CodeBuf raises).
    // Returns size. No progress.
    virtual int32_t CodeBuffer(void* buffer, int32_t size, TPAction action);
    // Codes size bytes (negative: all of source from 0) in 4096-byte chunks from source to
    // dest (nullptr: in place), reporting DoProgress(this, done, total) after each chunk and
    // (0, 0) at the end. paCalc writes nothing. Raises EWriteError when dest takes fewer
    // bytes than were read. Nothing happens without a source. Both streams stay the caller's.
    virtual void CodeStream(TStream* source, TStream* dest, int64_t size, TPAction action);
    // Codes file source into dest. In place when both names are byte-equal, name the same
    // file (device and inode), or dest is blank (except for paCalc). Otherwise dest is
    // created anew and cut to the bytes written; paCalc never touches dest. Names are passed
    // to the system as bytes. Raises EFOpenError/EFCreateError and the stream errors.
    virtual void CodeFile(const AnsiString& source, const AnsiString& dest, TPAction action);
    // paDecode: text of format to bytes, then coded. Others: bytes coded, then text of
    // format. "" gives "" without coding.
    virtual AnsiString CodeString(const AnsiString& source, TPAction action, int32_t format);

    TProtection(const TProtection&) = delete;
    TProtection& operator=(const TProtection&) = delete;

protected:
    TProtection(const TProtectionClass* cls, TProtection* chain);
    ~TProtection() override;

    virtual void CodeInit(TPAction action);
    virtual void CodeDone(TPAction action);
    virtual void CodeBuf(void* buffer, int32_t size, TPAction action);
    // Runs on the whole object before it is freed; the base detaches the chain.
    // An exception here stops the destruction and leaves the object alive.
    virtual void BeforeDestruction();

private:
    static void Destroy(TProtection* p);

    const TProtectionClass* FClass;
    uint64_t FSerial;
    std::atomic<int32_t> FRefCount{0};
    TProtectionLink FProtection;
    TPActions FActions = paAll;
};

// Holds one count on a protection for its lifetime: AddRef on taking, Release on dropping.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* p) : FPtr(p) { TProtection::AddRef(p); }
    Ref(const Ref& o) : Ref(o.FPtr) {}
    Ref(Ref&& o) noexcept : FPtr(o.FPtr) { o.FPtr = nullptr; }
    Ref& operator=(Ref o) noexcept {
        std::swap(FPtr, o.FPtr);
        return *this;
    }
    ~Ref() {
        try {
            TProtection::Release(FPtr);
        } catch (...) {
            // Clean-up of a protection raised while being freed; nothing to hand it to.
        }
    }
    T* get() const noexcept { return FPtr; }
    T* operator->() const noexcept { return FPtr; }
    T& operator*() const noexcept { return *FPtr; }
    explicit operator bool() const noexcept { return FPtr != nullptr; }

private:
    T* FPtr = nullptr;
};

// =======================================================================================
// Hashes, ciphers and their registries follow below.

// =======================================================================================
// Hashes
//
// A hash is a protection with the digest protocol Init, Calc..., Done, then DigestKey
// (DigestKeySize bytes owned by the object, valid until the next Init or Calc or its
// destruction). Done finishes without restarting: a Calc after Done continues from the
// digest as chaining value (the coding hooks rely on it); Init starts afresh. Byte counts
// are 64-bit, so digests are the published ones at any length.
//
// Classes are values: THashClass points at a class's descriptor, which answers the
// class-level operations and makes objects (Create) and one-call digests (CalcBuffer ...).
// One hash object is used by one thread at a time; descriptors may be used by any number.
//
// As a protection a hash codes data (TProtection's drivers): paCalc digests it unchanged
// (read the result with DigestStr afterwards); paScramble overwrites it with digests;
// paEncode and paDecode XOR it with a chain of digests that depends only on the class and
// the chunking (obfuscation, not encryption: there is no key); paWipe raises "Not
// implemented 12".

class THash;

class THashClassInfo : public TProtectionClass {
public:
    // Digest size in bytes: 16 for MD4 and RIPEMD-128, 32 for RIPEMD-256, 0 for THash and
    // TChecksum (which have no digest).
    virtual int32_t DigestKeySize() const { return 0; }
    // Raises Exception ("Not implemented 14", or the class's own "... not implemented n").
    virtual const void* TestVector() const;
    // Always raises Exception "Not implemented 14" (the toolkit has no test vector).
    bool SelfTest() const;

    // A new object of this class with count 0 (wrap it in Ref<> or Free it), chained to
    // AProtection (which it holds one count on).
    THash* Create(TProtection* AProtection = nullptr) const;

    // One-call digests returned as text of Format (sfNone: "", sfCopy: the raw digest
    // bytes, sfHEX: upper-case hex, sfDefault: the default format, which is Base64
    // (sfMIME64) unless SetDefaultStringFormat changed it: pass sfHEX for hexadecimal,
    // e.g. CalcString("abc", nullptr, sfHEX)). Protection is chained to
    // the temporary object for the call and plays no part in the digest; one that nothing
    // else holds is destroyed when the call ends. Raise "Not implemented 14" for classes
    // without a digest. A size of 0 or less digests no bytes. Thread-safe.
    AnsiString CalcBuffer(const void* Buffer, int32_t BufferSize, TProtection* Protection = nullptr,
                          int32_t Format = sfDefault) const;
    AnsiString CalcString(const AnsiString& Data, TProtection* Protection = nullptr,
                          int32_t Format = sfDefault) const;
    // Up to StreamSize bytes from the stream's position; a negative StreamSize digests the
    // whole stream from position 0 (at any size). Reports DoProgress(hash, 0, total) before
    // reading, (hash, done, total) after each 4096-byte read and (0, 0) at the end, also on
    // failure.
    AnsiString CalcStream(TStream* Stream, int64_t StreamSize, TProtection* Protection = nullptr,
                          int32_t Format = sfDefault) const;
    // The whole file; raises EFOpenError when it cannot be opened.
    AnsiString CalcFile(const UnicodeString& FileName, TProtection* Protection = nullptr,
                        int32_t Format = sfDefault) const;

protected:
    using TProtectionClass::TProtectionClass;
    virtual THash* NewInstance(TProtection* AProtection) const;
};

using THashClass = const THashClassInfo*;

// Descriptor of a concrete hash class T: its digest size, its TestVector text (nullptr for
// the toolkit's "Not implemented 14") and a factory for T, which must be constructible
// from (THashClass, TProtection*). Define one per class, constinit, in one .cpp, and give
// the class its own static Descriptor (an inherited Class() would name the parent):
//
//   class THash_Mine : public THash_MD4 {
//   public:
//       static const THashClassOf<THash_Mine> Descriptor;
//   protected:
//       friend class THashClassOf<THash_Mine>;
//       using THash_MD4::THash_MD4;
//       void Transform(const uint8_t* blocks, size_t count) override;
//   };
//   constinit const THashClassOf<THash_Mine> THash_Mine::Descriptor{
//       "THash_Mine", &THash_MD4::Descriptor, 16, nullptr};
template <class T>
class THashClassOf final : public THashClassInfo {
public:
    constexpr THashClassOf(const char* className, const TClassInfo* parent, int32_t digestSize,
                           const char* testVectorText) noexcept
        : THashClassInfo(className, parent), FDigestSize(digestSize), FTestVectorText(testVectorText) {}
    int32_t DigestKeySize() const override { return FDigestSize; }
    const void* TestVector() const override {
        if (FTestVectorText) throw Exception(FTestVectorText);
        return THashClassInfo::TestVector();
    }

protected:
    THash* NewInstance(TProtection* AProtection) const override { return new T(this, AProtection); }

private:
    int32_t FDigestSize;
    const char* FTestVectorText;
};

class THash : public TProtection {
public:
    static const THashClassOf<THash> Descriptor;
    static THashClass Class() noexcept { return &Descriptor; }
    THashClass ClassType() const noexcept { return static_cast<THashClass>(TProtection::ClassType()); }

    // Starts a new digest.
    virtual void Init();
    // Adds DataSize bytes (nothing for 0 or less).
    virtual void Calc(const void* Data, int32_t DataSize);
    // Finishes the digest; see the section head for what a later Calc does.
    virtual void Done();
    // The digest bytes; raises "Not implemented 14" in classes without a digest.
    virtual void* DigestKey();
    int32_t DigestKeySize() const { return ClassType()->DigestKeySize(); }
    // StrToFormat of the digest; leaves the state as it is.
    AnsiString DigestStr(int32_t Format = sfDefault);
    // No effect; kept for the digest protocol's callers.
    void Protect(bool) noexcept {}

protected:
    friend class THashClassInfo;
    friend class THashClassOf<THash>;
    THash(THashClass cls, TProtection* AProtection) : TProtection(cls, AProtection) {}

    void CodeInit(TPAction action) override;
    void CodeDone(TPAction action) override;
    void CodeBuf(void* buffer, int32_t size, TPAction action) override;
    // Zeroes the digest before the object goes.
    void BeforeDestruction() override;
};

// A THash without a digest; the library derives nothing from it.
class TChecksum : public THash {
public:
    static const THashClassOf<TChecksum> Descriptor;
    static THashClass Class() noexcept { return &Descriptor; }

protected:
    friend class THashClassOf<TChecksum>;
    using THash::THash;
};

// MD4 (RFC 1320); also the shared block buffering, padding and length of the RIPEMD
// classes below, which replace its compression function.
class THash_MD4 : public THash {
public:
    static const THashClassOf<THash_MD4> Descriptor;
    static THashClass Class() noexcept { return &Descriptor; }

    void Init() override;
    void Calc(const void* Data, int32_t DataSize) override;
    void Done() override;
    void* DigestKey() override { return FDigest; }

protected:
    friend class THashClassOf<THash_MD4>;
    THash_MD4(THashClass cls, TProtection* AProtection);
    ~THash_MD4() override;

    // Folds count whole 64-byte blocks into the chaining words.
    virtual void Transform(const uint8_t* blocks, size_t count);
    // The chaining words, each stored little-endian: the digest is their first bytes.
    uint8_t FDigest[40];

private:
    uint64_t FCount = 0;
    uint8_t FBuffer[64];
};

class THash_RipeMD128 : public THash_MD4 {
public:
    static const THashClassOf<THash_RipeMD128> Descriptor;
    static THashClass Class() noexcept { return &Descriptor; }

protected:
    friend class THashClassOf<THash_RipeMD128>;
    using THash_MD4::THash_MD4;
    void Transform(const uint8_t* blocks, size_t count) override;
};

class THash_RipeMD256 : public THash_MD4 {
public:
    static const THashClassOf<THash_RipeMD256> Descriptor;
    static THashClass Class() noexcept { return &Descriptor; }

    void Init() override;

protected:
    friend class THashClassOf<THash_RipeMD256>;
    using THash_MD4::THash_MD4;
    void Transform(const uint8_t* blocks, size_t count) override;
};

// The hash through which new ciphers turn passwords into keys: THash_RipeMD128 at load.
// SetDefaultHashClass(nullptr) selects THash_RipeMD256. Set it before ciphers are made;
// ciphers made earlier keep the class they copied. Containers depend on it: they do not
// record which hash keyed them.
THashClass DefaultHashClass() noexcept;
void SetDefaultHashClass(THashClass HashClass) noexcept;

// =======================================================================================
// Ciphers
//
// A block cipher keyed from a password or a key, coding any number of bytes in one of
// eight chaining modes. EncodeBuffer and DecodeBuffer work in place when Source and Dest
// are the same address (otherwise the two must not overlap); each call continues from the
// feedback register that the previous call, Done or the keying left.
//
// Keying a cipher from a password (Create with a non-empty password, or InitKey): the key
// is the first KeySize bytes of the password's digest by the cipher's HashClass (at
// creation the default hash class: RIPEMD-128, so Rijndael runs as AES-128), and the
// initial vector, with no vector given, is the encryption of VectorWipeByte repeated over
// a block. There is no salt and no iteration: equal passwords give equal keys.
//
// Errors: ECipherException with ErrorCode ceNotInitialized when coding an unkeyed cipher
// (nothing is read or written), ceInvalidKeySize for a key longer than KeySize while
// CheckCipherKeySize is set (the cipher is left wiped and unkeyed), ceIncompleteBlock for
// cmECB over a length that is not a whole number of blocks (nothing is written).
// Messages never carry key material. Key schedules and vectors are wiped when a cipher is
// rekeyed, protected or freed. InitKey leaves the hash object holding the digest encrypted
// in the cipher's mode (in the MAC modes, which write nothing, the digest itself) until the
// hash is used again or released with the cipher, which zeroes it.
//
// Threads: one cipher object is used by one thread at a time; any number of ciphers may
// code in several threads at once.

// The byte with which a wipe leaves the initial vector and the feedback register, and so
// the block whose encryption is every default initial vector. Every container written
// with a password depends on this value: it must never change.
inline constexpr uint8_t VectorWipeByte = 0xFF;

enum TCipherMode : uint8_t {
    cmCTS = 0,     // the library's own block chaining (the default; NOT ciphertext
                   // stealing): C = E(P ^ F), F = C ^ F per whole block; a tail shorter
                   // than a block is plain XOR with E(F), the encrypted feedback, so the
                   // output is exactly as long as the input and the tail's bytes do not
                   // enter the feedback
    cmCBC = 1,     // cipher block chaining with F as the chaining value; key-stream tail
    cmCFB = 2,     // 8-bit cipher feedback, one block encryption per byte
    cmOFB = 3,     // 8-bit output feedback, one block encryption per byte
    cmECB = 4,     // electronic code book: whole blocks only
    cmCTSMAC = 5,  // feedback of cmCTS, nothing written; the code is read from Feedback
    cmCBCMAC = 6,  // feedback of cmCBC (raw CBC-MAC); tail values do not enter the code
    cmCFBMAC = 7,  // feedback of cmCFB, every byte enters the code
};

// ceInvalidKeySize and ceNotInitialized come with the messages above.
enum : int32_t { ceIncompleteBlock = 4 };

// When set, a key longer than a cipher's KeySize is refused; when clear (at load) it is
// cut to KeySize.
extern std::atomic<bool> CheckCipherKeySize;

class TCipher;

class TCipherClassInfo : public TProtectionClass {
public:
    // Block size, largest key and key-schedule size in bytes; 0, 0, 0 for TCipher.
    virtual void GetContext(int32_t& BufSize, int32_t& KeySize, int32_t& UserSize) const;
    // Raises Exception ("Not implemented 14", or the class's own text).
    virtual const void* TestVector() const;
    int32_t MaxKeySize() const;
    // Always raises (through the toolkit's test vector); CheckCipherKeySize is restored.
    bool SelfTest() const;

    // A new cipher of this class with count 0 (wrap it in Ref<> or Free it), chained to
    // AProtection. A non-empty Password keys it (InitKey); otherwise it is not initialised.
    // When keying raises, the half-made object is wiped and freed and the exception passes.
    TCipher* Create(const AnsiString& Password = AnsiString(), TProtection* AProtection = nullptr) const;

protected:
    using TProtectionClass::TProtectionClass;
    virtual TCipher* NewInstance(TProtection* AProtection) const;
};

using TCipherClass = const TCipherClassInfo*;

// Descriptor of a concrete cipher class T, constructible from (TCipherClass, TProtection*).
template <class T>
class TCipherClassOf final : public TCipherClassInfo {
public:
    constexpr TCipherClassOf(const char* className, const TClassInfo* parent, int32_t bufSize,
                             int32_t keySize, int32_t userSize, const char* testVectorText) noexcept
        : TCipherClassInfo(className, parent),
          FBufSize(bufSize),
          FKeySize(keySize),
          FUserSize(userSize),
          FTestVectorText(testVectorText) {}
    void GetContext(int32_t& BufSize, int32_t& KeySize, int32_t& UserSize) const override {
        BufSize = FBufSize;
        KeySize = FKeySize;
        UserSize = FUserSize;
    }
    const void* TestVector() const override {
        if (FTestVectorText) throw Exception(FTestVectorText);
        return TCipherClassInfo::TestVector();
    }

protected:
    TCipher* NewInstance(TProtection* AProtection) const override { return new T(this, AProtection); }

private:
    int32_t FBufSize, FKeySize, FUserSize;
    const char* FTestVectorText;
};

class TCipher : public TProtection {
public:
    static const TCipherClassOf<TCipher> Descriptor;
    static TCipherClass Class() noexcept { return &Descriptor; }
    TCipherClass ClassType() const noexcept { return static_cast<TCipherClass>(TProtection::ClassType()); }

    // Keys the cipher with the first Size bytes of Key (a negative Size is 0) and sets the
    // initial vector from IVector (BufSize bytes) or, when nullptr, the default one.
    // TCipher itself keys nothing. Raises ceInvalidKeySize as described above.
    virtual void Init(const void* Key, int32_t Size, const void* IVector);
    // Keys from a password through HashClass (see the section head).
    void InitKey(const AnsiString& Key, const void* IVector = nullptr);
    // Returns the feedback register to the initial vector.
    virtual void Done();
    // Wipes vector, feedback, scratch block and key schedule; the cipher is then unkeyed.
    virtual void Protect();

    // Codes DataSize bytes (nothing for 0 or less) in Mode; see the section head.
    void EncodeBuffer(const void* Source, void* Dest, int32_t DataSize);
    void DecodeBuffer(const void* Source, void* Dest, int32_t DataSize);

    TCipherMode Mode() const noexcept { return FMode; }
    // Any byte is accepted; values above cmCFBMAC code nothing.
    void SetMode(TCipherMode Value) noexcept { FMode = Value; }
    // The hash object for password keying, made from HashClass on first use.
    THash* Hash();
    THashClass HashClass() const noexcept { return FHashClass; }
    // Takes effect at the next InitKey; nullptr selects DefaultHashClass.
    void SetHashClass(THashClass Value);
    // The largest key the class takes (32 for Rijndael), not the length of the key in use:
    // a cipher keyed from a password uses the first KeySize bytes of the digest, and the
    // default RIPEMD-128 digest has 16, so it runs with a 16-byte key (AES-128).
    int32_t KeySize() const noexcept { return FKeySize; }
    int32_t BufSize() const noexcept { return FBufSize; }
    bool Initialized() const noexcept { return GetFlag(1); }
    // Changes only the flag. An unkeyed cipher marked initialised codes with an all-zero
    // schedule; it never reads outside its memory.
    void SetInitialized(bool Value) { SetFlag(1, Value); }
    bool HasHashKey() const noexcept { return GetFlag(0); }
    const uint8_t* Vector() const noexcept { return FVector; }
    const uint8_t* Feedback() const noexcept { return FFeedback; }
    bool GetFlag(int32_t Index) const noexcept { return Index >= 0 && Index < 32 && (FFlags >> Index) & 1u; }

protected:
    friend class TCipherClassOf<TCipher>;
    TCipher(TCipherClass cls, TProtection* AProtection);
    ~TCipher() override;

    // Whole-block runs of the block modes, with the feedback register F read and updated.
    enum TBlockRun : uint8_t { brEncodeCTS, brDecodeCTS, brEncodeCBC, brDecodeCBC, brEncodeECB, brDecodeECB };

    virtual void SetFlag(int32_t Index, bool Value);
    // Sets the initial vector (IVector, or the encryption of the wiped vector) and the
    // feedback register, and marks the cipher initialised: the last step of Init.
    virtual void InitEnd(const void* IVector);
    // One block of BufSize bytes in place, with the schedule in User().
    virtual void Encode(void* Data);
    virtual void Decode(void* Data);
    // Codes `blocks` whole blocks from src to dst (equal, or not overlapping). The base
    // runs Encode/Decode block by block; a cipher may run whole buffers at once.
    virtual void CodeBlocks(TBlockRun run, const uint8_t* src, uint8_t* dst, size_t blocks);
    // The first step of Init: wipes, then checks Size against KeySize (see Init).
    void InitBegin(int32_t& Size);

    void CodeInit(TPAction action) override;
    void CodeDone(TPAction action) override;
    void CodeBuf(void* buffer, int32_t size, TPAction action) override;
    void BeforeDestruction() override;

    uint8_t* User() const noexcept { return FUser; }
    int32_t UserSize() const noexcept { return FUserSize; }
    uint8_t* FeedbackBlock() const noexcept { return FFeedback; }

private:
    friend class TCipherClassInfo;
    void CheckInitialized() const;
    void EncodeTail(const uint8_t* src, uint8_t* dst, size_t n);
    void ReleaseHash();

    TCipherMode FMode = cmCTS;
    TProtectionLink FHash;
    THashClass FHashClass;
    int32_t FKeySize = 0;
    int32_t FBufSize = 0;
    int32_t FUserSize = 0;
    struct TFreeMem {
        void operator()(void* p) const noexcept { FreeMem(p); }
    };
    std::unique_ptr<uint8_t, TFreeMem> FMemory;  // the four blocks in one allocation
    uint8_t* FBuffer = nullptr;
    uint8_t* FVector = nullptr;
    uint8_t* FFeedback = nullptr;
    uint8_t* FUser = nullptr;
    uint32_t FFlags = 0;
};

// Rijndael with a 16-byte block: AES (FIPS-197) for keys of up to 24 bytes, which are
// zero-padded to 16 or 24 bytes; keys of 25 to 32 bytes are zero-padded to 32 and use the
// library's own key expansion (14 rounds of AES, a schedule of its own). On processors
// with the AES instructions the blocks run on them, with the same bytes as the tables.
//
// The containers' road, encrypting or decrypting a buffer in place with a password:
//   Ref<TCipher_Rijndael> cipher(TCipher_Rijndael::Create(password));
//   cipher->EncodeBuffer(buf, buf, size);   // or DecodeBuffer; mode cmCTS
class TCipher_Rijndael final : public TCipher {
public:
    static const TCipherClassOf<TCipher_Rijndael> Descriptor;
    static TCipherClass Class() noexcept { return &Descriptor; }
    // Descriptor->Create with the concrete type.
    static TCipher_Rijndael* Create(const AnsiString& Password = AnsiString(),
                                    TProtection* AProtection = nullptr);

    void Init(const void* Key, int32_t Size, const void* IVector) override;
    // Rounds of the current key: 10, 12 or 14; 0 before the first keying.
    int32_t Rounds() const noexcept { return FRounds; }

protected:
    friend class TCipherClassOf<TCipher_Rijndael>;
    TCipher_Rijndael(TCipherClass cls, TProtection* AProtection) : TCipher(cls, AProtection) {}
    void Encode(void* Data) override;
    void Decode(void* Data) override;
    void CodeBlocks(TBlockRun run, const uint8_t* src, uint8_t* dst, size_t blocks) override;

private:
    int32_t FRounds = 0;
};

// ---------------------------------------------------------------------------------------
// Cipher and hash registries
//
// Each registry is a list of lines "name=description" with the class as the line's
// object, in the order added. The cipher registry holds Rijndael (TCipher_Rijndael) at
// load; the hash registry starts empty: the library registers none of its hash classes,
// so that which hashes a program offers by name stays the program's choice. A program
// that looks hashes up by name registers them first, e.g.
//   RegisterHash(THash_RipeMD128::Class());   // then GetHashClass("RipeMD128")
//   RegisterHash(THash_RipeMD256::Class());
//   RegisterHash(THash_MD4::Class());
// (the classes themselves need no registering: keying and the containers use them
// directly). Registering takes the name trimmed of blanks and
// control characters, or derives it from the class name (a leading 'T' and everything up
// to the first '_' dropped: "Rijndael", "RipeMD128", "Checksum"); a class registered again
// keeps its place with the new text. Look-up (GetCipherClass) drops everything up to the
// first '_' of the name, then compares it, without regard to case, first with each
// class's short class name, then with the registered names; nullptr when nothing matches.
// When a module is unloaded (NotifyModuleUnload), the classes it holds leave both
// registries. The functions may run in several threads at once; the list handed out by
// CipherList/HashList is live and unsynchronised.

TCipherClass DefaultCipherClass() noexcept;
// nullptr selects TCipher_Rijndael. Nothing in the library reads it.
void SetDefaultCipherClass(TCipherClass CipherClass) noexcept;

// False (nothing changed) for nullptr.
bool RegisterCipher(TCipherClass CipherClass, const UnicodeString& Name = UnicodeString(),
                    const UnicodeString& Description = UnicodeString());
// Removes every line of the class; false when there was none.
bool UnregisterCipher(TCipherClass CipherClass);
// The registry's own list (never nullptr).
TStringList* CipherList();
// Appends each registered name with its class as object; nullptr adds nothing.
void CipherNames(TStrings* List);
TCipherClass GetCipherClass(const UnicodeString& Name);
// The registered name, else the short class name ("" for nullptr).
UnicodeString GetCipherName(TCipherClass CipherClass);

bool RegisterHash(THashClass HashClass, const UnicodeString& Name = UnicodeString(),
                  const UnicodeString& Description = UnicodeString());
bool UnregisterHash(THashClass HashClass);
TStringList* HashList();
void HashNames(TStrings* List);
THashClass GetHashClass(const UnicodeString& Name);
UnicodeString GetHashName(THashClass HashClass);


}  // namespace mox

#endif  // MOX_TOOLKIT_H
