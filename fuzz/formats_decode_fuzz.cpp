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

// The decoders' steps written out plainly, one character at a time: the library's direct
// paths must agree with them.
int Pos(const char* table, int count, char c) {
    for (int i = 0; i < count && table[i]; ++i)
        if (table[i] == c) return i;
    return -1;
}

std::string ModelHex(const std::string& t) {
    const char* table = "0123456789ABCDEFX$";
    std::string out;
    bool odd = false, marked = false;
    for (char c : t) {
        int d = Pos(table, 18, (c >= 'a' && c <= 'z') ? char(c - 32) : c);
        if (d < 0) continue;
        if (d < 16) {
            if (!odd) out.push_back(char(d << 4));
            else out.back() = char(uint8_t(out.back()) | d);
            odd = !odd;
        } else if (!marked) {
            out.clear();
            odd = false;
            marked = true;
        }
    }
    if (odd) out.pop_back();
    return out;
}

std::string ModelBase64(std::string t) {
    const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
    while (t.size() % 4) t.push_back('=');
    long n = long(t.size()) * 3 / 4;
    std::string out;
    size_t rp = 0;
    while (n > 0) {
        uint32_t v = 0;
        for (int taken = 0; taken < 4 && rp < t.size(); ++rp) {
            int p = Pos(table, 65, t[rp]);
            if (p < 0) continue;
            v = v * 64 + (p < 64 ? uint32_t(p) : 0);
            if (p == 64) --n;
            ++taken;
        }
        const char bytes[3] = {char(v >> 16), char(v >> 8), char(v)};
        if (n > 0) out.append(bytes, size_t(n > 3 ? 3 : n));
        n -= 3;
    }
    return out;
}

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
    if (hex != ModelHex(text)) __builtin_trap();
    const std::string b64 = mox::TStringFormat_MIME64::Class()->ToStr(p, n);
    if (b64 != ModelBase64(text)) __builtin_trap();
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
