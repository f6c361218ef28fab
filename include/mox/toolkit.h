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

// A message of the toolkit's string table: Module is an address inside the library that
// holds the table (FindModuleOf(Module) names it), Identifier the text's number.
struct TResStringRec {
    const void* Module;
    uintptr_t Identifier;
};

// The text of a message (UTF-16); empty for an identifier without text. Thread-safe.
UnicodeString LoadResString(const TResStringRec& rec);
UnicodeString LoadResString(uint32_t identifier);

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
// Derived classes pass their descriptor to the constructor, override the hooks CodeInit,
// CodeBuf and CodeDone (calling the base where the chain must act) and BeforeDestruction for
// clean-up that needs the whole object.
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

}  // namespace mox

#endif  // MOX_TOOLKIT_H
