// Every byte string survives encoding and decoding in the hex, Base64 and line formats,
// and the encoders' text passes their own validity tests.
#include <cstdint>
#include <string>

#include "mox/toolkit.h"

namespace {

// The UU format runs with its own 64-character table, so the line coder is round-tripped over an
// alphabet other than the base class's.
class TStringFormat_RoundUU : public mox::TStringFormat_UU {
public:
    static const TStringFormat_RoundUU Descriptor;
    const char* CharTable() const override {
        return "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    }
    using mox::TStringFormat_UU::TStringFormat_UU;
};
// The descriptor is built from a name and the UU descriptor, and it stands in for the class
// wherever a TStringFormat pointer is expected.
constinit const TStringFormat_RoundUU TStringFormat_RoundUU::Descriptor{"TStringFormat_RoundUU",
                                                                        &mox::TStringFormat_UU::Descriptor};

void Check(const mox::TStringFormat* cls, const std::string& bytes) {
    // StrTo encodes the bytes as text. That text has to pass the format's own validity test, and
    // ToStr has to turn it back into exactly the same bytes.
    const std::string text = cls->StrTo(bytes.data(), int32_t(bytes.size()));
    if (!cls->IsValid(text.data(), int32_t(text.size()), true)) __builtin_trap();
    if (cls->ToStr(text.data(), int32_t(text.size())) != bytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Check(mox::TStringFormat_HEX::Class(), bytes);
    Check(mox::TStringFormat_MIME64::Class(), bytes);
    Check(&TStringFormat_RoundUU::Descriptor, bytes);
    // Empty input is skipped. The encoded text is then decoded through c_str with length -1, which
    // reads up to the terminating NUL.
    if (!bytes.empty() && mox::FormatToStr(mox::StrToFormat(bytes.data(), int32_t(size), mox::sfDefault).c_str(), -1,
                                           mox::sfDefault) != bytes)
        __builtin_trap();
    // Inserting CRs every 7 characters and then deleting CRs must not give back more bytes than
    // the input had.
    if (mox::DeleteCR(mox::InsertCR(bytes, 7)).size() > size) __builtin_trap();
    return 0;
}
