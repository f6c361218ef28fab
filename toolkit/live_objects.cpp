// Class descriptors' root and the registry of live objects.
#include "mox/toolkit.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace mox {

constinit const TClassInfo TClassInfo::Root{"TObject", nullptr};

// Not the descriptor's own address: an executable that refers to a library's descriptor
// directly gets a copy of it (a copy relocation), and the copy lives in the executable.
TModuleHandle FindClassModule(TClass cls) noexcept { return cls ? FindModuleOf(cls->ClassName()) : 0; }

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

// Sharded by address so that threads creating and freeing their own objects rarely meet.
struct LiveShard {
    std::mutex lock;
    std::unordered_map<const void*, LiveEntry> objects;
};

constexpr size_t kShards = 16;

struct LiveRegistry {
    LiveShard shards[kShards];
    std::atomic<uint64_t> nextSerial{1};

    LiveShard& For(const void* p) noexcept {
        uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return shards[(a >> 4 ^ a >> 12) % kShards];
    }
};

// Never destroyed: objects may still be freed while the process exits.
LiveRegistry& Live() {
    static LiveRegistry* registry = new LiveRegistry;
    return *registry;
}

// The entry of p, or nullptr; the shard's lock must be held.
const LiveEntry* Find(LiveShard& shard, const void* p) noexcept {
    auto it = shard.objects.find(p);
    return it == shard.objects.end() ? nullptr : &it->second;
}

}  // namespace

uint64_t RegisterLiveObject(const void* p, TClass cls) {
    LiveRegistry& r = Live();
    const uint64_t serial = r.nextSerial.fetch_add(1, std::memory_order_relaxed);
    LiveShard& shard = r.For(p);
    std::lock_guard<std::mutex> guard(shard.lock);
    shard.objects[p] = LiveEntry{serial, cls};
    return serial;
}

void UnregisterLiveObject(const void* p) noexcept {
    LiveShard& shard = Live().For(p);
    std::lock_guard<std::mutex> guard(shard.lock);
    shard.objects.erase(p);
}

bool IsLiveObject(const void* p, uint64_t serial) noexcept {
    if (!p) return false;
    LiveShard& shard = Live().For(p);
    std::lock_guard<std::mutex> guard(shard.lock);
    const LiveEntry* e = Find(shard, p);
    return e && e->serial == serial;
}

uint64_t LiveObjectSerial(const void* p, TClass cls) noexcept {
    if (!p) return 0;
    LiveShard& shard = Live().For(p);
    std::lock_guard<std::mutex> guard(shard.lock);
    const LiveEntry* e = Find(shard, p);
    return e && e->cls && e->cls->InheritsFrom(cls) ? e->serial : 0;
}

bool IsObject(const void* p, TClass cls) noexcept { return LiveObjectSerial(p, cls) != 0; }

}  // namespace mox
