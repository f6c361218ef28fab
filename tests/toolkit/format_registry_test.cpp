// Format registry: look-up, conversions, registration, listing, text functions, shut-down
// and the removal of a module's classes when it is unloaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mox/toolkit.h"
#include "toolkit/format_registry.h"

namespace mox {
namespace {

// Every test starts from the registry as the library has it at load.
class FormatRegistryTest : public ::testing::Test {
protected:
    // StartupFormatRegistry brings back the built-in classes. TearDown also resets the default to
    // sfMIME64, because several tests change it.
    void SetUp() override { detail::StartupFormatRegistry(); }
    void TearDown() override {
        detail::StartupFormatRegistry();
        SetDefaultStringFormat(sfMIME64);
    }
};

// Runs f and returns what() of a thrown E; exceptions of other types propagate. If nothing is
// thrown it returns "(nothing raised)", so a missing throw shows as a mismatch against the
// expected message.
template <class E = EStringFormat, class F>
std::string RaisedMessage(F f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "(nothing raised)";
}

std::vector<std::u16string> Lines(const TStrings& s) {
    std::vector<std::u16string> v;
    for (int32_t i = 0; i < s.Count(); ++i) v.push_back(s.Strings(i));
    return v;
}

// This is the listing order at load; ListingAtLoadCarriesTheClasses pairs it with the built-in
// classes.
const std::vector<std::u16string> kBuiltInNames = {u"copy Input to Output", u"Hexadecimal", u"Hexadecimal lowercase",
                                                   u"MIME Base 64",         u"UU Coding",   u"XX Coding"};

// Sixteen inherits HEX's identifier but reports another name. Registering it therefore replaces
// the built-in class under sfHEX, and the listing shows the change.
class TStringFormat_Sixteen : public TStringFormat_HEX {
public:
    static const TStringFormat_Sixteen Descriptor;
    AnsiString Name() const override { return "Sixteen"; }
    using TStringFormat_HEX::TStringFormat_HEX;
};
constinit const TStringFormat_Sixteen TStringFormat_Sixteen::Descriptor{"TStringFormat_Sixteen",
                                                                        &TStringFormat_HEX::Descriptor};

class TStringFormat_NoId : public TStringFormat {
public:
    static const TStringFormat_NoId Descriptor;
    // Reporting sfDefault makes registration skip this class.
    int32_t Format() const override { return sfDefault; }
    using TStringFormat::TStringFormat;
};
constinit const TStringFormat_NoId TStringFormat_NoId::Descriptor{"TStringFormat_NoId", &TStringFormat::Descriptor};

// Refuses every byte string, so that the encoding message can be seen.
class TStringFormat_Picky : public TStringFormat {
public:
    static const TStringFormat_Picky Descriptor;
    // 4242 is an identifier that no built-in class uses.
    int32_t Format() const override { return 4242; }
    bool IsValid(const void*, int32_t, bool) const override { return false; }
    using TStringFormat::TStringFormat;
};
constinit const TStringFormat_Picky TStringFormat_Picky::Descriptor{"TStringFormat_Picky", &TStringFormat::Descriptor};

// At load, sfDefault resolves to MIME64: "ABC" becomes "QUJD". Length -1 reads up to the NUL. The
// blank in "12 34" is accepted by hex decoding. sfCopy keeps an embedded NUL when the length is
// explicit.
TEST_F(FormatRegistryTest, ConversionsAtLoad) {
    EXPECT_EQ(DefaultStringFormat(), sfMIME64);
    EXPECT_EQ(StrToFormat("ABC", 3, sfDefault), "QUJD");
    EXPECT_EQ(StrToFormat("ABC", -1, sfHEX), "414243");
    EXPECT_EQ(FormatToStr("12 34", -1, sfHEX), "\x12\x34");
    EXPECT_EQ(FormatToStr("QUJD", 4, sfDefault), "ABC");
    EXPECT_EQ(StrToFormat("a\0b", 3, sfCopy), std::string("a\0b", 3));
}

// Empty input, or the identifier sfNone, returns "" before any look-up, so the unknown 12345
// raises nothing here.
TEST_F(FormatRegistryTest, EmptyInputAndFormatZeroNeedNoLookUp) {
    EXPECT_EQ(StrToFormat(nullptr, 5, 12345), "");
    EXPECT_EQ(StrToFormat("x", 0, 12345), "");
    EXPECT_EQ(StrToFormat("x", 1, sfNone), "");
    EXPECT_EQ(FormatToStr("", -1, 12345), "");
    EXPECT_EQ(FormatToStr("zz", 2, sfNone), "");
}

TEST_F(FormatRegistryTest, MessagesOfRefusals) {
    EXPECT_EQ(RaisedMessage([] { StrToFormat("ABC", 3, 12345); }), "String Format \"12345\" not exists.");
    EXPECT_EQ(RaisedMessage([] { StrToFormat("ABC", 3, 7); }), "String Format \"7\" not exists.");
    EXPECT_EQ(RaisedMessage([] { FormatToStr("12G4", 4, sfHEX); }), "Input is not an valid Hexadecimal Format.");
    EXPECT_EQ(RaisedMessage([] { FormatToStr("zz", 2, sfHEX); }), "Input is not an valid Hexadecimal Format.");
    EXPECT_EQ(RaisedMessage([] { FormatToStr("Zm9v\n", 5, sfMIME64); }), "Input is not an valid MIME Base 64 Format.");
    RegisterStringFormats({&TStringFormat_Picky::Descriptor});
    EXPECT_EQ(RaisedMessage([] { StrToFormat("A", 1, 4242); }), "Input can not be convert to Picky Format.");
    // The default identifier survives its class leaving: -1 then names itself.
    SetDefaultStringFormat(4242);
    detail::ShutdownFormatRegistry();
    RegisterStringFormats({TStringFormat_HEX::Class()});
    EXPECT_EQ(RaisedMessage([] { StrToFormat("A", 1, sfDefault); }), "String Format \"-1\" not exists.");
}

// HEXL, UU and XX are registered, but any real conversion or check with them throws Exception "Not
// implemented N", where N is the identifier. IsValidString still answers true, empty input still
// gives "", and converting an identifier to itself returns the input untouched.
TEST_F(FormatRegistryTest, ClassesWithoutTable) {
    for (auto [id, text] : {std::pair{sfHEXL, "Not implemented 3"}, std::pair{sfUU, "Not implemented 5"},
                            std::pair{sfXX, "Not implemented 6"}}) {
        EXPECT_EQ(RaisedMessage<Exception>([id = id] { StrToFormat("A", 1, id); }), text);
        EXPECT_EQ(RaisedMessage<Exception>([id = id] { FormatToStr("41", 2, id); }), text);
        EXPECT_EQ(RaisedMessage<Exception>([id = id] { IsValidFormat("41", 2, id); }), text);
        EXPECT_EQ(RaisedMessage<Exception>([id = id] { ConvertFormat("41", 2, id, sfHEX); }), text);
        EXPECT_EQ(RaisedMessage<Exception>([id = id] { ConvertFormat("41", 2, sfHEX, id); }), text);
        EXPECT_TRUE(IsValidString("A", 1, id));
        EXPECT_EQ(StrToFormat("", 0, id), "");
        EXPECT_EQ(FormatToStr(nullptr, 3, id), "");
        EXPECT_EQ(ConvertFormat("41", 2, id, id), "41");
    }
}

// Setting sfDefault, sfNone or an unknown identifier does not keep the previous sfHEX; the default
// goes back to sfMIME64.
TEST_F(FormatRegistryTest, DefaultFormat) {
    SetDefaultStringFormat(sfHEX);
    EXPECT_EQ(DefaultStringFormat(), sfHEX);
    EXPECT_EQ(StrToFormat("A", 1, sfDefault), "41");
    for (int32_t id : {sfDefault, sfNone, 12345}) {
        SetDefaultStringFormat(sfHEX);
        SetDefaultStringFormat(id);
        EXPECT_EQ(DefaultStringFormat(), sfMIME64) << id;
    }
}

// When source and target are the same identifier, the input is returned without any check, even
// for "zz" as hex or for the unknown 999. sfNone on either side gives "".
TEST_F(FormatRegistryTest, ConvertFormat) {
    EXPECT_EQ(ConvertFormat("414243", -1, sfHEX, sfMIME64), "QUJD");
    EXPECT_EQ(ConvertFormat("zz", -1, sfHEX, sfHEX), "zz");
    EXPECT_EQ(ConvertFormat("zz", -1, 999, 999), "zz");
    EXPECT_EQ(ConvertFormat("414243", -1, sfNone, sfHEX), "");
    EXPECT_EQ(ConvertFormat("414243", -1, sfHEX, sfNone), "");
    EXPECT_EQ(ConvertFormat("$", -1, sfHEX, 999), "");  // empty bytes: no encoding step
    // -1 and 4196 count as different identifiers.
    EXPECT_EQ(RaisedMessage([] { ConvertFormat("QUJD\n", -1, sfDefault, sfMIME64); }),
              "Input is not an valid MIME Base 64 Format.");
    // Passing through on equal identifiers keeps "QUJD\n", although the line above shows that
    // MIME64 decoding rejects that text.
    EXPECT_EQ(ConvertFormat("QUJD\n", -1, sfMIME64, sfMIME64), "QUJD\n");
}

// Empty input is valid under every identifier, even an unknown one or sfNone. Non-empty input is
// invalid under both of those. Hex accepts a 0x prefix, and any bytes count as valid strings under
// hex.
TEST_F(FormatRegistryTest, ValidityTests) {
    for (int32_t id : {sfHEX, 999, sfNone}) {
        EXPECT_TRUE(IsValidFormat(nullptr, 5, id));
        EXPECT_TRUE(IsValidFormat("", -1, id));
        EXPECT_TRUE(IsValidString("x", 0, id));
    }
    EXPECT_FALSE(IsValidFormat("41", 2, 999));
    EXPECT_FALSE(IsValidFormat("41", 2, sfNone));
    EXPECT_FALSE(IsValidFormat("zz", 2, sfHEX));
    EXPECT_TRUE(IsValidFormat("0x41", -1, sfHEX));
    EXPECT_TRUE(IsValidString("\xff\x00", 2, sfHEX));
    EXPECT_FALSE(IsValidString("A", 1, 999));
}

TEST_F(FormatRegistryTest, RegistrationReplacesInPlaceAndSkipsNilAndDefault) {
    // Both entries are skipped, nullptr and the class that reports sfDefault, so the listing stays
    // the built-in one.
    RegisterStringFormats({nullptr, &TStringFormat_NoId::Descriptor});
    TStringList before;
    GetStringFormats(&before);
    EXPECT_EQ(Lines(before), kBuiltInNames);

    RegisterStringFormats({&TStringFormat_Sixteen::Descriptor});
    EXPECT_EQ(StringFormat(sfHEX), &TStringFormat_Sixteen::Descriptor);
    TStringList after;
    after.Add(u"kept");
    GetStringFormats(&after);
    // 7 is the kept line plus the six classes. Sixteen sits at index 2, in HEX's old place.
    ASSERT_EQ(after.Count(), 7);
    EXPECT_EQ(after.Strings(0), u"kept");
    EXPECT_EQ(after.Strings(2), u"Sixteen");
    EXPECT_EQ(after.Objects(2), &TStringFormat_Sixteen::Descriptor);

    // Within one call the later class of an identifier wins.
    RegisterStringFormats({TStringFormat_HEX::Class(), &TStringFormat_Sixteen::Descriptor, TStringFormat_HEX::Class()});
    EXPECT_EQ(StringFormat(sfHEX), TStringFormat_HEX::Class());
    GetStringFormats(nullptr);  // nothing to fill, nothing happens
}

TEST_F(FormatRegistryTest, ListingAtLoadCarriesTheClasses) {
    TStringList list;
    GetStringFormats(&list);
    EXPECT_EQ(Lines(list), kBuiltInNames);
    const TStringFormatClass classes[] = {TStringFormat::Class(),        TStringFormat_HEX::Class(),
                                          TStringFormat_HEXL::Class(),   TStringFormat_MIME64::Class(),
                                          TStringFormat_UU::Class(),     TStringFormat_XX::Class()};
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(list.Objects(i), classes[i]);
}

// After shutdown every look-up fails as it would for an unknown identifier, and the listing is
// empty. Registering again starts a registry that holds only what was just registered.
TEST_F(FormatRegistryTest, AfterShutDownNothingIsFound) {
    detail::ShutdownFormatRegistry();
    EXPECT_EQ(StringFormat(sfHEX), nullptr);
    EXPECT_EQ(RaisedMessage([] { StrToFormat("A", 1, sfHEX); }), "String Format \"16\" not exists.");
    EXPECT_EQ(RaisedMessage([] { FormatToStr("41", 2, sfHEX); }), "String Format \"16\" not exists.");
    EXPECT_FALSE(IsValidFormat("41", 2, sfHEX));
    EXPECT_FALSE(IsValidString("A", 1, sfHEX));
    EXPECT_EQ(StrToFormat("", 0, sfHEX), "");
    TStringList list;
    GetStringFormats(&list);
    EXPECT_EQ(list.Count(), 0);
    RegisterStringFormats({TStringFormat_MIME64::Class()});  // a new registry
    EXPECT_EQ(StrToFormat("A", 1, sfMIME64), "QQ==");
    EXPECT_EQ(StringFormat(sfHEX), nullptr);
}

TEST_F(FormatRegistryTest, UnloadOfAModuleRemovesOnlyItsClasses) {
    // The classes defined in this test program belong to its module, the built-ins to the
    // library's: announcing the program's unload takes out exactly the former.
    RegisterStringFormats({&TStringFormat_Picky::Descriptor, &TStringFormat_Sixteen::Descriptor});
    // self is the module of this test program, the one that defines TStringFormat_Picky.
    const TModuleHandle self = FindClassModule(&TStringFormat_Picky::Descriptor);
    ASSERT_NE(self, 0u);
    ASSERT_NE(self, FindClassModule(TStringFormat_HEX::Class()));
    NotifyModuleUnload(self);
    EXPECT_EQ(StringFormat(4242), nullptr);
    EXPECT_EQ(StringFormat(sfHEX), nullptr);  // the replaced built-in does not come back
    TStringList list;
    GetStringFormats(&list);
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"copy Input to Output", u"Hexadecimal lowercase",
                                                         u"MIME Base 64", u"UU Coding", u"XX Coding"}));
    // A handle that matches no module removes nothing, so the count stays at 5.
    NotifyModuleUnload(FindClassModule(TStringFormat::Class()) + 4096);  // unrelated handle
    list.Clear();
    GetStringFormats(&list);
    EXPECT_EQ(list.Count(), 5);
}

