// Message formatting for fixed patterns: %s, %d and %%, arguments taken in order.
#include "mox/rtl.h"

namespace mox {

namespace {

void AppendInt(UnicodeString& out, int64_t v) {
    char buf[24];
    // Built by hand so that no C formatting routine ever sees caller text.
    uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    int n = 0;
    do {
        buf[n++] = char('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) out.push_back(u'-');
    while (n > 0) out.push_back(char16_t(buf[--n]));
}

}  // namespace

UnicodeString FormatText(const UnicodeString& pattern, std::initializer_list<TFormatArg> args) {
    UnicodeString out;
    out.reserve(pattern.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
        char16_t c = pattern[i];
        if (c != u'%' || i + 1 >= pattern.size()) {
            out.push_back(c);
            continue;
        }
        char16_t spec = pattern[i + 1];
        if (spec == u'%') {
            out.push_back(u'%');
            ++i;
        } else if (spec == u'd' || spec == u's') {
            ++i;
            if (next == args.end()) continue;
            const TFormatArg& a = *next++;
            if (a.IsInt())
                AppendInt(out, a.Int());
            else
                out += a.Text();
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace mox
