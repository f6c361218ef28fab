/*
 * Tests the runtime's platform layer: heap blocks that start zeroed and keep their contents when
 * resized, out-of-memory exceptions, lookup of the module that holds an address, unload callbacks,
 * the timer and exception messages.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mox/rtl.h"

namespace mox {
namespace {

TEST(Memory, BlocksAndZeroFill) {
    // A zero-size request allocates nothing and returns null.
    EXPECT_EQ(GetMem(0), nullptr);
    auto* p = static_cast<uint8_t*>(AllocMem(1000));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(p[i], 0);
    std::memset(p, 0xAB, 1000);
    void* v = p;
    // ReallocMem takes the pointer by reference and updates v, and the first 1000 bytes carry over
    // into the larger block.
    ReallocMem(v, 100000);
    EXPECT_EQ(static_cast<uint8_t*>(v)[999], 0xAB);
    SecureZero(v, 1000);
    EXPECT_EQ(static_cast<uint8_t*>(v)[999], 0);
    // Resizing to zero frees the block and clears the caller's pointer.
    ReallocMem(v, 0);
    EXPECT_EQ(v, nullptr);
    FreeMem(nullptr);
}

TEST(Memory, ImpossibleSizeRaises) {
    EXPECT_THROW(GetMem(SIZE_MAX / 2), EOutOfMemory);
    void* p = GetMem(16);
    EXPECT_THROW(ReallocMem(p, SIZE_MAX / 2), EOutOfMemory);
    EXPECT_NE(p, nullptr);  // the caller keeps the old block
    FreeMem(p);
}

TEST(Modules, FindsTheLibraryThatHoldsCode) {
    // Two functions of the runtime lie in one module, so both addresses map to the same handle.
    TModuleHandle lib = FindModuleOf(reinterpret_cast<const void*>(&GetMem));
    EXPECT_NE(lib, 0u);
    EXPECT_EQ(lib, FindModuleOf(reinterpret_cast<const void*>(&FreeMem)));
    static int local;
    EXPECT_NE(lib, FindModuleOf(&local));  // the test program is another module
    EXPECT_EQ(FindModuleOf(nullptr), 0u);
}

TEST(Modules, UnloadProceduresRunUntilRemoved) {
    std::vector<TModuleHandle> seen;
    // The token returned here is what RemoveModuleUnloadProc needs. After removal the callback no
    // longer sees handle 43.
    int token = AddModuleUnloadProc([&](TModuleHandle h) { seen.push_back(h); });
    NotifyModuleUnload(42);
    RemoveModuleUnloadProc(token);
    NotifyModuleUnload(43);
    EXPECT_EQ(seen, std::vector<TModuleHandle>{42});
}

TEST(Timers, AreMonotonic) {
    int64_t a = PerformanceCounter();
    int64_t b = PerformanceCounter();
    EXPECT_LE(a, b);
    // The frequency is 10^9 ticks per second, so counter differences are nanoseconds.
    EXPECT_EQ(PerformanceFrequency(), 1000000000);
}

TEST(Exceptions, CarryTheirMessage) {
    try {
        throw EWriteError("Stream write error");
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Stream write error");
        EXPECT_STREQ(e.what(), "Stream write error");
    }
}

}  // namespace
}  // namespace mox