// The plug-in registers format 777 and replaces sfHEX with its own class. After the unload both
// are gone, and the built-in hex class does not come back.
TEST_F(FormatRegistryTest, PluginClassesLeaveWithTheirModule) {
    void* h = dlopen(MOX_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto reg = reinterpret_cast<void (*)()>(dlsym(h, "mox_test_register"));
    ASSERT_NE(reg, nullptr);
    reg();
    TStringFormatClass test = StringFormat(777);
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->Name(), "Test");
    EXPECT_EQ(StringFormat(sfHEX)->Name(), "Plug-in hexadecimal");
    const TModuleHandle plugin = FindModuleOf(reinterpret_cast<const void*>(reg));
    EXPECT_EQ(FindClassModule(test), plugin);
    EXPECT_NE(FindClassModule(TStringFormat_HEX::Class()), plugin);
    // The plug-in's class is called through the library while the plug-in is loaded.
    EXPECT_EQ(StrToFormat("\x01", 1, 777), "\x01");

    NotifyModuleUnload(plugin);
    ASSERT_EQ(dlclose(h), 0);
    EXPECT_EQ(dlopen(MOX_TEST_PLUGIN, RTLD_NOW | RTLD_NOLOAD), nullptr) << "plug-in still loaded";

    EXPECT_EQ(StringFormat(777), nullptr);
    EXPECT_EQ(RaisedMessage([] { StrToFormat("A", 1, 777); }), "String Format \"777\" not exists.");
    TStringList list;
    GetStringFormats(&list);
    EXPECT_EQ(Lines(list), (std::vector<std::u16string>{u"copy Input to Output", u"Hexadecimal lowercase",
                                                         u"MIME Base 64", u"UU Coding", u"XX Coding"}));
    EXPECT_EQ(StrToFormat("A", 1, sfMIME64), "QQ==");
}

