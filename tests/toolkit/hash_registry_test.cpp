// The hash registry: empty at load, then the same rules as the cipher registry.
#include <gtest/gtest.h>

#include "mox/toolkit.h"

namespace mox {
namespace {

class HashRegistry : public ::testing::Test {
protected:
    // HashList is process-wide, so it is emptied before and after each test so that no test sees
    // another's registrations.
    void SetUp() override { HashList()->Clear(); }
    void TearDown() override { HashList()->Clear(); }
    // Joins the list's entries, each followed by ";": entries "MD4=RFC 1320" and "X=" give
    // "MD4=RFC 1320;X=;", and an empty list gives "".
    static std::u16string Lines(TStrings& list) {
        std::u16string all;
        for (int32_t i = 0; i < list.Count(); ++i) all += list.Strings(i) + u";";
        return all;
    }
};

TEST_F(HashRegistry, EmptyUntilAProgramRegisters) {
    TStringList names;
    HashNames(&names);
    EXPECT_EQ(names.Count(), 0);
    for (const char16_t* name : {u"RipeMD128", u"THash_MD4", u"md4", u"RipeMD256", u""})
        EXPECT_EQ(GetHashClass(name), nullptr) << UnicodeToUtf8(name);
}

TEST_F(HashRegistry, RegisterAndLookUp) {
    ASSERT_TRUE(RegisterHash(THash_MD4::Class(), u"", u"RFC 1320"));
    // Lookup accepts the full class name and any letter case of the registered name. When
    // registered with an empty name, the class gets "MD4", its name without the "THash_" prefix.
    for (const char16_t* name : {u"THash_MD4", u"md4", u"MD4"}) EXPECT_EQ(GetHashClass(name), THash_MD4::Class());
    EXPECT_EQ(GetHashName(THash_MD4::Class()), u"MD4");
    EXPECT_EQ(Lines(*HashList()), u"MD4=RFC 1320;");
    // A null class is refused with false rather than stored.
    EXPECT_FALSE(RegisterHash(nullptr));
}

TEST_F(HashRegistry, NamesTrimmedDescriptionsKept) {
    RegisterHash(THash_RipeMD128::Class(), u"  Rmd  ", u"  spaced  ");
    RegisterHash(THash_MD4::Class());
    // Registering a class again overwrites its entry where it stands: "Second" stays ahead of MD4.
    RegisterHash(THash_RipeMD128::Class(), u"Second", u"d");  // same place, new text
    EXPECT_EQ(Lines(*HashList()), u"Second=d;MD4=;");
    // Surrounding blanks are trimmed from the name, " Rmd " becoming "Rmd", while the description
    // keeps its spaces.
    RegisterHash(THash_RipeMD128::Class(), u" Rmd ", u"  spaced  ");
    EXPECT_EQ(Lines(*HashList()), u"Rmd=  spaced  ;MD4=;");
}

TEST_F(HashRegistry, UnregisteredClassesAnswerTheirShortClassName) {
    // With no registration, "THash_" is dropped from the class name, while TChecksum, which lacks
    // that prefix, keeps its whole name.
    EXPECT_EQ(GetHashName(THash_RipeMD256::Class()), u"RipeMD256");
    EXPECT_EQ(GetHashName(TChecksum::Class()), u"TChecksum");
    EXPECT_EQ(GetHashName(nullptr), u"");
}

TEST_F(HashRegistry, ChecksumByRegisteredAndByClassName) {
    // Registering with no name stores "Checksum", and lookup still finds the class by "TChecksum".
    RegisterHash(TChecksum::Class());
    EXPECT_EQ(Lines(*HashList()), u"Checksum=;");
    EXPECT_EQ(GetHashClass(u"Checksum"), TChecksum::Class());
    EXPECT_EQ(GetHashClass(u"TChecksum"), TChecksum::Class());
}

TEST_F(HashRegistry, NamesAppendAndUnregisterRemovesAll) {
    TStringList names;
    names.Add(u"kept");
    RegisterHash(THash_MD4::Class());
    // Adds a second entry for the same class directly. HashNames appends after the list's existing
    // "kept" and gives only the part before "=".
    HashList()->AddObject(u"again=", THash_MD4::Class());
    HashNames(&names);
    EXPECT_EQ(Lines(names), u"kept;MD4;again;");
    // Every entry for the class is removed, so a second call finds nothing and answers false.
    EXPECT_TRUE(UnregisterHash(THash_MD4::Class()));
    EXPECT_EQ(HashList()->Count(), 0);
    EXPECT_FALSE(UnregisterHash(THash_MD4::Class()));
}

}  // namespace
}  // namespace mox
