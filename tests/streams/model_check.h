// Holds a data stream written by the library up against the plain model's reading of it.
#ifndef MOX_TESTS_STREAMS_MODEL_CHECK_H
#define MOX_TESTS_STREAMS_MODEL_CHECK_H

#include <gtest/gtest.h>

#include <string>

#include "mox/rtl.h"
#include "streams/plain_model.h"

namespace moxtest {

// Success when the plain model reads `stored` whole, with `password`, to `content` and the
// outcome `expected` (Content for a container, Raw for plain data). A container must hold all
// the records its header counts, and no more, and carry no mark of a store under way.
// The password must be ASCII, whose 8-bit form keying the cipher is the same code units.
inline ::testing::AssertionResult ModelReads(const plainmodel::Bytes& stored, const mox::UnicodeString& password,
                                             const plainmodel::Bytes& content,
                                             plainmodel::Outcome expected = plainmodel::Outcome::Content) {
    std::string eightBit;
    for (char16_t c : password) {
        if (c >= 0x80) return ::testing::AssertionFailure() << "give the model an ASCII password";
        eightBit += char(c);
    }
    const plainmodel::ReadResult r = plainmodel::ReadContainer(stored, eightBit);
    if (r.outcome != expected)
        return ::testing::AssertionFailure() << "the model reads " << plainmodel::OutcomeName(r.outcome) << " ("
                                             << r.why << "), not " << plainmodel::OutcomeName(expected) << "\n"
                                             << plainmodel::DumpChain(stored);
    if (r.content != content) {
        size_t at = 0;
        while (at < r.content.size() && at < content.size() && r.content[at] == content[at]) ++at;
        return ::testing::AssertionFailure() << "the model reads " << r.content.size() << " bytes where "
                                             << content.size() << " are expected, first difference at " << at;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace moxtest

#endif  // MOX_TESTS_STREAMS_MODEL_CHECK_H