// A writer thread keeps registering the two classes that take turns holding sfHEX while the main
// thread converts 2000 times. Both classes encode hex, so each conversion must give "4142"
// whichever class is registered at that moment.
TEST_F(FormatRegistryTest, LookUpsRunAlongsideRegistration) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) RegisterStringFormats({&TStringFormat_Sixteen::Descriptor, TStringFormat_HEX::Class()});
    });
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(StrToFormat("AB", 2, sfHEX), "4142");
    stop = true;
    writer.join();
}

// ---------------------------------------------------------------------------------------

TEST(TextFunctions, InsertAndDeleteCR) {
    // A CRLF follows each full group of n characters, and a last partial group. Input that fits in
    // one group, or n <= 0, comes back unchanged. DeleteCR drops every CR and LF.
    EXPECT_EQ(InsertCR("abcdefgh", 4), "abcd\r\nefgh\r\n");
    EXPECT_EQ(InsertCR("abcdefghi", 4), "abcd\r\nefgh\r\ni");
    EXPECT_EQ(InsertCR("abcd", 4), "abcd");
    EXPECT_EQ(InsertCR("abcdefgh", 0), "abcdefgh");
    EXPECT_EQ(InsertCR("abcdefgh", -3), "abcdefgh");
    EXPECT_EQ(DeleteCR(InsertCR("abcdefghi", 2)), "abcdefghi");
    EXPECT_EQ(DeleteCR("a\rb\nc\r\n"), "abc");
}

