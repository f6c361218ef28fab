// Class descriptors' root and the registry of live objects.
#include "mox/toolkit.h"

#include <mutex>
#include <unordered_map>

namespace mox {

constinit const TClassInfo TClassInfo::Root{"TObject", nullptr};

TModuleHandle FindClassModule(TClass cls) noexcept { return cls ? FindModuleOf(cls) : 0; }

AnsiString GetShortClassName(TClass cls) {
    if (!cls) return AnsiString();
    AnsiString name = cls->ClassName();
    size_t us = name.find('_');
    return us == AnsiString::npos ? name : name.substr(us + 1);
}

namespace {

struct LiveEntry {
    uint64_t serial;
    TClass cls;
};

struct LiveRegistry {
    std::mutex lock;
    std::unordered_map<const void*, LiveEntry> objects;
    uint64_t nextSerial = 1;
};

// Never destroyed: objects may still be freed while the process exits.
LiveRegistry& Live() {
    static LiveRegistry* registry = new LiveRegistry;
    return *registry;
}

}  // namespace

uint64_t RegisterLiveObject(const void* p, TClass cls) {
    LiveRegistry& r = Live();
    std::lock_guard<std::mutex> guard(r.lock);
    uint64_t serial = r.nextSerial++;
    r.objects[p] = LiveEntry{serial, cls};
    return serial;
}

void UnregisterLiveObject(const void* p) noexcept {
    LiveRegistry& r = Live();
    std::lock_guard<std::mutex> guard(r.lock);
    r.objects.erase(p);
}

bool IsLiveObject(const void* p, uint64_t serial) noexcept {
    if (!p) return false;
    LiveRegistry& r = Live();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.objects.find(p);
    return it != r.objects.end() && it->second.serial == serial;
}

uint64_t LiveObjectSerial(const void* p, TClass cls) noexcept {
    if (!p) return 0;
    LiveRegistry& r = Live();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.objects.find(p);
    if (it == r.objects.end() || !it->second.cls || !it->second.cls->InheritsFrom(cls)) return 0;
    return it->second.serial;
}

bool IsObject(const void* p, TClass cls) noexcept {
    if (!p) return false;
    LiveRegistry& r = Live();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.objects.find(p);
    return it != r.objects.end() && it->second.cls && it->second.cls->InheritsFrom(cls);
}

}  // namespace mox
