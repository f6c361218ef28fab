// Text decoders on arbitrary text: the validity tests and decoders of every format, the
// conversion functions, and line coding over a supplied alphabet. A raise is an answer;
// a crash, an overrun or a result longer than the text allows is a fault.
#include <cstdint>
#include <string>

#include "mox/toolkit.h"

namespace {

class TStringFormat_FuzzUU : public mox::TStringFormat_UU {
public:
    static const TStringFormat_FuzzUU Descriptor;
    const char* CharTable() const override {
        return "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
    }
    using mox::TStringFormat_UU::TStringFormat_UU;
};
constinit const TStringFormat_FuzzUU TStringFormat_FuzzUU::Descriptor{"TStringFormat_FuzzUU",
                                                                      &mox::TStringFormat_UU::Descriptor};

template <class F>
void Try(F f) {
    try {
        f();
    } catch (const mox::Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* p = text.data();
    const int32_t n = int32_t(size);

    const std::string hex = mox::TStringFormat_HEX::Class()->ToStr(p, n);
    if (hex.size() > size / 2) __builtin_trap();
    const std::string b64 = mox::TStringFormat_MIME64::Class()->ToStr(p, n);
    if (b64.size() > (size + 3) / 4 * 3) __builtin_trap();
    Try([&] {
        const std::string uu = TStringFormat_FuzzUU::Descriptor.ToStr(p, n);
        // A group cut short by the end of the text still yields its bytes.
        if (uu.size() > 3 * size) __builtin_trap();
    });
    TStringFormat_FuzzUU::Descriptor.IsValid(p, n, true);
    for (int32_t id : {mox::sfCopy, mox::sfHEX, mox::sfHEXL, mox::sfMIME64, mox::sfUU, mox::sfXX, 12345}) {
        Try([&] { mox::IsValidFormat(p, n, id); });
        Try([&] { mox::FormatToStr(p, n, id); });
        Try([&] { mox::ConvertFormat(p, n, id, mox::sfMIME64); });
    }
    Try([&] { mox::FormatToStr(text.c_str(), -1, mox::sfHEX); });  // stops at the first NUL
    mox::RemoveBlocks(text, "[", "]");
    mox::RemoveBlocks(text, "", "\r\n");
    return 0;
}
