// Helpers of the tests that hold the stream container up against the plain model: data
// streams as byte vectors, passwords in both forms, and the library's whole-content reads
// and writes through TMOXStream.
#ifndef MOX_TESTS_STREAMS_MODEL_TEST_UTIL_H
#define MOX_TESTS_STREAMS_MODEL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "containers/container_test_util.h"
#include "mox/rtl.h"
#include "mox/streams.h"
#include "streams/plain_model.h"

namespace moxtest {

using Bytes = std::vector<uint8_t>;

// A password as the stream classes take it and as it keys the cipher (the ANSI code page).
struct TwoFormPassword {
    mox::UnicodeString wide;
    std::string ansi;
};
inline const TwoFormPassword kNoPassword{u"", ""};
inline const TwoFormPassword kPassword{u"str\u00E9am", "str\xE9" "am"};

// The whole of a stream, leaving its position where it was.
inline Bytes StreamBytes(mox::TStream& s) {
    const int64_t pos = s.GetPosition();
    Bytes b(static_cast<size_t>(s.GetSize()));
    s.SetPosition(0);
    if (!b.empty()) s.ReadBuffer(b.data(), static_cast<int32_t>(b.size()));
    s.SetPosition(pos);
    return b;
}

inline void SetStreamBytes(mox::TMemoryStream& s, const Bytes& b) {
    s.SetSize(0);
    s.SetPosition(0);
    if (!b.empty()) s.WriteBuffer(b.data(), static_cast<int32_t>(b.size()));
    s.SetPosition(0);
}

// The content of an open stream from its start, by one Read call per piece.
inline Bytes ReadAll(mox::TMOXStream& s, size_t piece = 1u << 30) {
    Bytes out(static_cast<size_t>(s.GetSize()));
    s.Seek(0, mox::soBeginning);
    for (size_t at = 0; at < out.size();) {
        const int32_t n = static_cast<int32_t>(std::min(piece, out.size() - at));
        const int32_t got = s.Read(out.data() + at, n);
        EXPECT_EQ(got, n) << "at " << at;
        if (got <= 0) break;
        at += static_cast<size_t>(got);
    }
    return out;
}

inline void WriteAt(mox::TMOXStream& s, size_t at, const Bytes& b) {
    s.Seek(static_cast<int64_t>(at), mox::soBeginning);
    EXPECT_EQ(s.Write(b.data(), static_cast<int32_t>(b.size())), static_cast<int32_t>(b.size()));
}

// The library's refusals of an open, by the model's verdict.
inline std::string RefusalFor(const plainmodel::ReadResult& r) {
    const std::string counted = std::to_string(r.chain.header.numBlocks);
    const std::string found = std::to_string(r.chain.records.size());
    switch (r.outcome) {
        case plainmodel::Outcome::NoPassword: return "TMOXStream.LoadHeaders - no password specified.";
        case plainmodel::Outcome::InvalidPassword: return "TMOXStream.LoadHeaders - invalid password.";
        case plainmodel::Outcome::DamagedHeader: return "TMOXStream.LoadHeaders - invalid container header.";
        case plainmodel::Outcome::DamagedChain: return "TMOXStream.LoadHeaders - damaged block chain.";
        case plainmodel::Outcome::Interrupted:
            return "TMOXStream.LoadHeaders - container was interrupted while being written.";
        case plainmodel::Outcome::CutShort:
            return "TMOXStream.LoadHeaders - container cut short: " + found + " of " + counted + " blocks present.";
        case plainmodel::Outcome::LoweredCount:
            return "TMOXStream.LoadHeaders - block count lower than the chain: " + counted + " of " +
                   std::to_string(r.chain.records.size() + r.chain.behind) + " blocks counted.";
        default: return "";
    }
}

}  // namespace moxtest

#endif  // MOX_TESTS_STREAMS_MODEL_TEST_UTIL_H
