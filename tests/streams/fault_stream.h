// A stream that misbehaves on purpose, for tests of code that must survive a failing data
// stream (the stream container, its file and memory wrappers, anything over a TStream).
//
// TFaultStream forwards every call to an inner stream (a TMemoryStream of its own, or one the
// test lends it) and can be told to:
//   - fail the n-th call of chosen kinds (read, write, size change, seek), counted from the
//     moment the fault is armed: raise EInjectedFault, move only half the bytes, or move none;
//     once (the calls after it work again) or sticky (every later call of those kinds fails);
//     a struck size change or seek always raises, as it cannot be shortened;
//   - refuse to grow: the size may not pass a limit; a write that would pass it moves only the
//     bytes below the limit (a full disk), a size change past it raises;
//   - be read-only: writes move nothing and size changes raise, as a file opened for reading;
//   - count the calls and bytes of each kind, so that a test can loop "fail call n" over every n
//     an operation makes (run it once clean, read the count, then arm n = 1 .. count).
//
// A typical loop:
//   for (int64_t n = 1;; ++n) {
//       TFaultStream s(copyOfContainer);
//       s.FailNth(kFaultRead | kFaultWrite, n);
//       try { Operation(s); } catch (const mox::Exception&) {}
//       if (!s.Fired()) break;           // the operation made fewer than n calls: all covered
//       s.Disarm();
//       CheckStillSound(s);
//   }
//
// Header-only; not thread-safe (one test thread per stream).
#ifndef MOX_TESTS_STREAMS_FAULT_STREAM_H
#define MOX_TESTS_STREAMS_FAULT_STREAM_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mox/rtl.h"

namespace moxtest {

// The exception an armed fault raises. A stream error, as a real data stream would raise.
class EInjectedFault : public mox::EStreamError {
public:
    using mox::EStreamError::EStreamError;
};

// Kinds of calls, combined as a mask.
enum : unsigned {
    kFaultRead = 1u,
    kFaultWrite = 2u,
    kFaultSetSize = 4u,
    kFaultSeek = 8u,
    kFaultIO = kFaultRead | kFaultWrite | kFaultSetSize,  // every call that moves or cuts bytes
};

enum class TFaultAction : uint8_t {
    Raise,  // raise EInjectedFault, nothing moved
    Short,  // move count / 2 bytes (none for a count of 1) and report that
    Zero,   // move nothing and report 0
};

class TFaultStream : public mox::TStream {
public:
    // Over a memory stream of its own, initially holding `content`.
    explicit TFaultStream(const std::vector<uint8_t>& content = {})
        : FOwned(std::make_unique<mox::TMemoryStream>()), FInner(FOwned.get()) {
        if (!content.empty()) FOwned->WriteBuffer(content.data(), int32_t(content.size()));
        FOwned->SetPosition(0);
    }
    // Over a stream the test keeps alive at least as long as this one.
    explicit TFaultStream(mox::TStream& inner) : FInner(&inner) {}

    TFaultStream(const TFaultStream&) = delete;
    TFaultStream& operator=(const TFaultStream&) = delete;

    // ---- faults ----------------------------------------------------------------------

    // Arms a fault for the n-th call (1-based) among the kinds in `ops`, counted from now.
    // Replaces any fault armed before.
    void FailNth(unsigned ops, int64_t n, TFaultAction action = TFaultAction::Raise, bool sticky = false) {
        FOps = ops;
        FNth = n;
        FAction = action;
        FSticky = sticky;
        FArmedCalls = 0;
        FFired = false;
    }
    // No more faults; the counters and Fired() stay.
    void Disarm() { FOps = 0; }
    // True once an armed fault has struck.
    bool Fired() const { return FFired; }

    // The size may not pass `limit` (-1: no limit).
    void SetSizeLimit(int64_t limit) { FLimit = limit; }
    // The size may not pass what it is now.
    void RefuseGrowth() { FLimit = FInner->GetSize(); }
    void SetReadOnly(bool readOnly) { FReadOnly = readOnly; }

    // ---- counters (since construction or ResetCounters) -----------------------------