TEST(TextFunctions, InsertAndRemoveBlocks) {
    // Each chunk of n characters is wrapped in the two marks, but input of at most one chunk is
    // returned unwrapped. RemoveBlocks keeps only the text between the marks, so unmarked input
    // gives "", and an unclosed last block runs to the end.
    EXPECT_EQ(InsertBlocks("abcdef", "[", "]", 4), "[abcd][ef]");
    EXPECT_EQ(InsertBlocks("abcdefgh", "<<", ">", 4), "<<abcd><<efgh>");
    EXPECT_EQ(InsertBlocks("abcd", "[", "]", 4), "abcd");
    EXPECT_EQ(RemoveBlocks("[abcd][ef]", "[", "]"), "abcdef");
    EXPECT_EQ(RemoveBlocks("abcd", "[", "]"), "");
    EXPECT_EQ(RemoveBlocks("x[ab]y[cd", "[", "]"), "abcd");
    EXPECT_EQ(RemoveBlocks("[abcd][ef]", "", "]"), "[abcd[ef");
    EXPECT_EQ(RemoveBlocks("", "[", "]"), "");
    EXPECT_EQ(RemoveBlocks("", "", ""), "");
    EXPECT_EQ(RemoveBlocks("[ab", "[", ""), "ab");
    // Searches end at a NUL; an end mark not found there takes the real end.
    EXPECT_EQ(RemoveBlocks(std::string("[a\0]b", 5), "[", "]"), std::string("a\0]b", 4));
    EXPECT_EQ(RemoveBlocks(std::string("a\0[b]", 5), "[", "]"), "");
}

TEST(TextFunctions, ResultsPastTwoGiBAreRefusedBeforeAllocation) {
    // With blocks of 1, 16 Mi characters make 16 Mi blocks, each carrying 1 + 128 characters. That
    // totals 2164260864, above 2147483648, so Exception is thrown before anything is allocated.
    // With empty marks, the result is simply the value.
    const std::string value(16 << 20, 'x');
    const std::string mark(64, '#');
    EXPECT_THROW(InsertBlocks(value, mark, mark, 1), Exception);  // 16 Mi blocks x 128 marks
    EXPECT_EQ(InsertBlocks(value, "", "", 1), value);
}

}  // namespace
}  // namespace mox
