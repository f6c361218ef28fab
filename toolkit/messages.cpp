// The toolkit's message table, its records and the cipher exception.
#include "mox/toolkit.h"

namespace mox {

namespace {

// Any address inside this library: the "module" of every record.
constinit const char kModuleAnchor = 0;

}  // namespace

// Looks up the text for the record, substitutes the arguments through FormatText and returns the
// result as UTF-8.
std::string ResourceMessage(const TResStringRec& rec, std::initializer_list<TFormatArg> args) {
    return UnicodeToUtf8(FormatText(LoadResString(rec), args));
}

// Never returns: the message is converted to UTF-8 and carried together with the code in an
// ECipherException.
void RaiseCipherException(int32_t code, const UnicodeString& message) {
    throw ECipherException(code, UnicodeToUtf8(message));
}

// Each record pairs the shared anchor address with a numeric id. The records are
// constant-initialised, so they can be used before any dynamic initialisation runs.
#define MOX_RES(name, id) constinit const TResStringRec name{&kModuleAnchor, id}
// The ids descend from 65535 down to 65472, and no two names share an id.
MOX_RES(_sInvalidDictionary, 65472);
MOX_RES(_sOTPIdent, 65473);
MOX_RES(_sOTPExt, 65474);
MOX_RES(_sOTPWord, 65475);
MOX_RES(_sOTPHex, 65476);
MOX_RES(_sSKeyIdent, 65477);
MOX_RES(_sParams, 65488);
MOX_RES(_sJacobi, 65489);
MOX_RES(_sSPPrime, 65490);
MOX_RES(_sSetPrime, 65491);
MOX_RES(_sSetPrimeSize, 65492);
MOX_RES(_sSetPrimeParam, 65493);
MOX_RES(_sSqrt, 65494);
MOX_RES(_sExpMod, 65495);
MOX_RES(_sCalcName, 65496);
MOX_RES(_sInvalidState, 65497);
MOX_RES(_sIDOutOfRange, 65498);
MOX_RES(_sInvalidZIPData, 65499);
MOX_RES(_sInvalidChallenge, 65500);
MOX_RES(_sInvalidPassword, 65501);
MOX_RES(_sInvalidSeed, 65502);
MOX_RES(_sInvalidCalc, 65503);
MOX_RES(_sInvalidMACMode, 65504);
MOX_RES(_sCantCalc, 65505);
MOX_RES(_sInvalidRandomStream, 65506);
MOX_RES(_sRandomDataProtected, 65507);
MOX_RES(_sBBSnotSeekable, 65508);
MOX_RES(_sBigNumDestroy, 65509);
MOX_RES(_sIndexOutOfRange, 65510);
MOX_RES(_sBigNumAborted, 65511);
MOX_RES(_sErrGeneric, 65512);
MOX_RES(_sErrAsInteger, 65513);
MOX_RES(_sErrAsComp, 65514);
MOX_RES(_sErrAsFloat, 65515);
MOX_RES(_sNumberFormat, 65516);
MOX_RES(_sDivByZero, 65517);
MOX_RES(_sStackIndex, 65518);
MOX_RES(_sLoadFail, 65519);
MOX_RES(_sProtectionCircular, 65522);
MOX_RES(_sStringFormatExists, 65523);
MOX_RES(_sInvalidStringFormat, 65524);
MOX_RES(_sInvalidFormatString, 65525);
MOX_RES(_sFMT_COPY, 65526);
MOX_RES(_sFMT_HEX, 65527);
MOX_RES(_sFMT_HEXL, 65528);
MOX_RES(_sFMT_MIME64, 65529);
MOX_RES(_sFMT_UU, 65530);
MOX_RES(_sFMT_XX, 65531);
MOX_RES(_sInvalidKey, 65532);
MOX_RES(_sInvalidCRC, 65533);
MOX_RES(_sInvalidKeySize, 65534);
MOX_RES(_sNotInitialized, 65535);
#undef MOX_RES

}  // namespace mox