    int64_t Reads() const { return FReads; }
    int64_t Writes() const { return FWrites; }
    int64_t SetSizes() const { return FSetSizes; }
    int64_t Seeks() const { return FSeeks; }
    int64_t BytesRead() const { return FBytesRead; }
    int64_t BytesWritten() const { return FBytesWritten; }
    // Calls of the kinds in `ops`.
    int64_t Calls(unsigned ops) const {
        return ((ops & kFaultRead) ? FReads : 0) + ((ops & kFaultWrite) ? FWrites : 0) +
               ((ops & kFaultSetSize) ? FSetSizes : 0) + ((ops & kFaultSeek) ? FSeeks : 0);
    }
    void ResetCounters() { FReads = FWrites = FSetSizes = FSeeks = FBytesRead = FBytesWritten = 0; }

    // ---- content ---------------------------------------------------------------------

    mox::TStream& Inner() { return *FInner; }
    // The whole inner content, read without counting and without moving the position.
    std::vector<uint8_t> Content() {
        int64_t pos = FInner->GetPosition();
        int64_t size = FInner->GetSize();
        std::vector<uint8_t> out(size_t(std::max<int64_t>(size, 0)));
        FInner->SetPosition(0);
        if (!out.empty()) FInner->ReadBuffer(out.data(), int32_t(out.size()));
        FInner->SetPosition(pos);
        return out;
    }
    // Replaces the inner content (uncounted); the position goes to 0.
    void SetContent(const std::vector<uint8_t>& content) {
        FInner->SetSize(0);
        FInner->SetPosition(0);
        if (!content.empty()) FInner->WriteBuffer(content.data(), int32_t(content.size()));
        FInner->SetPosition(0);
    }

    // ---- TStream ---------------------------------------------------------------------

    int32_t Read(void* buffer, int32_t count) override {
        ++FReads;
        int32_t n = count;
        if (Strike(kFaultRead, "read")) n = Cut(count);
        int32_t got = n > 0 ? FInner->Read(buffer, n) : 0;
        FBytesRead += std::max(got, 0);
        return got;
    }

    int32_t Write(const void* buffer, int32_t count) override {
        ++FWrites;
        if (FReadOnly) return 0;
        int32_t n = count;
        if (Strike(kFaultWrite, "write")) n = Cut(count);
        if (FLimit >= 0 && n > 0) {
            int64_t room = std::max<int64_t>(FLimit - FInner->GetPosition(), 0);
            n = int32_t(std::min<int64_t>(n, room));
        }
        int32_t put = n > 0 ? FInner->Write(buffer, n) : 0;
        FBytesWritten += std::max(put, 0);
        return put;
    }

    int64_t Seek(int64_t offset, mox::TSeekOrigin origin) override {
        ++FSeeks;
        Strike(kFaultSeek, "seek");
        return FInner->Seek(offset, origin);
    }

    int64_t GetSize() override { return FInner->GetSize(); }

    void SetSize(int64_t newSize) override {
        ++FSetSizes;
        Strike(kFaultSetSize, "size change");
        if (FReadOnly) throw mox::EStreamError("Cannot change the stream size: read-only stream");
        if (FLimit >= 0 && newSize > FLimit && newSize > FInner->GetSize())
            throw mox::EStreamError("Cannot change the stream size: no space left");
        FInner->SetSize(newSize);
    }

private:
    // True when this call is the one (or, sticky, one of those) the armed fault strikes.
    // A Raise fault raises here.
    bool Strike(unsigned kind, const char* what) {
        if (!(FOps & kind)) return false;
        ++FArmedCalls;
        bool hit = FSticky ? FArmedCalls >= FNth : FArmedCalls == FNth;
        if (!hit) return false;
        FFired = true;
        if (FAction == TFaultAction::Raise || kind == kFaultSetSize || kind == kFaultSeek)
            throw EInjectedFault(std::string("Injected fault: ") + what + " call " + std::to_string(FArmedCalls));
        return true;
    }
    int32_t Cut(int32_t count) const { return FAction == TFaultAction::Short ? count / 2 : 0; }

    std::unique_ptr<mox::TMemoryStream> FOwned;
    mox::TStream* FInner;

    unsigned FOps = 0;
    int64_t FNth = 0;
    int64_t FArmedCalls = 0;
    TFaultAction FAction = TFaultAction::Raise;
    bool FSticky = false;
    bool FFired = false;

    int64_t FLimit = -1;
    bool FReadOnly = false;

    int64_t FReads = 0, FWrites = 0, FSetSizes = 0, FSeeks = 0;
    int64_t FBytesRead = 0, FBytesWritten = 0;
};

}  // namespace moxtest

#endif  // MOX_TESTS_STREAMS_FAULT_STREAM_H
