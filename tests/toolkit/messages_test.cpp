// The message table against the published texts, and the toolkit's exceptions.
#include <gtest/gtest.h>

#include <set>

#include "mox/toolkit.h"

namespace mox {
namespace {

// Pairs a message record with the identifier and text it is expected to load. A null text means
// LoadResString must give an empty string.
struct Row {
    const TResStringRec* rec;
    uint32_t id;
    const char16_t* text;  // nullptr: a record without text
};

// Identifiers run from 65472 to 65535, leaving out 65478-65487 and 65520-65521; both gaps are
// checked by number below.
const Row kTable[] = {
    {&_sInvalidDictionary, 65472, nullptr},
    {&_sOTPIdent, 65473, nullptr},
    {&_sOTPExt, 65474, nullptr},
    {&_sOTPWord, 65475, nullptr},
    {&_sOTPHex, 65476, nullptr},
    {&_sSKeyIdent, 65477, nullptr},
    {&_sParams, 65488, nullptr},
    {&_sJacobi, 65489, nullptr},
    {&_sSPPrime, 65490, nullptr},
    {&_sSetPrime, 65491, nullptr},
    {&_sSetPrimeSize, 65492, nullptr},
    {&_sSetPrimeParam, 65493, nullptr},
    {&_sSqrt, 65494, nullptr},
    {&_sExpMod, 65495, nullptr},
    {&_sCalcName, 65496, u"Calculation No %d"},
    {&_sInvalidState, 65497, nullptr},
    {&_sIDOutOfRange, 65498, nullptr},
    {&_sInvalidZIPData, 65499, u"Invalid compressed Data detected."},
    {&_sInvalidChallenge, 65500, nullptr},
    {&_sInvalidPassword, 65501, nullptr},
    {&_sInvalidSeed, 65502, nullptr},
    {&_sInvalidCalc, 65503, nullptr},
    {&_sInvalidMACMode, 65504,
     u"Invalid Ciphermode selected to produce a MAC.\r\nPlease use Modes cmCBC, cmCTS, cmCFB, cmCBCMAC, cmCFBMAC "
     u"or cmCTSMAC for CalcMAC."},
    {&_sCantCalc, 65505, u"Invalid Ciphermode selected."},
    {&_sInvalidRandomStream, 65506, nullptr},
    {&_sRandomDataProtected, 65507, nullptr},
    {&_sBBSnotSeekable, 65508, nullptr},
    {&_sBigNumDestroy, 65509, nullptr},
    {&_sIndexOutOfRange, 65510, nullptr},
    {&_sBigNumAborted, 65511, nullptr},
    {&_sErrGeneric, 65512, nullptr},
    {&_sErrAsInteger, 65513, nullptr},
    {&_sErrAsComp, 65514, nullptr},
    {&_sErrAsFloat, 65515, nullptr},
    {&_sNumberFormat, 65516, nullptr},
    {&_sDivByZero, 65517, nullptr},
    {&_sStackIndex, 65518, nullptr},
    {&_sLoadFail, 65519, nullptr},
    {&_sProtectionCircular, 65522, u"Circular Protection detected, Protection Object is invalid."},
    {&_sStringFormatExists, 65523, u"String Format \"%d\" not exists."},
    {&_sInvalidStringFormat, 65524, u"Input is not an valid %s Format."},
    {&_sInvalidFormatString, 65525, u"Input can not be convert to %s Format."},
    {&_sFMT_COPY, 65526, u"copy Input to Output"},
    {&_sFMT_HEX, 65527, u"Hexadecimal"},
    {&_sFMT_HEXL, 65528, u"Hexadecimal lowercase"},
    {&_sFMT_MIME64, 65529, u"MIME Base 64"},
    {&_sFMT_UU, 65530, u"UU Coding"},
    {&_sFMT_XX, 65531, u"XX Coding"},
    {&_sInvalidKey, 65532, u"Encryptionkey is invalid"},
    {&_sInvalidCRC, 65533, u"Encrypted Data is corrupt, invalid Checksum"},
    {&_sInvalidKeySize, 65534, u"Length from Encryptionkey is invalid.\r\nKeysize for %s must be to %d-%d bytes"},
    {&_sNotInitialized, 65535, u"%s is not initialized call Init() or InitKey() before."},
};

TEST(Messages, EveryRecordWithItsIdentifierAndText) {
    // The 52 rows and a set of 52 distinct ids together show that no identifier appears twice.
    EXPECT_EQ(std::size(kTable), 52u);
    std::set<uint32_t> ids;
    for (const Row& r : kTable) {
        EXPECT_EQ(r.rec->Identifier, r.id);
        // Every record must belong to the same module that holds the TStringFormat class.
        EXPECT_EQ(FindModuleOf(r.rec->Module), FindClassModule(TStringFormat::Class())) << r.id;
        if (r.text) {
            EXPECT_EQ(LoadResString(*r.rec), r.text) << r.id;
        } else {
            EXPECT_EQ(LoadResString(*r.rec), u"") << r.id;
        }
        ids.insert(r.id);
    }
    EXPECT_EQ(ids.size(), 52u);
    // These two identifiers have no record in the table but still resolve by number.
    EXPECT_EQ(LoadResString(65520), u"ZLib error: target buffer may be too small");
    EXPECT_EQ(LoadResString(65521), u"Invalid stream operation");
    // Identifiers in the gap, and one far outside the range, load as empty strings instead of
    // failing.
    for (uint32_t id = 65478; id <= 65487; ++id) EXPECT_EQ(LoadResString(id), u"") << id;
    EXPECT_EQ(LoadResString(1), u"");
}

TEST(Messages, FilledWithTheirArguments) {
    // Arguments fill the pattern's %d and %s in order, so {-1} turns "%d" into "-1", and
    // {"TCipher_Rijndael", 0, 32} fills %s, %d and %d.
    EXPECT_EQ(ResourceMessage(_sStringFormatExists, {-1}), "String Format \"-1\" not exists.");
    EXPECT_EQ(ResourceMessage(_sInvalidKeySize, {"TCipher_Rijndael", 0, 32}),
              "Length from Encryptionkey is invalid.\r\nKeysize for TCipher_Rijndael must be to 0-32 bytes");
    EXPECT_EQ(ResourceMessage(_sNotInitialized, {"TCipher_Rijndael"}),
              "TCipher_Rijndael is not initialized call Init() or InitKey() before.");
    // A name that looks like a pattern is inserted as text.
    EXPECT_EQ(ResourceMessage(_sInvalidStringFormat, {"%s%d%n"}), "Input is not an valid %s%d%n Format.");
}

TEST(Messages, CipherExceptionCarriesItsCode) {
    try {
        // The exception carries the given code in ErrorCode and the given text as what().
        RaiseCipherException(5, u"x");
    } catch (const ECipherException& e) {
        EXPECT_EQ(e.ErrorCode, 5);
        EXPECT_STREQ(e.what(), "x");
    }
    try {
        // The text is taken as the message verbatim, with no formatting, even though it holds %
        // sequences.
        RaiseCipherException(ceNotInitialized, u"%s %d");
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "%s %d");  // used unchanged
    }
    // These numeric codes are fixed, so callers may compare ErrorCode against them.
    EXPECT_EQ(ceInvalidKeySize, 2);
    EXPECT_EQ(ceNotInitialized, 3);
}

}  // namespace
}  // namespace mox
