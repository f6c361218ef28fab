// Shared by the wrappers' rewrites: the old content, read at a position of the rewrite's own.
// The wrapper's position is the old container's (and, for plain data, the data stream's), so
// a progress handler that seeks or reads the wrapper would otherwise make the rewrite skip
// or repeat bytes.
#ifndef MOX_STREAMS_REWRITE_SOURCE_H
#define MOX_STREAMS_REWRITE_SOURCE_H

#include <algorithm>
#include <utility>

#include "mox/streams.h"

namespace mox {

class TRewriteSource : public TStream {
public:
    explicit TRewriteSource(TMOXBaseStream& content) : FContent(content) {}

    // The old content's own reports are no part of the rewrite's, and a handler run from them
    // would move it in the middle of the read.
    int32_t Read(void* buffer, int32_t count) override {
        TMOXProgressEvent handler = FContent.OnProgress();
        FContent.SetOnProgress({});
        int32_t n = 0;
        try {
            FContent.Seek(FPosition, soBeginning);
            n = FContent.Read(buffer, count);
        } catch (...) {
            FContent.SetOnProgress(std::move(handler));
            throw;
        }
        FContent.SetOnProgress(std::move(handler));
        FPosition += n;
        return n;
    }
    // Only read: a write comes up short.
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        const int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FContent.GetSize();
        FPosition = std::max<int64_t>(0, base + offset);
        return FPosition;
    }
    int64_t GetSize() override { return FContent.GetSize(); }

private:
    TMOXBaseStream& FContent;
    int64_t FPosition = 0;
};

}  // namespace mox

#endif  // MOX_STREAMS_REWRITE_SOURCE_H
