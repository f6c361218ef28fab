// The judge of what a crash leaves when a container is created over the program's own data
// stream that holds one (MOXCompressStream into it, or a TMOXStream created over it), under
// the same password, another one or none. Shared by the in-memory replays and the crash
// harness: both hand it the stored bytes a crash left.
#ifndef MOX_TESTS_STREAMS_REPLACE_JUDGE_H
#define MOX_TESTS_STREAMS_REPLACE_JUDGE_H

#include <exception>
#include <string>
#include <vector>

#include "mox/streams.h"
#include "streams/stream_test_util.h"

namespace moxtest {

inline constexpr const char* kInterruptedRefusal =
    "TMOXStream.LoadHeaders - container was interrupted while being written.";

// How got compares with the content before and after, in words.
inline std::string Describe(const Bytes& got, const Bytes& before, const Bytes& after) {
    auto common = [&](const Bytes& b) {
        size_t i = 0;
        while (i < got.size() && i < b.size() && got[i] == b[i]) ++i;
        return i;
    };
    return std::to_string(got.size()) + " bytes (before " + std::to_string(before.size()) + ", after " +
           std::to_string(after.size()) + "), the same as before up to " + std::to_string(common(before)) +
           ", as after up to " + std::to_string(common(after));
}

// The passwords a container is replaced under: before and after.
struct TPasswordPair {
    const char* Name;
    const char16_t* Old;
    const char16_t* New;
};

inline constexpr TPasswordPair kPasswordPairs[] = {{"NoneToNone", u"", u""},
                                                   {"SameToSame", u"same", u"same"},
                                                   {"OldToAnother", u"old", u"new"},
                                                   {"NoneToOne", u"", u"new"},
                                                   {"OneToNone", u"old", u""}};

struct TReplacement {
    mox::UnicodeString OldPassword, NewPassword;
    Bytes Old, New;        // the content before and after
    Bytes Final;           // the stored bytes once the replacement has completed
    int32_t NewBlockSize;  // the part copied is a whole number of these blocks of New
};

// "" when the state is acceptable, else everything wrong with it. Acceptable: it opens with
// the old content under the old password; or, once complete, with the new content under the
// new one; or it is refused as interrupted under a password its header takes, and the
// salvage under that password returns false and gives the old content or the part copied (a
// whole number of blocks of the new content, possibly none; all of it at the end). found
// tells what each password met.
inline std::string JudgeReplacement(const Bytes& stored, const TReplacement& r, std::string& found) {
    struct TTry {
        const char* Which;
        mox::UnicodeString Password;
    };
    std::vector<TTry> tries{{"old password", r.OldPassword}};
    if (r.NewPassword != r.OldPassword) tries.push_back({"new password", r.NewPassword});
    std::string why, passwordRefusal;
    size_t refusedForPassword = 0;
    bool oldUnderOld = false, oldUnderNew = false;
    auto fail = [&why](const std::string& text) { why += (why.empty() ? "" : "; ") + text; };
    // What one password meets: old, new, password, interrupted then what the salvage gave,
    // or wrong (told in why).
    auto meet = [&](const TTry& t) -> std::string {
        const std::string under = std::string("under the ") + t.Which;
        mox::TMemoryStream data;
        SetContents(data, stored);
        std::string refusal;
        Bytes got;
        try {
            mox::TMOXStream s(&data, false, t.Password, mox::zlibFastest, 0);
            got = ReadAll(s);
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        if (Contents(data) != stored) fail(under + ", the open wrote to the data stream");
        if (refusal.empty()) {
            if (got == r.Old) {
                (t.Password == r.OldPassword ? oldUnderOld : oldUnderNew) = true;
                return "old";
            }
            if (got == r.New && stored == r.Final) return "new";
            if (got == r.New)
                fail(under + ", opens with the new content before the replacement has completed");
            else
                fail(under + ", opens with another content: " + Describe(got, r.Old, r.New));
            return "wrong";
        }
        if (refusal == "TMOXStream.LoadHeaders - invalid password." ||
            refusal == "TMOXStream.LoadHeaders - no password specified.") {
            passwordRefusal = refusal;
            ++refusedForPassword;
            return "password";
        }
        if (refusal != kInterruptedRefusal) {
            fail(under + ", refused as \"" + refusal + "\"");
            return "wrong";
        }
        mox::TMemoryStream source, out;
        SetContents(source, stored);
        bool whole = false;
        try {
            whole = mox::MOXDecompressStream(&source, &out, t.Password, true);
        } catch (const std::exception& e) {
            fail(under + ", interrupted, and the salvage raises \"" + e.what() + "\"");
            return "wrong";
        }
        if (Contents(source) != stored) fail(under + ", the salvage wrote to its source");
        if (whole) fail(under + ", interrupted, and the salvage returns true");
        const Bytes salvaged = Contents(out);
        const bool part = salvaged.size() <= r.New.size() &&
                          (salvaged.size() % size_t(r.NewBlockSize) == 0 || salvaged.size() == r.New.size()) &&
                          std::equal(salvaged.begin(), salvaged.end(), r.New.begin());
        if (salvaged == r.Old) return "interrupted, salvaged old";
        if (part) return "interrupted, salvaged the part copied";
        fail(under + ", interrupted, and the salvage gives " + Describe(salvaged, r.Old, r.New));
        return "wrong";
    };
    found.clear();
    for (const TTry& t : tries) found += (found.empty() ? "" : "; ") + std::string(t.Which) + ": " + meet(t);
    if (refusedForPassword == tries.size())
        fail("refused as \"" + passwordRefusal + "\" under " + (tries.size() > 1 ? "both passwords" : "its password"));
    if (oldUnderNew && !oldUnderOld) fail("opens with the old content under the new password only");
    return why;
}

}  // namespace moxtest

#endif  // MOX_TESTS_STREAMS_REPLACE_JUDGE_H
