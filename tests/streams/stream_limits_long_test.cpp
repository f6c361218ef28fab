// A content right under 2 GiB: the last bytes below INT32_MAX can be written and read, and a
// write or resize past it is refused with nothing changed. Minutes of CPU: labelled long.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "mox/streams.h"

using namespace mox;

TEST(StreamLimitsLong, AContentRightUnderTwoGibibytesTakesItsLastBytesAndNoMore) {
    TMemoryStream data;
    TMOXStream s(&data, true, u"", zlibFastest, 0);
    const int64_t near = int64_t(INT32_MAX) - 10;
    s.SetSize(near);  // zeros, block by block
    ASSERT_EQ(s.GetSize(), near);
    s.SetPosition(near);
    ASSERT_EQ(s.Write("0123456789", 10), 10);
    ASSERT_EQ(s.GetSize(), INT32_MAX);
    const std::vector<uint8_t> kept(static_cast<const uint8_t*>(data.Memory()),
                                    static_cast<const uint8_t*>(data.Memory()) + data.GetSize());
    s.SetPosition(INT32_MAX - 5);
    EXPECT_THROW(s.Write("abcdefgh", 8), Exception);
    EXPECT_EQ(s.GetPosition(), INT32_MAX - 5);
    EXPECT_THROW(s.SetSize(int64_t(INT32_MAX) + 1), Exception);
    EXPECT_EQ(s.GetSize(), INT32_MAX);
    ASSERT_EQ(data.GetSize(), int64_t(kept.size()));
    EXPECT_EQ(std::memcmp(data.Memory(), kept.data(), kept.size()), 0);

    TMOXStream again(&data, false, u"", zlibFastest, 0);
    ASSERT_EQ(again.GetSize(), INT32_MAX);
    char tail[16] = {};
    again.SetPosition(INT32_MAX - 12);
    ASSERT_EQ(again.Read(tail, 16), 12);
    EXPECT_EQ(std::memcmp(tail, "\0\0" "0123456789", 12), 0);
}
