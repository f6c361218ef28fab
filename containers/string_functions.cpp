// Buffer containers in strings, the tests for encrypted strings and files, and the text
// encodings under their fixed format identifiers.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "containers/encryption.h"
#include "containers/level_dispatch.h"
#include "containers/records.h"
#include "mox/containers.h"
#include "mox/toolkit.h"

namespace mox {

UnicodeString internalCurrentVersionText;

namespace {

constexpr int32_t kFormatHexUpper = 16;
constexpr int32_t kFormatHexLower = 1016;
constexpr int32_t kFormatMIME64 = 4196;
constexpr int32_t kFormatUU = 21845;
constexpr int32_t kFormatXX = 22616;

// The conversions count in signed 32 bits, and a negative count would mean "up to the first
// zero byte": a longer string is refused rather than cut or misread.
int32_t TextLength(const AnsiString& s) {
    if (s.size() > size_t{INT32_MAX}) throw Exception("Text too long for a text format");
    return static_cast<int32_t>(s.size());
}

AnsiString ToFormat(const AnsiString& s, int32_t format) {
    return StrToFormat(s.data(), TextLength(s), format);
}

AnsiString FromFormat(const AnsiString& s, int32_t format) {
    return FormatToStr(s.data(), TextLength(s), format);
}

bool BeginsWithSignature(const AnsiString& s) {
    return HasBufferSignature(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int64_t>(s.size()));
}

// Byte-form container text of an encrypted container: its header is there up to the
// encryption flag.
bool IsEncryptedContainer(const AnsiString& s) {
    return s.size() >= 19 && IsMOXBufferEncrypted(s.data());
}

// Runs body into a result of its own and hands it to out only at the end, so that out may
// be the caller's input; out is left empty on false and on an exception.
template <class TString, class Body>
bool Deliver(TString& out, Body body) {
    TString result;
    bool ok;
    try {
        ok = body(result);
    } catch (...) {
        out.clear();
        throw;
    }
    if (ok) {
        out = std::move(result);
    } else {
        out.clear();
    }
    return ok;
}

bool CompressToText(const uint8_t* data, size_t size, const AnsiString& password, TMOXCompressionLevel level,
                    bool noCRC, bool hexOutput, AnsiString& text) {
    if (size > size_t{INT32_MAX}) return false;
    void* container = nullptr;
    int32_t containerSize = 0;
    if (!MOXCompressAndEncryptBuffer(data, static_cast<int32_t>(size), container, containerSize, password, level,
                                     noCRC))
        return false;
    const TMemBlock owned(static_cast<uint8_t*>(container));
    text = hexOutput ? StrToFormat(owned.get(), containerSize, kFormatHexUpper)
                     : AnsiString(reinterpret_cast<const char*>(owned.get()), static_cast<size_t>(containerSize));
    return true;
}

// Reads container text; on true, data holds dataSize uncompressed bytes.
bool DecompressText(const AnsiString& text, const AnsiString& password, TMemBlock& data, int32_t& dataSize) {
    if (text.size() > size_t{INT32_MAX}) return false;
    const bool byteForm = BeginsWithSignature(text);
    const AnsiString decoded = byteForm ? AnsiString() : FromFormat(text, kFormatHexUpper);
    const AnsiString& container = byteForm ? text : decoded;
    void* out = nullptr;
    int32_t outSize = 0;
    if (!MOXDecompressAndDecryptBuffer(container.data(), static_cast<int32_t>(container.size()), out, outSize,
                                       password))
        return false;
    data.reset(static_cast<uint8_t*>(out));
    dataSize = outSize;
    return true;
}

// UTF-16 data as bytes: each code unit low byte first, whatever the machine's order.
AnsiString Utf16ToBytes(const UnicodeString& s) {
    AnsiString bytes(s.size() * 2, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        bytes[2 * i] = static_cast<char>(s[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(s[i] >> 8);
    }
    return bytes;
}

// Raises the runtime's open error for a directory, worded as the file stream words it.
void RefuseDirectory(const UnicodeString& fileName) {
    struct stat st;
    if (::stat(FileNameToNative(fileName).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw EFOpenError("Cannot open file \"" + UnicodeToUtf8(fileName) + "\". " + std::strerror(EISDIR));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Containers in strings

bool MOXCompressAndEncryptString(const AnsiString& inStr, AnsiString& outStr, const AnsiString& Password,
                                 TMOXCompressionLevel Level, bool NoCRC, bool HexOutput) {
    return Deliver(outStr, [&](AnsiString& text) {
        return CompressToText(reinterpret_cast<const uint8_t*>(inStr.data()), inStr.size(), Password, Level,
                              NoCRC, HexOutput, text);
    });
}

bool MOXCompressAndEncryptString(const UnicodeString& inStr, UnicodeString& outStr,
                                 const UnicodeString& Password, TMOXCompressionLevel Level, bool NoCRC,
                                 bool HexOutput) {
    return Deliver(outStr, [&](UnicodeString& result) {
        if (inStr.size() > size_t{INT32_MAX} / 2) return false;
        const AnsiString data = Utf16ToBytes(inStr);
        const TWipedAnsi password(Password);
        AnsiString text;
        if (!CompressToText(reinterpret_cast<const uint8_t*>(data.data()), data.size(), password.Value(), Level,
                            NoCRC, HexOutput, text))
            return false;
        result = AnsiToUnicode(text);
        return true;
    });
}

bool MOXDecompressAndDecryptString(const AnsiString& inStr, AnsiString& outStr, const AnsiString& Password) {
    return Deliver(outStr, [&](AnsiString& result) {
        TMemBlock data;
        int32_t size = 0;
        if (!DecompressText(inStr, Password, data, size)) return false;
        result.assign(reinterpret_cast<const char*>(data.get()), static_cast<size_t>(size));
        return true;
    });
}

bool MOXDecompressAndDecryptString(const UnicodeString& inStr, UnicodeString& outStr,
                                   const UnicodeString& Password) {
    return Deliver(outStr, [&](UnicodeString& result) {
        const AnsiString text = UnicodeToAnsi(inStr);
        const TWipedAnsi password(Password);
        TMemBlock data;
        int32_t size = 0;
        if (!DecompressText(text, password.Value(), data, size)) return false;
        result.resize(static_cast<size_t>(size / 2));
        const uint8_t* p = data.get();
        for (size_t i = 0; i < result.size(); ++i) result[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        return true;
    });
}

// ---------------------------------------------------------------------------------------
// Detection

bool IsMOXStringEncrypted(const AnsiString& s) {
    if (IsEncryptedContainer(s)) return true;
    if (BeginsWithSignature(s)) return false;
    AnsiString upper = s;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return IsEncryptedContainer(MOXHEXUpperToString(upper));
}

// Capitalising ASCII letters commutes with the code page, which maps ASCII to itself and
// nothing else to ASCII letters, so the 8-bit test on the converted string is the same test.
bool IsMOXStringEncrypted(const UnicodeString& s) { return IsMOXStringEncrypted(UnicodeToAnsi(s)); }

bool IsMOXFileEncrypted(const UnicodeString& FileName) {
    if (!FileExists(FileName)) {
        RefuseDirectory(FileName);
        return false;
    }
    TFileStream file(FileName, fmOpenRead | fmShareDenyNone);
    const int64_t size = file.GetSize();
    if (size < 4) return false;
    static_assert(MOXStreamHeaderSize == MOXHugeFileHeaderSize);
    uint8_t header[MOXStreamHeaderSize];
    file.ReadBuffer(header, 4);
    file.SetPosition(0);
    // Both signatures are judged with the file's size: a container file shorter than its
    // header is no container.
    if (HasStreamSignature(header, size)) {
        file.ReadBuffer(header, MOXStreamHeaderSize);
        return LoadStreamHeader(header).EncMethod != 0;
    }
    if (HasHugeFileSignature(header, size) && size >= MOXHugeFileHeaderSize) {
        file.ReadBuffer(header, MOXHugeFileHeaderSize);
        return LoadHugeFileHeader(header).EncMethod != 0;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Text encodings

AnsiString MOXStringToMIMEBase64(const AnsiString& s) { return ToFormat(s, kFormatMIME64); }
AnsiString MOXMIMEBase64ToString(const AnsiString& s) { return FromFormat(s, kFormatMIME64); }
AnsiString MOXStringToUUEncode(const AnsiString& s) { return ToFormat(s, kFormatUU); }
AnsiString MOXUUEncodeToString(const AnsiString& s) { return FromFormat(s, kFormatUU); }
AnsiString MOXStringToXXEncode(const AnsiString& s) { return ToFormat(s, kFormatXX); }
AnsiString MOXXXEncodeToString(const AnsiString& s) { return FromFormat(s, kFormatXX); }
AnsiString MOXStringToHEXUpper(const AnsiString& s) { return ToFormat(s, kFormatHexUpper); }
AnsiString MOXHEXUpperToString(const AnsiString& s) { return FromFormat(s, kFormatHexUpper); }
AnsiString MOXStringToHEXLower(const AnsiString& s) { return ToFormat(s, kFormatHexLower); }
AnsiString MOXHEXLowerToString(const AnsiString& s) { return FromFormat(s, kFormatHexLower); }

}  // namespace mox
