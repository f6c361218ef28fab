// Scopes and checks shared by the stream classes. Private to them.
#ifndef MOX_STREAMS_GUARDS_H
#define MOX_STREAMS_GUARDS_H

#include <cstdint>

#include "mox/containers.h"
#include "mox/rtl.h"

namespace mox {

// Raises Exception "<Class>.<Method> - invalid compression level." for a level byte of 10 or
// more, which no engine codes.
void RequireKnownLevel(uint8_t Level, const char* Class, const char* Method);

// What a create refuses before anything is touched (a level byte no engine codes, a gap or a
// block size a header cannot carry), with TMOXStream.Create's messages.
void RequireCreatable(TMOXCompressionLevel Level, int32_t CustomHeaderSize);

// A call on a container, or on its wrapper over its data stream, from inside a call of that
// data stream (DataCalls above 0): refused whatever it is, since the operation that called
// the data stream is in the middle of using it. Raises Exception "<Class>.<Method> - the
// stream is in the middle of a call to its data stream, which cannot call it back.".
void RequireOutsideDataStream(int32_t DataCalls, const char* Class, const char* Method);

// Sets a flag for a scope and gives it back its value on every way out.
class TFlagScope {
public:
    TFlagScope(bool& flag, bool value) noexcept : FFlag(flag), FOld(flag) { flag = value; }
    ~TFlagScope() { FFlag = FOld; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

private:
    bool& FFlag;
    bool FOld;
};

// Raises a counter for a scope.
class TCountScope {
public:
    explicit TCountScope(int32_t& count) noexcept : FCount(count) { ++FCount; }
    ~TCountScope() { --FCount; }
    TCountScope(const TCountScope&) = delete;
    TCountScope& operator=(const TCountScope&) = delete;

private:
    int32_t& FCount;
};

// Runs Call and puts Stream's position back afterwards, also when Call raises: a progress
// handler may read and seek, but the operation it reports on goes on where it was.
template <class TCall>
void KeepingPosition(TStream& Stream, TCall&& Call) {
    const int64_t at = Stream.Seek(0, soCurrent);
    try {
        Call();
    } catch (...) {
        try {
            Stream.Seek(at, soBeginning);
        } catch (...) {
            // The first failure says more than a failing seek.
        }
        throw;
    }
    Stream.Seek(at, soBeginning);
}

}  // namespace mox

#endif  // MOX_STREAMS_GUARDS_H
