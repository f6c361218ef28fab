// The cipher registry and the default cipher class.
#include "mox/toolkit.h"
#include "toolkit/class_registry.h"

namespace mox {

namespace {

using CipherRegistryType = detail::TClassRegistry<TCipherClass>;

// Never destroyed: another module may announce its unload while the process exits.
CipherRegistryType& Registry() {
    static CipherRegistryType* registry = new CipherRegistryType(
        [](CipherRegistryType& r) { r.Register(TCipher_Rijndael::Class(), UnicodeString(), UnicodeString()); });
    registry->Start();
    return *registry;
}

constinit std::atomic<TCipherClass> GDefaultCipherClass{&TCipher_Rijndael::Descriptor};

// Registers Rijndael when the library is loaded and frees the list when it is unloaded.
struct Lifetime {
    Lifetime() { Registry(); }
    ~Lifetime() { Registry().Shutdown(); }
} GLifetime;

}  // namespace

TCipherClass DefaultCipherClass() noexcept { return GDefaultCipherClass.load(std::memory_order_acquire); }

void SetDefaultCipherClass(TCipherClass CipherClass) noexcept {
    GDefaultCipherClass.store(CipherClass ? CipherClass : TCipher_Rijndael::Class(), std::memory_order_release);
}

bool RegisterCipher(TCipherClass CipherClass, const UnicodeString& Name, const UnicodeString& Description) {
    return Registry().Register(CipherClass, Name, Description);
}

bool UnregisterCipher(TCipherClass CipherClass) { return Registry().Unregister(CipherClass); }

TStringList* CipherList() { return Registry().List(); }

void CipherNames(TStrings* List) { Registry().Names(List); }

TCipherClass GetCipherClass(const UnicodeString& Name) { return Registry().Find(Name); }

UnicodeString GetCipherName(TCipherClass CipherClass) { return Registry().NameOf(CipherClass); }

}  // namespace mox
