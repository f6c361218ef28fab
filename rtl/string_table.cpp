// The library's string table: the toolkit's messages and the zlib adapter's two texts,
// loaded by identifier like the string resources of a module.
#include <algorithm>
#include <iterator>

#include "mox/rtl.h"

namespace mox {

namespace {

struct TextEntry {
    uint16_t id;
    const char16_t* text;
};

// Only the texts the library has a use for or documents; the other records of the table
// keep their identifiers and load as empty text. 65520 and 65521 are the zlib adapter's.
constexpr TextEntry kTexts[] = {
    {65496, u"Calculation No %d"},
    {65499, u"Invalid compressed Data detected."},
    {65504, u"Invalid Ciphermode selected to produce a MAC.\r\n"
            u"Please use Modes cmCBC, cmCTS, cmCFB, cmCBCMAC, cmCFBMAC or cmCTSMAC for CalcMAC."},
    {65505, u"Invalid Ciphermode selected."},
    {65520, u"ZLib error: target buffer may be too small"},
    {65521, u"Invalid stream operation"},
    {65522, u"Circular Protection detected, Protection Object is invalid."},
    {65523, u"String Format \"%d\" not exists."},
    {65524, u"Input is not an valid %s Format."},
    {65525, u"Input can not be convert to %s Format."},
    {65526, u"copy Input to Output"},
    {65527, u"Hexadecimal"},
    {65528, u"Hexadecimal lowercase"},
    {65529, u"MIME Base 64"},
    {65530, u"UU Coding"},
    {65531, u"XX Coding"},
    {65532, u"Encryptionkey is invalid"},
    {65533, u"Encrypted Data is corrupt, invalid Checksum"},
    {65534, u"Length from Encryptionkey is invalid.\r\nKeysize for %s must be to %d-%d bytes"},
    {65535, u"%s is not initialized call Init() or InitKey() before."},
};

}  // namespace

UnicodeString LoadResString(uint32_t identifier) {
    auto it = std::lower_bound(std::begin(kTexts), std::end(kTexts), identifier,
                               [](const TextEntry& e, uint32_t id) { return e.id < id; });
    if (it == std::end(kTexts) || it->id != identifier) return UnicodeString();
    return UnicodeString(it->text);
}

UnicodeString LoadResString(const TResStringRec& rec) {
    return rec.Identifier > 0xFFFF ? UnicodeString() : LoadResString(uint32_t(rec.Identifier));
}

}  // namespace mox
