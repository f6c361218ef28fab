#include "streams/plain_data.h"

#include <algorithm>
#include <cstring>

#include "containers/records.h"

namespace mox {
namespace {

// The bytes that decide whether stored bytes open as a container: the signature and the
// level byte.
constexpr int64_t kHeadBytes = 21;

bool HeadOfContainer(const uint8_t (&head)[kHeadBytes]) {
    return std::memcmp(head, MOXStreamSignature, 4) == 0 && head[20] != 0;
}

// Reads the first bytes of Stream (zeros where it has none) and puts its position back.
void ReadHead(TStream& Stream, uint8_t (&head)[kHeadBytes]) {
    std::memset(head, 0, sizeof head);
    const int64_t at = Stream.Seek(0, soCurrent);
    Stream.Seek(0, soBeginning);
    int32_t got = 0;
    while (got < kHeadBytes) {
        const int32_t n = Stream.Read(head + got, int32_t(kHeadBytes) - got);
        if (n <= 0) break;
        got += n;
    }
    Stream.Seek(at, soBeginning);
}

}  // namespace

bool BeginsLikeContainer(TStream& Stream) {
    if (Stream.GetSize() < MOXStreamHeaderSize) return false;
    uint8_t head[kHeadBytes];
    ReadHead(Stream, head);
    return HeadOfContainer(head);
}

bool WouldBeginLikeContainer(TStream& Stored, int64_t At, const void* Data, int64_t Count, int64_t NewSize) {
    if (NewSize < MOXStreamHeaderSize) return false;
    const int64_t oldSize = Stored.GetSize();
    if (At >= kHeadBytes && oldSize >= MOXStreamHeaderSize) return false;  // the deciding bytes stay as they were
    uint8_t head[kHeadBytes];
    ReadHead(Stored, head);
    if (oldSize < kHeadBytes) std::memset(head + std::max<int64_t>(oldSize, 0), 0, size_t(kHeadBytes - std::max<int64_t>(oldSize, 0)));
    if (Data != nullptr && At < kHeadBytes && Count > 0) {
        const int64_t n = std::min(Count, kHeadBytes - At);
        std::memcpy(head + At, Data, size_t(n));
    }
    return HeadOfContainer(head);
}

}  // namespace mox
