// The registry of text formats, the default format and the conversion functions.
#include "toolkit/format_registry.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "mox/toolkit.h"

namespace mox {

namespace {

// At most one class per Format() id, in the order the ids were first registered. Look-ups take the
// lock shared and changes take it exclusive. While present is false, as after shutdown, look-ups
// and the unload hook find nothing.
struct FormatRegistry {
    std::shared_mutex lock;
    bool present = false;
    std::vector<TStringFormatClass> formats;
    // hook holds the token from AddModuleUnloadProc, and hooked says whether that token still has
    // to be removed.
    int hook = 0;
    bool hooked = false;
};

// Never destroyed: another module may still announce its unload while the process exits.
FormatRegistry& Registry() {
    static FormatRegistry* registry = new FormatRegistry;
    return *registry;
}

// Holds a format id, not a class. Relaxed order is used because only the id itself is read or
// written through it.
std::atomic<int32_t> gDefaultFormat{sfMIME64};

// The caller must hold the lock exclusively. Null classes and classes reporting sfDefault are
// skipped. A class whose id is already listed replaces that entry in place: a new class with the
// id sfMIME64 keeps MIME64's position in the list, and look-ups then return the new class.
void RegisterLocked(FormatRegistry& r, std::span<const TStringFormatClass> formats) {
    r.present = true;
    for (TStringFormatClass cls : formats) {
        if (!cls) continue;
        const int32_t id = cls->Format();
        if (id == sfDefault) continue;
        bool replaced = false;
        for (TStringFormatClass& entry : r.formats)
            if (entry->Format() == id) {
                entry = cls;
                replaced = true;
                break;
            }
        if (!replaced) r.formats.push_back(cls);
    }
}

// Runs as the unload hook. It walks backwards so that erasing entry i leaves the entries still to
// visit at their indices.
void UnregisterFormatsOfModule(TModuleHandle module) {
    FormatRegistry& r = Registry();
    std::unique_lock<std::shared_mutex> guard(r.lock);
    if (!r.present) return;
    for (size_t i = r.formats.size(); i-- > 0;)
        if (FindClassModule(r.formats[i]) == module) r.formats.erase(r.formats.begin() + ptrdiff_t(i));
}

// Installs the unload hook, then registers the six built-in classes in this order.
// GetStringFormats also reports them in this order.
void Startup() {
    FormatRegistry& r = Registry();
    static const TStringFormatClass builtIn[] = {
        TStringFormat::Class(),        TStringFormat_HEX::Class(), TStringFormat_HEXL::Class(),
        TStringFormat_MIME64::Class(), TStringFormat_UU::Class(),  TStringFormat_XX::Class(),
    };
    int hook = AddModuleUnloadProc(&UnregisterFormatsOfModule);
    std::unique_lock<std::shared_mutex> guard(r.lock);
    r.hook = hook;
    r.hooked = true;
    RegisterLocked(r, builtIn);
}

std::once_flag gStarted;

// Every entry point starts the registry first, so that conversions work from other
// libraries' static initialisers whatever the order of start-up.
void EnsureStarted() { std::call_once(gStarted, Startup); }

// Starts the registry when the library is loaded and shuts it down when it is unloaded.
struct Lifetime {
    Lifetime() { EnsureStarted(); }
    ~Lifetime() { detail::ShutdownFormatRegistry(); }
} gLifetime;

// Nil gives false; a negative length becomes the zero-terminated length; true when there
// is something to convert.
bool Prepare(const void* value, int32_t& len) {
    if (!value) return false;
    if (len < 0) {
        size_t n = std::strlen(static_cast<const char*>(value));
        // A zero-terminated text longer than INT32_MAX raises here instead of wrapping into a
        // negative length.
        if (n > size_t(INT32_MAX)) throw Exception("Text too long for a text format");
        len = int32_t(n);
    }
    return len > 0;
}

// StringFormat resolves sfDefault to the default id, so only an id with no registered class
// raises, with that id in the message.
TStringFormatClass FindOrRaise(int32_t format) {
    TStringFormatClass cls = StringFormat(format);
    if (!cls) throw EStringFormat(ResourceMessage(_sStringFormatExists, {format}));
    return cls;
}

// Results are refused before anything is allocated when they would not fit a 32-bit length.
size_t CheckedSize(uint64_t n) {
    if (n > uint64_t(INT32_MAX)) throw Exception("Result too long for a text function");
    return size_t(n);
}

}  // namespace

namespace detail {

// The token is read and hooked cleared under the lock, and the hook is removed after the lock is
// released. A second shutdown finds hooked false and removes nothing. shrink_to_fit also frees the
// vector's storage.
void ShutdownFormatRegistry() {
    FormatRegistry& r = Registry();
    int hook = 0;
    bool hooked = false;
    {
        std::unique_lock<std::shared_mutex> guard(r.lock);
        hook = r.hook;
        hooked = r.hooked;
        r.hooked = false;
        r.formats.clear();
        r.formats.shrink_to_fit();
        r.present = false;
    }
    if (hooked) RemoveModuleUnloadProc(hook);
}

void StartupFormatRegistry() {
    // Spends the once flag first. Otherwise a later entry point's EnsureStarted would run Startup
    // again and install a second unload hook.
    EnsureStarted();
    ShutdownFormatRegistry();
    Startup();
}

}  // namespace detail

int32_t DefaultStringFormat() noexcept { return gDefaultFormat.load(std::memory_order_relaxed); }

void SetDefaultStringFormat(int32_t Format) {
    // sfDefault, or an id with no registered class, stores sfMIME64. The StringFormat look-up also
    // starts the registry.
    gDefaultFormat.store(Format == sfDefault || !StringFormat(Format) ? sfMIME64 : Format,
                         std::memory_order_relaxed);
}

TStringFormatClass StringFormat(int32_t Format) noexcept {
    EnsureStarted();
    // sfDefault is resolved before the linear search, so StringFormat(sfDefault) returns the class
    // of the current default id.
    if (Format == sfDefault) Format = DefaultStringFormat();
    FormatRegistry& r = Registry();
    std::shared_lock<std::shared_mutex> guard(r.lock);
    if (!r.present) return nullptr;
    for (TStringFormatClass cls : r.formats)
        if (cls->Format() == Format) return cls;
    return nullptr;
}

AnsiString StrToFormat(const void* Value, int32_t Len, int32_t Format) {
    // sfNone, nil or empty input returns an empty string before any class is looked up, so an
    // unknown id raises only when there is data. The raw bytes are checked with IsValid(...,
    // false).
    if (Format == sfNone || !Prepare(Value, Len)) return AnsiString();
    TStringFormatClass cls = FindOrRaise(Format);
    if (!cls->IsValid(Value, Len, false))
        throw EStringFormat(ResourceMessage(_sInvalidFormatString, {cls->Name()}));
    return cls->StrTo(Value, Len);
}

AnsiString FormatToStr(const char* Value, int32_t Len, int32_t Format) {
    if (Format == sfNone || !Prepare(Value, Len)) return AnsiString();
    TStringFormatClass cls = FindOrRaise(Format);
    // The text is checked with IsValid(..., true) and raises when invalid, before any decoding.
    if (!cls->IsValid(Value, Len, true))
        throw EStringFormat(ResourceMessage(_sInvalidStringFormat, {cls->Name()}));
    return cls->ToStr(Value, Len);
}

AnsiString ConvertFormat(const char* Value, int32_t Len, int32_t FromFormat, int32_t ToFormat) {
    if (FromFormat == sfNone || ToFormat == sfNone) return AnsiString();
    // Different formats decode the text to bytes and encode those bytes in the target format, and
    // an empty decode gives an empty result. Equal formats copy the input as it is, without
    // validating it.
    if (FromFormat != ToFormat) {
        AnsiString bytes = FormatToStr(Value, Len, FromFormat);
        if (bytes.empty()) return AnsiString();
        if (bytes.size() > size_t(INT32_MAX)) throw Exception("Result too long for a text format");
        return StrToFormat(bytes.data(), int32_t(bytes.size()), ToFormat);
    }
    if (!Prepare(Value, Len)) return AnsiString();
    return AnsiString(Value, size_t(Len));
}

bool IsValidFormat(const char* Value, int32_t Len, int32_t Format) {
    // Nil or empty input counts as valid for any id, even an unregistered one. Non-empty input
    // with an unknown id is invalid.
    if (!Prepare(Value, Len)) return true;
    TStringFormatClass cls = StringFormat(Format);
    return cls && cls->IsValid(Value, Len, true);
}

bool IsValidString(const void* Value, int32_t Len, int32_t Format) {
    if (!Prepare(Value, Len)) return true;
    TStringFormatClass cls = StringFormat(Format);
    return cls && cls->IsValid(Value, Len, false);
}

void RegisterStringFormats(std::span<const TStringFormatClass> Formats) {
    EnsureStarted();
    FormatRegistry& r = Registry();
    std::unique_lock<std::shared_mutex> guard(r.lock);
    RegisterLocked(r, Formats);
}

void RegisterStringFormats(std::initializer_list<TStringFormatClass> Formats) {
    RegisterStringFormats(std::span<const TStringFormatClass>(Formats.begin(), Formats.size()));
}

void GetStringFormats(TStrings* Strings) {
    if (!Strings) return;
    EnsureStarted();
    std::vector<TStringFormatClass> formats;
    {
        FormatRegistry& r = Registry();
        std::shared_lock<std::shared_mutex> guard(r.lock);
        if (!r.present) return;
        // The list is copied under the shared lock, and AddObject runs after that lock is
        // released, so the target is filled without the registry lock held.
        formats = r.formats;
    }
    for (TStringFormatClass cls : formats) Strings->AddObject(AnsiToUnicode(cls->Name()), cls);
}

// ---------------------------------------------------------------------------------------
// Text functions

AnsiString InsertCR(const AnsiString& Value, int32_t BlockLength) {
    const size_t len = Value.size();
    // A value no longer than one block is returned unchanged. With 10 characters and block 4 the
    // result is "abcd\r\nefgh\r\nij": each full block gets CRLF and a shorter last block does not.
    // The reserve of 10 + 2*(10/4) = 14 is exact.
    if (BlockLength <= 0 || len <= size_t(BlockLength)) return Value;
    const size_t block = size_t(BlockLength);
    AnsiString out;
    out.reserve(CheckedSize(uint64_t(len) + 2 * uint64_t(len / block)));
    for (size_t i = 0; i < len; i += block) {
        size_t n = len - i < block ? len - i : block;
        out.append(Value, i, n);
        if (n == block) out.append("\r\n");
    }
    return out;
}

AnsiString DeleteCR(const AnsiString& Value) {
    AnsiString out;
    out.reserve(Value.size());
    // Drops every CR and LF byte wherever it stands, not only those at block ends.
    for (char c : Value)
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

AnsiString InsertBlocks(const AnsiString& Value, const AnsiString& BlockStart, const AnsiString& BlockEnd,
                        int32_t BlockLength) {
    const size_t len = Value.size();
    if (BlockLength <= 0 || len <= size_t(BlockLength)) return Value;
    const size_t block = size_t(BlockLength);
    // Every block is wrapped, including a partial last one. For example, 10 characters in blocks
    // of 4 give 3 blocks, each with both marks.
    const uint64_t blocks = (uint64_t(len) + block - 1) / block;
    const uint64_t marks = uint64_t(BlockStart.size()) + BlockEnd.size();
    // When blocks * marks alone would exceed INT32_MAX, this raises the too-long error through
    // CheckedSize before that product is computed.
    if (marks != 0 && blocks > uint64_t(INT32_MAX) / marks) CheckedSize(uint64_t(INT32_MAX) + 1);
    AnsiString out;
    out.reserve(CheckedSize(uint64_t(len) + blocks * marks));
    for (size_t i = 0; i < len; i += block) {
        out += BlockStart;
        out.append(Value, i, len - i < block ? len - i : block);
        out += BlockEnd;
    }
    return out;
}

AnsiString RemoveBlocks(const AnsiString& Value, const AnsiString& BlockStart, const AnsiString& BlockEnd) {
    // Searches follow zero-terminated rules: the text ends at its first NUL for them, a mark
    // ends at its own first NUL, and an empty mark is never found.
    const size_t len = Value.size();
    const std::string_view text(Value.data(), std::min(len, Value.find('\0')));
    const std::string_view start(BlockStart.c_str());
    const std::string_view end(BlockEnd.c_str());
    auto find = [&](std::string_view mark, size_t from) -> size_t {
        if (mark.empty() || from > text.size()) return std::string_view::npos;
        return text.find(mark, from);
    };
    AnsiString out;
    out.reserve(len);
    // Each round finds the next start mark from rp, then keeps the text up to the next end mark.
    // For "[ab][cd]" with "[" and "]", the rounds keep "ab" and "cd", giving "abcd". With an empty
    // start mark, each round keeps text up to the next end mark.
    size_t rp = 0;
    do {
        if (!start.empty()) {
            size_t p = find(start, rp);
            if (p == std::string_view::npos) break;
            rp = p + start.size();
            if (rp > len) break;
        }
        size_t e = find(end, rp);
        // When no end mark follows, stop is len and the rest of the value is kept. That rest
        // includes bytes after a NUL, which the searches never see.
        size_t stop = e == std::string_view::npos ? len : e;
        out.append(Value, rp, stop - rp);
        rp = stop + end.size();
    } while (rp < len);
    return out;
}

}  // namespace mox
