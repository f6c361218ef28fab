// The platform's string list and message formatting, as the toolkit uses them.
#include <gtest/gtest.h>

#include "mox/rtl.h"

namespace mox {
namespace {

TEST(StringList, ObjectsNamesAndCaseInsensitiveLookUp) {
    TStringList list;
    int a = 0, b = 0;
    // AddObject returns the new item's index and stores the pointer beside the string.
    EXPECT_EQ(list.AddObject(u"Rijndael=AES", &a), 0);
    EXPECT_EQ(list.AddObject(u"RipeMD128", &b), 1);
    list.Add(u"\u00e9t\u00e9=summer");
    EXPECT_EQ(list.Count(), 3);
    // IndexOfName matches the part before '=' without regard to case, non-ASCII letters included;
    // a prefix such as Rijndae does not match.
    EXPECT_EQ(list.IndexOfName(u"RIJNDAEL"), 0);
    EXPECT_EQ(list.IndexOfName(u"ripemd128"), 1);
    EXPECT_EQ(list.IndexOfName(u"\u00c9T\u00c9"), 2);
    EXPECT_EQ(list.IndexOfName(u"Rijndae"), -1);
    EXPECT_EQ(list.IndexOf(u"rijndael=aes"), 0);
    EXPECT_EQ(list.IndexOfObject(&b), 1);
    EXPECT_EQ(list.Names(0), u"Rijndael");
    EXPECT_EQ(list.Names(1), u"RipeMD128");
    EXPECT_EQ(list.Values(u"rijndael"), u"AES");
    // Deleting index 0 moves the later items down, so b's object is now at index 0.
    list.Delete(0);
    EXPECT_EQ(list.Objects(0), &b);
    // Only two items remain, so 5 and -1 are out of range and raise EListError.
    EXPECT_THROW(list.Strings(5), EListError);
    EXPECT_THROW(list.Delete(-1), EListError);
    // Inserting at index Count, here 2, appends.
    list.Insert(2, u"end", nullptr);
    EXPECT_EQ(list.Strings(2), u"end");
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    // CompareText ignores case and returns -1 or 1; when one string is a prefix of the other, the
    // longer one is greater.
    EXPECT_EQ(CompareText(u"abc", u"ABD"), -1);
    EXPECT_EQ(CompareText(u"abc", u"AB"), 1);
}

TEST(FormatText, ArgumentsAreDataNeverPatterns) {
    // Argument text is copied as it is, so "%s" inside an argument is not expanded; %% gives one
    // percent sign.
    EXPECT_EQ(FormatText(u"a %d b %s c %%", {int32_t(-12), "x%sy"}), u"a -12 b x%sy c %");
    EXPECT_EQ(FormatText(u"%d", {INT64_MIN}), u"-9223372036854775808");
    // A missing argument gives empty text, and an unknown directive or a lone % is copied
    // unchanged.
    EXPECT_EQ(FormatText(u"%s and %s", {"one"}), u"one and ");
    EXPECT_EQ(FormatText(u"%x %", {}), u"%x %");
    EXPECT_EQ(FormatText(u"%s", {u"\u00e9"}), u"\u00e9");
}

}  // namespace
}  // namespace mox
