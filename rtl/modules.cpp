#include <dlfcn.h>

#include <algorithm>
#include <mutex>

#include "mox/rtl.h"

namespace mox {
namespace {

struct UnloadProcs {
    std::mutex lock;
    int next = 1;
    std::vector<std::pair<int, TModuleUnloadProc>> procs;
};

// Never destroyed: registries remove their procedures from their own static destructors,
// which may run after this one would have.
UnloadProcs& Procs() {
    static auto* procs = new UnloadProcs;
    return *procs;
}

}  // namespace

TModuleHandle FindModuleOf(const void* address) noexcept {
    Dl_info info;
    if (!address || ::dladdr(address, &info) == 0) return 0;
    return reinterpret_cast<TModuleHandle>(info.dli_fbase);
}

int AddModuleUnloadProc(TModuleUnloadProc proc) {
    auto& p = Procs();
    std::lock_guard<std::mutex> guard(p.lock);
    int token = p.next++;
    p.procs.emplace_back(token, std::move(proc));
    return token;
}

void RemoveModuleUnloadProc(int token) {
    auto& p = Procs();
    std::lock_guard<std::mutex> guard(p.lock);
    std::erase_if(p.procs, [token](const auto& e) { return e.first == token; });
}

void NotifyModuleUnload(TModuleHandle module) {
    // Run a copy, unlocked, so that a procedure may add or remove procedures.
    std::vector<std::pair<int, TModuleUnloadProc>> procs;
    {
        auto& p = Procs();
        std::lock_guard<std::mutex> guard(p.lock);
        procs = p.procs;
    }
    for (auto& [token, proc] : procs) proc(module);
}

}  // namespace mox
