// A plug-in module with a cipher class and a hash class of its own, registered in the
// cipher and hash registries, for the module-unload test.
#include <cstring>

#include "mox/toolkit.h"

namespace {

// An 8-byte block cipher that XORs the key into the block: enough to run every mode.
class TCipher_PluginXor : public mox::TCipher {
public:
    static const mox::TCipherClassOf<TCipher_PluginXor> Descriptor;

    void Init(const void* Key, int32_t Size, const void* IVector) override {
        InitBegin(Size);
        std::memset(User(), 0, 8);
        if (Size > 0) std::memcpy(User(), Key, size_t(Size));
        InitEnd(IVector);
    }

protected:
    friend class mox::TCipherClassOf<TCipher_PluginXor>;
    using mox::TCipher::TCipher;
    void Encode(void* Data) override {
        for (int i = 0; i < 8; ++i) static_cast<uint8_t*>(Data)[i] ^= User()[i];
    }
    void Decode(void* Data) override { Encode(Data); }
};
constinit const mox::TCipherClassOf<TCipher_PluginXor> TCipher_PluginXor::Descriptor{
    "TCipher_PluginXor", &mox::TCipher::Descriptor, 8, 8, 8, nullptr};

class THash_PluginMD4 : public mox::THash_MD4 {
public:
    static const mox::THashClassOf<THash_PluginMD4> Descriptor;

protected:
    friend class mox::THashClassOf<THash_PluginMD4>;
    using mox::THash_MD4::THash_MD4;
};
constinit const mox::THashClassOf<THash_PluginMD4> THash_PluginMD4::Descriptor{
    "THash_PluginMD4", &mox::THash_MD4::Descriptor, 16, nullptr};

}  // namespace

extern "C" const mox::TCipherClassInfo* mox_test_plugin_cipher() { return &TCipher_PluginXor::Descriptor; }
extern "C" const mox::THashClassInfo* mox_test_plugin_hash() { return &THash_PluginMD4::Descriptor; }

extern "C" void mox_test_register_crypto() {
    mox::RegisterCipher(&TCipher_PluginXor::Descriptor, u"", u"XOR test cipher");
    mox::RegisterHash(&THash_PluginMD4::Descriptor, u"", u"MD4 from a plug-in");
}
