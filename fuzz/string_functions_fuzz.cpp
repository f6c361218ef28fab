// Container text readers on arbitrary text: MOXDecompressAndDecryptString and
// IsMOXStringEncrypted, 8-bit and UTF-16. Bad text may give false, EStringFormat or the
// length error, never a crash or another error; a false result leaves the output empty,
// and text that reads without a password is never reported as encrypted.
#include <cstdint>
#include <cstring>
#include <string>

#include "mox/containers.h"
#include "mox/toolkit.h"

namespace {

const char kLengthError[] = "MOXDecompressAndDecryptBuffer error: Invalid length of compressed data";

// The PPM decoder allocates the recorded size up front; keep the fuzzer's memory small.
bool RecordsHugeSize(const mox::AnsiString& text) {
    mox::AnsiString container = text;
    if (text.compare(0, 4, "QTZB") != 0) {
        try {
            container = mox::MOXHEXUpperToString(text);
        } catch (const mox::EStringFormat&) {
            return false;
        }
    }
    return container.size() >= 12 && container.compare(0, 4, "QTZB") == 0 &&
           mox::LoadLE32(reinterpret_cast<const uint8_t*>(container.data()) + 8) > (64u << 20);
}

template <class TString>
void Check(const TString& text, const TString& password, const TString& stale) {
    TString out = stale;
    bool read = false;
    try {
        read = mox::MOXDecompressAndDecryptString(text, out, password);
        if (!read && !out.empty()) __builtin_trap();
    } catch (const mox::EStringFormat&) {
        if (!out.empty()) __builtin_trap();
    } catch (const mox::Exception& e) {
        if (e.Message() != kLengthError || !out.empty()) __builtin_trap();
    }
    try {
        const bool encrypted = mox::IsMOXStringEncrypted(text);
        if (read && password.empty() && encrypted) __builtin_trap();
    } catch (const mox::EStringFormat&) {
        if (read) __builtin_trap();  // the reader decoded the same hexadecimal text
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    const mox::AnsiString text(reinterpret_cast<const char*>(data), size);
    // The same bytes as UTF-16 code units, low byte first; an odd last byte is left out.
    mox::UnicodeString units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));

    if (!RecordsHugeSize(text)) {
        for (const char* pw : {"", "fuzz"}) Check<mox::AnsiString>(text, pw, "stale");
        Check<mox::UnicodeString>(mox::AnsiToUnicode(text), u"fuzz", u"stale");
    }
    if (!RecordsHugeSize(mox::UnicodeToAnsi(units))) Check<mox::UnicodeString>(units, u"", u"stale");
    return 0;
}
