// The hash registry; it starts empty (the library registers no hash class).
#include "mox/toolkit.h"
#include "toolkit/class_registry.h"

namespace mox {

namespace {

using HashRegistryType = detail::TClassRegistry<THashClass>;

// Never destroyed: another module may announce its unload while the process exits.
HashRegistryType& Registry() {
    static HashRegistryType* registry = new HashRegistryType(nullptr);
    registry->Start();
    return *registry;
}

struct Lifetime {
    Lifetime() { Registry(); }
    ~Lifetime() { Registry().Shutdown(); }
} GLifetime;

}  // namespace

bool RegisterHash(THashClass HashClass, const UnicodeString& Name, const UnicodeString& Description) {
    return Registry().Register(HashClass, Name, Description);
}

bool UnregisterHash(THashClass HashClass) { return Registry().Unregister(HashClass); }

TStringList* HashList() { return Registry().List(); }

void HashNames(TStrings* List) { Registry().Names(List); }

THashClass GetHashClass(const UnicodeString& Name) { return Registry().Find(Name); }

UnicodeString GetHashName(THashClass HashClass) { return Registry().NameOf(HashClass); }

}  // namespace mox
