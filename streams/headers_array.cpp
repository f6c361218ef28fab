// The in-memory index of block records and its capacity policy.
#include <algorithm>

#include "mox/streams.h"

namespace mox {

TMOXHeadersArray::~TMOXHeadersArray() { SetSize(0); }

void TMOXHeadersArray::SetSize(int32_t newSize) {
    if (newSize < 0) throw ERangeError("TMOXHeadersArray.SetSize - negative size.");
    if (newSize == 0) {
        ItemCount = 0;
        AllocItemCount = 0;
        Items = {};
        Positions = {};
        return;
    }
    if (newSize > AllocItemCount) {
        AllocBy = std::min(2 * AllocBy, MaxAllocBy);
        const int64_t stepped = int64_t(AllocItemCount) + AllocBy;
        const int32_t capacity = stepped > newSize ? static_cast<int32_t>(std::min<int64_t>(stepped, INT32_MAX)) : newSize;
        // Elements the growth adds are zero; spare ones keep what they held.
        Items.resize(static_cast<size_t>(capacity));
        Positions.resize(static_cast<size_t>(capacity));
        AllocItemCount = capacity;
    } else if (newSize < ItemCount && AllocItemCount - newSize > DeAllocBy) {
        DeAllocBy = std::min(2 * DeAllocBy, MaxAllocBy);
        Items.resize(static_cast<size_t>(newSize));
        Items.shrink_to_fit();
        Positions.resize(static_cast<size_t>(newSize));
        Positions.shrink_to_fit();
        AllocItemCount = newSize;
    }
    ItemCount = newSize;
}

void TMOXHeadersArray::AppendItem(const TMOXHeader& value, uint32_t pos) {
    SetSize(ItemCount + 1);
    Items[static_cast<size_t>(ItemCount - 1)] = value;
    Positions[static_cast<size_t>(ItemCount - 1)] = static_cast<int32_t>(pos);
}

int32_t TMOXHeadersArray::FindPosition(uint32_t pos) const noexcept {
    if (ItemCount <= 0) return 0;
    // Offsets of a sound chain grow strictly, so the last one at most pos is found by
    // bisection over their unsigned values.
    const auto first = Positions.begin();
    const auto last = first + ItemCount;
    const auto above = std::upper_bound(first, last, pos, [](uint32_t p, int32_t item) {
        return p < static_cast<uint32_t>(item);
    });
    const auto index = static_cast<int32_t>(above - first) - 1;
    return std::clamp(index, 0, ItemCount - 1);
}

}  // namespace mox
