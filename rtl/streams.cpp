/*
 * The base stream builds size queries, all-or-nothing buffer transfers and copying on the virtual
 * Read, Write and Seek. TMemoryStream keeps its bytes in one heap block with a size, a capacity
 * and a position that Seek may put past the end or below zero, so Read and Write check the
 * position themselves. Bulk loads and saves move at most INT32_MAX bytes per call because Read and
 * Write take 32-bit counts.
 */
#include <algorithm>
#include <cstring>
#include <cstdint>
#include <vector>

#include "mox/rtl.h"

namespace mox {

// It finds the end by seeking there and then returns to where it was, so it relies on Seek
// returning the new position: at position 10 of 100 bytes it reads 10, then 100, then seeks back
// to 10.
int64_t TStream::GetSize() {
    int64_t pos = Seek(0, soCurrent);
    int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

void TStream::SetSize(int64_t) { throw EStreamError("Stream does not support SetSize"); }

void TStream::ReadBuffer(void* buffer, int32_t count) {
    // A short read throws rather than returning a count; a zero or negative count does nothing.
    if (count > 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
    if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

// A count of zero or less copies the whole source from its start; a positive count copies from the
// source's current position.
int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count <= 0) {
        source.SetPosition(0);
        count = source.GetSize();
    }
    constexpr int32_t kChunk = 1 << 16;
    // The buffer is at most 64 KiB: a count of 100000 goes as 65536 bytes, then 34464.
    std::vector<uint8_t> buf(size_t(std::min<int64_t>(count, kChunk)));
    int64_t left = count;
    while (left > 0) {
        int32_t n = int32_t(std::min<int64_t>(left, kChunk));
        source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        left -= n;
    }
    return count;
}

// ---------------------------------------------------------------------------------------

TMemoryStream::~TMemoryStream() { FreeMem(FMemory); }

void TMemoryStream::SetCapacity(int64_t capacity) {
    // Negative capacities and capacities beyond size_t are refused before anything is reallocated.
    if (capacity < 0 || uint64_t(capacity) > SIZE_MAX) throw EOutOfMemory();
    void* p = FMemory;
    ReallocMem(p, size_t(capacity));
    FMemory = static_cast<uint8_t*>(p);
    FCapacity = capacity;
}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
    // A position before the start or at or past the end reads nothing; otherwise the count is
    // clipped to the bytes that remain.
    if (count <= 0 || FPosition < 0 || FPosition >= FSize) return 0;
    int32_t n = int32_t(std::min<int64_t>(count, FSize - FPosition));
    std::memcpy(buffer, FMemory + FPosition, size_t(n));
    FPosition += n;
    return n;
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
    // The INT64_MAX check keeps FPosition + count from overflowing; such a write stores nothing
    // and returns 0.
    if (count <= 0 || FPosition < 0 || FPosition > INT64_MAX - count) return 0;
    int64_t end = FPosition + count;
    if (end > FSize) {
        // Capacity grows to at least one and a half times plus 4096: a first 10-byte write
        // reserves 4096, and a write ending at 8193 with capacity 8192 reserves 16384.
        if (end > FCapacity) SetCapacity(std::max<int64_t>(end, FCapacity + FCapacity / 2 + 4096));
        // A write past the end leaves zeros in the gap, never stale heap bytes.
        if (FPosition > FSize) std::memset(FMemory + FSize, 0, size_t(FPosition - FSize));
        FSize = end;
    }
    std::memcpy(FMemory + FPosition, buffer, size_t(count));
    FPosition = end;
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t base = origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FSize;
    int64_t pos;
    // Only an overflowing sum throws; negative positions and positions past the end are stored as
    // they are.
    if (__builtin_add_overflow(base, offset, &pos)) throw EStreamError("Invalid stream position");
    FPosition = pos;
    return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
    if (newSize < 0) throw EStreamError("Invalid stream size");
    // The block also shrinks when the new size is under a quarter of the capacity: with capacity
    // 16384, SetSize(1000) reallocates to 1000.
    if (newSize > FCapacity || newSize < FCapacity / 4) SetCapacity(newSize);
    if (newSize > FSize) std::memset(FMemory + FSize, 0, size_t(newSize - FSize));
    FSize = newSize;
    // The position is pulled back so that it never stays beyond the new end.
    if (FPosition > newSize) FPosition = newSize;
}

void TMemoryStream::Clear() {
    FreeMem(FMemory);
    FMemory = nullptr;
    FSize = FPosition = FCapacity = 0;
}

void TMemoryStream::LoadFromStream(TStream& stream) {
    // The block is sized first and the source is read straight into it from its start, and the
    // position is rewound afterwards.
    int64_t size = stream.GetSize();
    stream.SetPosition(0);
    SetSize(size);
    int64_t done = 0;
    while (done < size) {
        int32_t n = int32_t(std::min<int64_t>(size - done, INT32_MAX));
        stream.ReadBuffer(FMemory + done, n);
        done += n;
    }
    FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& stream) {
    int64_t done = 0;
    while (done < FSize) {
        int32_t n = int32_t(std::min<int64_t>(FSize - done, INT32_MAX));
        stream.WriteBuffer(FMemory + done, n);
        done += n;
    }
}

void TMemoryStream::LoadFromFile(const UnicodeString& fileName) {
    TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(file);
}

void TMemoryStream::SaveToFile(const UnicodeString& fileName) {
    TFileStream file(fileName, fmCreate);
    SaveToStream(file);
}

}  // namespace mox
