// The cipher registry, the default cipher class, and both registries when a plug-in
// module that registered classes goes away.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "mox/toolkit.h"

namespace mox {
namespace {

// Test classes of this program: one without an underscore, one without a leading T.
class TFoo : public TCipher {
public:
    // TFoo's name has no underscore. Its registered name is derived by dropping the leading T,
    // giving Foo, as NamesDerivedFromTheClassName expects.
    static const TCipherClassOf<TFoo> Descriptor;

protected:
    friend class TCipherClassOf<TFoo>;
    using TCipher::TCipher;
};
constinit const TCipherClassOf<TFoo> TFoo::Descriptor{"TFoo", &TCipher::Descriptor, 0, 0, 0, nullptr};

class Bar : public TCipher {
public:
    // Bar has no leading T, so its derived name is the whole class name, Bar.
    static const TCipherClassOf<Bar> Descriptor;

protected:
    friend class TCipherClassOf<Bar>;
    using TCipher::TCipher;
};
constinit const TCipherClassOf<Bar> Bar::Descriptor{"Bar", &TCipher::Descriptor, 0, 0, 0, nullptr};

// Each test starts from the registry as the library leaves it at load.
class CipherRegistry : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Clearing the list, registering only TCipher_Rijndael and clearing the default restore the
    // at-load state. It runs both before and after each test so that no registration leaks into
    // another test.
    static void Reset() {
        CipherList()->Clear();
        RegisterCipher(TCipher_Rijndael::Class());
        // With nullptr set, DefaultCipherClass falls back to TCipher_Rijndael.
        SetDefaultCipherClass(nullptr);
    }
    // Every line is followed by ';', so an empty list gives an empty string and the at-load list
    // gives "Rijndael=;".
    static std::u16string Lines(TStrings& list) {
        std::u16string all;
        for (int32_t i = 0; i < list.Count(); ++i) all += list.Strings(i) + u";";
        return all;
    }
};

TEST_F(CipherRegistry, AtLoadOnlyRijndael) {
    TStringList names;
    CipherNames(&names);
    ASSERT_EQ(names.Count(), 1);
    EXPECT_EQ(names.Strings(0), u"Rijndael");
    EXPECT_EQ(names.Objects(0), TCipher_Rijndael::Class());
    // CipherList lines have the form name=description. Rijndael is registered with an empty
    // description.
    EXPECT_EQ(CipherList()->Strings(0), u"Rijndael=");
    EXPECT_EQ(GetCipherName(TCipher_Rijndael::Class()), u"Rijndael");
    EXPECT_EQ(DefaultCipherClass(), TCipher_Rijndael::Class());
    CipherNames(nullptr);  // nothing, no failure
}

// Look-up ignores case. It accepts the registered name, the full class name, the class name
// without its leading T, and a name like x_Rijndael whose part after the underscore matches. An
// empty name, an unregistered one, or one with nothing after its underscore gives nullptr.
TEST_F(CipherRegistry, LookUpByRegisteredDerivedAndClassNames) {
    struct Case {
        const char16_t* name;
        TCipherClass expected;
    } cases[] = {
        {u"Rijndael", TCipher_Rijndael::Class()},        {u"rIJNDAEL", TCipher_Rijndael::Class()},
        {u"TCipher_Rijndael", TCipher_Rijndael::Class()}, {u"Cipher_Rijndael", TCipher_Rijndael::Class()},
        {u"x_Rijndael", TCipher_Rijndael::Class()},       {u"", nullptr},
        {u"AES", nullptr},                                {u"Rijndael_", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(GetCipherClass(c.name), c.expected) << UnicodeToUtf8(c.name);
}

// Registering a class again rewrites its existing line, so Rijndael stays first as "AES=d". Blanks
// and tabs around the name are trimmed, but the description is kept as given. A null class is
// refused with false.
TEST_F(CipherRegistry, RegisterAgainReplacesInPlace) {
    ASSERT_TRUE(RegisterCipher(&TFoo::Descriptor, u"  Foo one \t", u" first "));
    ASSERT_TRUE(RegisterCipher(TCipher_Rijndael::Class(), u"  AES  ", u"d"));
    EXPECT_EQ(Lines(*CipherList()), u"AES=d;Foo one= first ;");
    EXPECT_EQ(GetCipherName(TCipher_Rijndael::Class()), u"AES");
    EXPECT_EQ(GetCipherClass(u"aes"), TCipher_Rijndael::Class());
    EXPECT_EQ(GetCipherClass(u"Rijndael"), TCipher_Rijndael::Class());  // short class name
    EXPECT_FALSE(RegisterCipher(nullptr, u"x", u"y"));
}

TEST_F(CipherRegistry, NamesDerivedFromTheClassName) {
    // A name made only of whitespace counts as empty, so TFoo gets the derived name Foo.
    RegisterCipher(&TFoo::Descriptor, u" \r\n ");
    RegisterCipher(&Bar::Descriptor);
    EXPECT_EQ(Lines(*CipherList()), u"Rijndael=;Foo=;Bar=;");
    EXPECT_EQ(GetCipherClass(u"Foo"), &TFoo::Descriptor);    // registered name
    EXPECT_EQ(GetCipherClass(u"TFoo"), &TFoo::Descriptor);   // short class name
    EXPECT_EQ(GetCipherClass(u"bar"), &Bar::Descriptor);
    // For a class that is not registered, GetCipherName falls back to the class name; for nullptr
    // it returns an empty string.
    EXPECT_EQ(GetCipherName(TCipher::Class()), u"TCipher");  // not registered
    EXPECT_EQ(GetCipherName(nullptr), u"");
}

TEST_F(CipherRegistry, NamesWithAnUnderscoreAreSearchedAfterIt) {
    // Registered as My_AES, the class cannot be found by that name, because the look-up searches
    // the part after the underscore. The short class name still finds it.
    RegisterCipher(&TFoo::Descriptor, u"My_AES");
    EXPECT_EQ(GetCipherClass(u"My_AES"), nullptr);
    EXPECT_EQ(GetCipherClass(u"TFoo"), &TFoo::Descriptor);
}

TEST_F(CipherRegistry, UnregisterRemovesEveryLineOfTheClass) {
    RegisterCipher(&TFoo::Descriptor);
    // AddObject bypasses RegisterCipher and adds a second line for TFoo. UnregisterCipher must
    // remove both lines, return true only the first time, and return false for nullptr.
    CipherList()->AddObject(u"Again=dup", &TFoo::Descriptor);
    EXPECT_TRUE(UnregisterCipher(&TFoo::Descriptor));
    EXPECT_EQ(Lines(*CipherList()), u"Rijndael=;");
    EXPECT_FALSE(UnregisterCipher(&TFoo::Descriptor));
    EXPECT_FALSE(UnregisterCipher(nullptr));
}

TEST_F(CipherRegistry, NamesAppendToWhatTheListHolds) {
    TStringList names;
    names.Add(u"kept");
    RegisterCipher(&Bar::Descriptor);
    // CipherNames appends to the list without clearing it. Each object it adds is the class
    // descriptor.
    CipherNames(&names);
    EXPECT_EQ(Lines(names), u"kept;Rijndael;Bar;");
    EXPECT_EQ(names.Objects(2), &Bar::Descriptor);
}

TEST_F(CipherRegistry, DefaultCipherClass) {
    SetDefaultCipherClass(&TFoo::Descriptor);
    EXPECT_EQ(DefaultCipherClass(), &TFoo::Descriptor);
    SetDefaultCipherClass(nullptr);
    EXPECT_EQ(DefaultCipherClass(), TCipher_Rijndael::Class());
}

// Classes of this program are registered around the plug-in's, and after the plug-in's unload only
// its own entries may vanish. The rest must keep their order.
TEST_F(CipherRegistry, PluginClassesLeaveWithTheirModule) {
    void* h = dlopen(MOX_TEST_CRYPTO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto reg = reinterpret_cast<void (*)()>(dlsym(h, "mox_test_register_crypto"));
    auto cipherOf = reinterpret_cast<TCipherClass (*)()>(dlsym(h, "mox_test_plugin_cipher"));
    auto hashOf = reinterpret_cast<THashClass (*)()>(dlsym(h, "mox_test_plugin_hash"));
    ASSERT_TRUE(reg && cipherOf && hashOf);
    RegisterCipher(&TFoo::Descriptor);
    RegisterHash(THash_RipeMD128::Class());
    reg();
    RegisterHash(THash_MD4::Class());

    // FindModuleOf maps the code address of reg to the plug-in module. FindClassModule must then
    // attribute the plug-in's cipher to that module and Rijndael to a different one.
    const TModuleHandle plugin = FindModuleOf(reinterpret_cast<const void*>(reg));
    // The plug-in registered with empty names, so its names come from the class names: PluginXor
    // and PluginMD4. The look-up at pluginmd4 also shows it ignores case.
    const TCipherClass xorClass = GetCipherClass(u"PluginXor");
    ASSERT_EQ(xorClass, cipherOf());
    EXPECT_EQ(FindClassModule(xorClass), plugin);
    EXPECT_NE(FindClassModule(TCipher_Rijndael::Class()), plugin);
    ASSERT_EQ(GetHashClass(u"pluginmd4"), hashOf());
    {
        // The plug-in's classes work through the library while it is loaded.
        Ref<TCipher> c(xorClass->Create("pw"));
        uint8_t data[20] = {1, 2, 3};
        c->EncodeBuffer(data, data, 20);
        c->Done();
        c->DecodeBuffer(data, data, 20);
        // Only the first and third bytes are checked after the round trip.
        EXPECT_EQ(data[0], 1);
        EXPECT_EQ(data[2], 3);
        EXPECT_EQ(hashOf()->CalcString("abc", nullptr, sfHEX), "A448017AAF21D8525FC10AE87AA6729D");
    }

    // The unload is announced before dlclose, while the plug-in's descriptors are still mapped.
    NotifyModuleUnload(plugin);
    dlclose(h);
    // With RTLD_NOLOAD, dlopen returns null only when the library is no longer loaded, which
    // confirms that dlclose really unloaded it.
    EXPECT_EQ(dlopen(MOX_TEST_CRYPTO_PLUGIN, RTLD_NOW | RTLD_NOLOAD), nullptr) << "plug-in still loaded";

    EXPECT_EQ(Lines(*CipherList()), u"Rijndael=;Foo=;");
    EXPECT_EQ(GetCipherClass(u"PluginXor"), nullptr);
    EXPECT_EQ(Lines(*HashList()), u"RipeMD128=;MD4=;");
    EXPECT_EQ(GetHashClass(u"PluginMD4"), nullptr);
    // The fixture's Reset clears only the cipher list, so the hashes registered here are removed
    // by hand.
    UnregisterHash(THash_RipeMD128::Class());
    UnregisterHash(THash_MD4::Class());
}

}  // namespace
}  // namespace mox
