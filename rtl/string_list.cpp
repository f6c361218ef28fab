// String lists with associated objects and case-insensitive name look-up.
#include "mox/rtl.h"

namespace mox {

namespace {

// Upper case of ASCII and Latin-1 letters; the lists hold class names and short
// descriptions, so a locale is never consulted.
char16_t FoldCase(char16_t c) noexcept {
    if (c >= u'a' && c <= u'z') return char16_t(c - 32);
    // Latin-1 à to þ map to À to Þ; 0xF7 is skipped because it is the division sign, and ÿ (0xFF)
    // falls outside the range and stays as it is.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
    return c;
}

// The name is the text before the first '='; a string without '=' is all name.
UnicodeString NamePart(const UnicodeString& s) {
    size_t eq = s.find(u'=');
    return eq == UnicodeString::npos ? s : s.substr(0, eq);
}

}  // namespace

// The result is only -1, 0 or 1. When one string is a prefix of the other, the shorter one sorts
// first, so "ab" against "ABC" gives -1.
int32_t CompareText(const UnicodeString& a, const UnicodeString& b) noexcept {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t x = FoldCase(a[i]), y = FoldCase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int32_t TStrings::AddObject(const UnicodeString& s, const void* object) {
    int32_t index = Count();
    // Count() is a valid index for Insert, whose check accepts one past the end.
    Insert(index, s, object);
    return index;
}

int32_t TStrings::IndexOf(const UnicodeString& s) const {
    // The first case-insensitive match in list order wins.
    for (int32_t i = 0, n = Count(); i < n; ++i)
        if (CompareText(Strings(i), s) == 0) return i;
    return -1;
}

int32_t TStrings::IndexOfObject(const void* object) const {
    // Objects are matched by pointer identity only.
    for (int32_t i = 0, n = Count(); i < n; ++i)
        if (Objects(i) == object) return i;
    return -1;
}

int32_t TStrings::IndexOfName(const UnicodeString& name) const {
    for (int32_t i = 0, n = Count(); i < n; ++i)
        if (CompareText(NamePart(Strings(i)), name) == 0) return i;
    return -1;
}

UnicodeString TStrings::Names(int32_t index) const { return NamePart(Strings(index)); }

// The value is everything after the first '=', so "Key=a=b" gives "a=b"; a missing name and an
// entry without '=' both give empty text.
UnicodeString TStrings::Values(const UnicodeString& name) const {
    int32_t i = IndexOfName(name);
    if (i < 0) return UnicodeString();
    const UnicodeString& s = Strings(i);
    size_t eq = s.find(u'=');
    return eq == UnicodeString::npos ? UnicodeString() : s.substr(eq + 1);
}

void TStringList::Check(int32_t index, bool end) const {
    // With end set, the index may equal Count: in a list of 3, Insert accepts 0 to 3 and the
    // accessors accept 0 to 2.
    int32_t limit = Count() + (end ? 1 : 0);
    if (index < 0 || index >= limit) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

const UnicodeString& TStringList::Strings(int32_t index) const {
    Check(index);
    return FItems[size_t(index)].first;
}

const void* TStringList::Objects(int32_t index) const {
    Check(index);
    return FItems[size_t(index)].second;
}

void TStringList::PutObject(int32_t index, const void* object) {
    Check(index);
    FItems[size_t(index)].second = object;
}

void TStringList::Insert(int32_t index, const UnicodeString& s, const void* object) {
    Check(index, true);
    FItems.insert(FItems.begin() + index, {s, object});
}

void TStringList::Delete(int32_t index) {
    Check(index);
    FItems.erase(FItems.begin() + index);
}

}  // namespace mox
