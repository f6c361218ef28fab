// UTF-8 and code-page conversions take names and passwords from callers.
#include <cstdint>
#include <string>

#include "mox/rtl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    mox::UnicodeString wide = mox::Utf8ToUnicode(bytes);
    std::string back = mox::UnicodeToUtf8(wide);
    if (mox::Utf8ToUnicode(back) != wide) __builtin_trap();
    if (mox::UnicodeToAnsi(mox::AnsiToUnicode(bytes)) != bytes) __builtin_trap();
    mox::UnicodeToAnsi(wide);
    return 0;
}
