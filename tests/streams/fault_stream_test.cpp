// The fault-injecting stream does what the other stream tests rely on.
#include "streams/fault_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using moxtest::EInjectedFault;
using moxtest::TFaultAction;
using moxtest::TFaultStream;
using Bytes = std::vector<uint8_t>;

// Byte i holds i cut to 8 bits, so a read-back value shows the offset it came from, e.g. buf[3] ==
// 3 after reading four bytes from the start.
Bytes Iota(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
    return b;
}

// Reading 4 bytes leaves the position at 4, so "ab" lands at offsets 4 and 5 and the position ends
// at 6; SetSize(20) then grows the content, and the test expects the new tail byte to read 0.
TEST(FaultStream, ForwardsAndCounts) {
    TFaultStream s(Iota(10));
    uint8_t buf[4];
    EXPECT_EQ(s.Read(buf, 4), 4);
    EXPECT_EQ(buf[3], 3);
    EXPECT_EQ(s.Write("ab", 2), 2);
    s.SetSize(20);
    EXPECT_EQ(s.Reads(), 1);
    EXPECT_EQ(s.Writes(), 1);
    EXPECT_EQ(s.SetSizes(), 1);
    EXPECT_EQ(s.BytesRead(), 4);
    EXPECT_EQ(s.BytesWritten(), 2);
    EXPECT_EQ(s.Calls(moxtest::kFaultIO), 3);
    Bytes c = s.Content();
    ASSERT_EQ(c.size(), 20u);
    EXPECT_EQ(c[4], 'a');
    EXPECT_EQ(c[19], 0);
    EXPECT_EQ(s.GetPosition(), 6);  // Content() leaves the position alone
    EXPECT_FALSE(s.Fired());
}

// Writes are armed to fail at the 2nd call. A Short fault halves 4 to 2, and Zero reports 0. A
// one-shot fault lets the 3rd write move all 4 bytes again, while a sticky one strikes it too.
TEST(FaultStream, NthCallFailsOnceOrSticky) {
    struct Case {
        TFaultAction action;
        bool sticky;
        int32_t second, third;  // what the 2nd and 3rd writes of 4 bytes report (-1: raise)
    };
    const Case cases[] = {
        {TFaultAction::Raise, false, -1, 4}, {TFaultAction::Raise, true, -1, -1},
        {TFaultAction::Short, false, 2, 4},  {TFaultAction::Short, true, 2, 2},
        {TFaultAction::Zero, false, 0, 4},   {TFaultAction::Zero, true, 0, 0},
    };
    for (const Case& c : cases) {
        // Raise, Short and Zero are 0, 1 and 2, so action * 2 + sticky gives each of the six cases
        // its own trace number, from 0 to 5.
        SCOPED_TRACE(int(c.action) * 2 + c.sticky);
        TFaultStream s;
        s.FailNth(moxtest::kFaultWrite, 2, c.action, c.sticky);
        EXPECT_EQ(s.Write("abcd", 4), 4);
        EXPECT_FALSE(s.Fired());
        int32_t got[2];
        for (int i = 0; i < 2; ++i) {
            try {
                got[i] = s.Write("efgh", 4);
            } catch (const EInjectedFault&) {
                got[i] = -1;
            }
        }
        EXPECT_EQ(got[0], c.second);
        EXPECT_EQ(got[1], c.third);
        EXPECT_TRUE(s.Fired());
        // Only the bytes reported as written reached the inner stream.
        EXPECT_EQ(s.GetSize(), 4 + std::max(c.second, 0) + std::max(c.third, 0));
    }
}

TEST(FaultStream, MaskSelectsTheCountedKinds) {
    TFaultStream s(Iota(8));
    // Only reads and writes count toward n = 3, so the third counted call is Read(buf, 4), which
    // Short cuts to 2 bytes.
    s.FailNth(moxtest::kFaultRead | moxtest::kFaultWrite, 3, TFaultAction::Short);
    uint8_t buf[8];
    EXPECT_EQ(s.Read(buf, 2), 2);   // 1st counted
    s.SetSize(8);                  // not counted
    EXPECT_EQ(s.Write(buf, 2), 2);  // 2nd
    EXPECT_EQ(s.Read(buf, 4), 2);   // 3rd: half
    EXPECT_TRUE(s.Fired());
    s.Disarm();
    // FailNth restarts the armed count at 0, and a Zero action on a size change is still raised.
    s.FailNth(moxtest::kFaultSetSize, 1, TFaultAction::Zero);
    EXPECT_THROW(s.SetSize(1), EInjectedFault);  // a struck size change always raises
    EXPECT_EQ(s.GetSize(), 8);
    s.FailNth(moxtest::kFaultSeek, 1);
    EXPECT_THROW(s.Seek(0, mox::soBeginning), EInjectedFault);
}

TEST(FaultStream, RefusesToGrowLikeAFullDisk) {
    TFaultStream s(Iota(10));
    // The limit is fixed at the current size, 10, so a write at position 8 has room for 2 bytes. A
    // size change is refused only when it passes 10 and also grows the content.
    s.RefuseGrowth();
    s.SetPosition(8);
    EXPECT_EQ(s.Write("wxyz", 4), 2);  // only the bytes below the limit
    EXPECT_EQ(s.GetSize(), 10);
    EXPECT_THROW(s.SetSize(11), mox::EStreamError);
    s.SetSize(5);  // shrinking is fine
    EXPECT_EQ(s.GetSize(), 5);
    s.SetSize(10);  // and growing back up to the limit
    s.SetSizeLimit(-1);
    s.SetPosition(10);
    EXPECT_EQ(s.Write("wxyz", 4), 4);
}

TEST(FaultStream, ReadOnlyWritesNothing) {
    TFaultStream s(Iota(4));
    s.SetReadOnly(true);
    EXPECT_EQ(s.Write("ab", 2), 0);
    EXPECT_THROW(s.SetSize(0), mox::EStreamError);
    uint8_t b;
    EXPECT_EQ(s.Read(&b, 1), 1);
    EXPECT_EQ(s.Content(), Iota(4));
}

TEST(FaultStream, OverABorrowedStream) {
    mox::TMemoryStream m;
    {
        // Strike runs before the inner Write, so the struck one-byte write leaves m at the 5 bytes
        // written before, and m outlives s.
        TFaultStream s(m);
        s.WriteBuffer("hello", 5);
        s.FailNth(moxtest::kFaultWrite, 1);
        EXPECT_THROW(s.WriteBuffer("x", 1), EInjectedFault);
    }
    EXPECT_EQ(m.GetSize(), 5);
    EXPECT_EQ(std::string(static_cast<const char*>(m.Memory()), 5), "hello");
}

}  // namespace
