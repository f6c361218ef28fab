// Files past 2 GiB are coded whole (sparse, so the disk holds next to nothing).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mox/toolkit.h"

namespace mox {
namespace {

// Counts the bytes it sees and the last one of them.
class TCounter : public TProtection {
public:
    static const TProtectionClass Descriptor;
    static TCounter* Create() { return new TCounter; }
    int64_t total = 0;
    uint8_t last = 0;

protected:
    TCounter() : TProtection(&Descriptor, nullptr) {}
    // Adds each chunk's size, so after the pass the total is the number of bytes coded.
    void CodeBuf(void* buffer, int32_t size, TPAction) override {
        total += size;
        // Keeps the last byte of each chunk, so after the final chunk it holds the file's last
        // byte.
        last = static_cast<uint8_t*>(buffer)[size - 1];
    }
};
constinit const TProtectionClass TCounter::Descriptor{"TCounter", &TProtection::Descriptor};

TEST(LargeFiles, CalcPassCoversAFileOverTwoGiB) {
    std::string path = (std::filesystem::temp_directory_path() / "mox_large_XXXXXX").string();
    char* name = path.data();
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // 2^31 + 4097 = 2147487745, beyond the int32_t range, so a 32-bit count or offset would wrap.
    // Writing one byte at size - 1 extends the file sparsely, and every earlier byte reads as
    // zero.
    const int64_t size = (int64_t(1) << 31) + 4097;
    const char tail = 0x5A;
    ASSERT_EQ(pwrite(fd, &tail, 1, size - 1), 1);
    close(fd);

    TCounter* c = TCounter::Create();
    int64_t lastCurrent = -1, lastMaximal = -1;
    Progress = TProgressEvent([&](TObject*, int64_t cur, int64_t max) {
        // Reports with a maximum of 0 are skipped, so the values kept come from the last report
        // that carried the file size.
        if (max != 0) lastCurrent = cur, lastMaximal = max;
    });
    c->CodeFile(name, "", paCalc);
    Progress = TProgressEvent();
    unlink(name);
    EXPECT_EQ(c->total, size);
    EXPECT_EQ(c->last, 0x5A);
    EXPECT_EQ(lastCurrent, size);
    EXPECT_EQ(lastMaximal, size);
    TProtection::Free(c);
}

}  // namespace
}  // namespace mox
