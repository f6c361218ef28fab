// The judge of what a crash leaves when a container is created over the program's own data
// stream that holds one or plain data (MOXCompressStream into it, or a TMOXStream created
// over it), under the same password, another one or none. Shared by the in-memory replays and
// the crash harness: both hand it the stored bytes a crash left.
#ifndef MOX_TESTS_STREAMS_REPLACE_JUDGE_H
#define MOX_TESTS_STREAMS_REPLACE_JUDGE_H

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "containers/records.h"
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

// A password that neither the old nor the new container has.
inline constexpr const char16_t* kWrongPassword = u"not the password";

struct TReplacement {
    mox::UnicodeString OldPassword, NewPassword;
    Bytes Old, New;        // the content before and after
    Bytes Final;           // the stored bytes once the replacement has completed
    int32_t NewBlockSize;  // the part copied is a whole number of these blocks of New
    Bytes Start;           // the stored bytes before: a container holding Old, or plain data (Old itself)
};

// 128 bytes or more that begin with the signature and a level byte other than 0.
inline bool BeginsLikeAContainer(const Bytes& stored) {
    return mox::HasStreamSignature(stored.data(), int64_t(stored.size())) && stored[20] != 0;
}

// Whether a and b hold the same header but for the block count and the mark, which every
// store of a container rewrites.
inline bool SameHeaderButCountAndMark(const Bytes& a, const Bytes& b) {
    constexpr size_t header = size_t(mox::MOXStreamHeaderSize);
    if (a.size() < header || b.size() < header) return false;
    for (size_t i = 0; i < header; ++i)
        if ((i < 12 || i > 15) && i != 27 && a[i] != b[i]) return false;
    return true;
}

// "" when the state is acceptable, else everything wrong with it. It is judged under no
// password, a wrong one, the old one and the new one; under each it must:
//   - over plain data, open as plain data that read back exactly as stored, every byte
//     behind the header as before (plain data overwritten in place keep what reached them);
//   - or open with the old content (as the old container, under a password that opens it);
//   - or, once complete, open with the new content;
//   - or be refused as interrupted, its salvage under that password returning false with the
//     old content or the part copied (a whole number of blocks of the new content, possibly
//     none; all of it at the end);
//   - or be refused for a missing or wrong password, but only by the old container's header
//     or the whole new one (apart from their block count and mark), each of which takes its
//     own password: a torn header never asks for a password.
// found tells what each password met.
inline std::string JudgeReplacement(const Bytes& stored, const TReplacement& r, std::string& found) {
    struct TTry {
        std::string Which;
        mox::UnicodeString Password;
    };
    const bool overPlain = !BeginsLikeAContainer(r.Start);
    std::vector<TTry> tries{{"no password", u""}, {"a wrong password", kWrongPassword}};
    if (!r.OldPassword.empty())
        tries.push_back({r.NewPassword == r.OldPassword ? "the old and new password" : "the old password", r.OldPassword});
    if (!r.NewPassword.empty() && r.NewPassword != r.OldPassword) tries.push_back({"the new password", r.NewPassword});
    std::string why;
    std::vector<std::string> passwordRefusals;
    bool oldOpened = false, oldUnderOld = false;
    auto fail = [&why](const std::string& text) { why += (why.empty() ? "" : "; ") + text; };
    // What one password meets: plain data, old, new, password, interrupted then what the
    // salvage gave, or wrong (told in why).
    auto meet = [&](const TTry& t) -> std::string {
        const std::string under = "under " + t.Which;
        mox::TMemoryStream data;
        SetContents(data, stored);
        std::string refusal;
        Bytes got;
        bool raw = false;
        try {
            mox::TMOXStream s(&data, false, t.Password, mox::zlibFastest, 0);
            raw = s.CompressionLevel() == mox::moxNone;
            got = ReadAll(s);
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        if (Contents(data) != stored) fail(under + ", the open wrote to the data stream");
        if (refusal.empty()) {
            if (raw) {
                constexpr size_t header = size_t(mox::MOXStreamHeaderSize);
                if (!overPlain)
                    fail(under + ", opens as plain data of " + std::to_string(got.size()) + " bytes over a container");
                else if (got != stored)
                    fail(under + ", opens as plain data other than the bytes stored");
                else if (r.Start.size() > header
                             ? stored.size() != r.Start.size() ||
                                   !std::equal(stored.begin() + long(header), stored.end(), r.Start.begin() + long(header))
                             : stored.size() > header)
                    fail(under + ", opens as plain data whose bytes behind the header changed");
                else
                    return stored == r.Start ? "plain data as before" : "plain data overwritten in place";
                return "wrong";
            }
            if (got == r.Old && !overPlain) {
                oldOpened = true;
                oldUnderOld = oldUnderOld || t.Password == r.OldPassword;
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
            passwordRefusals.push_back("\"" + refusal + "\" " + under);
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
        if (salvaged == r.Old && !overPlain) return "interrupted, salvaged old";
        if (part) return salvaged.empty() ? "interrupted, salvaged nothing" : "interrupted, salvaged the part copied";
        fail(under + ", interrupted, and the salvage gives " + Describe(salvaged, r.Old, r.New));
        return "wrong";
    };
    std::vector<std::string> met;
    for (const TTry& t : tries) met.push_back(meet(t));
    found.clear();
    if (std::all_of(met.begin(), met.end(), [&](const std::string& m) { return m == met[0]; }))
        found = "every password: " + met[0];
    else
        for (size_t i = 0; i < tries.size(); ++i) found += (i ? "; " : "") + tries[i].Which + ": " + met[i];
    if (!passwordRefusals.empty()) {
        const bool oldHeader = !overPlain && SameHeaderButCountAndMark(stored, r.Start);
        if (!oldHeader && !SameHeaderButCountAndMark(stored, r.Final))
            for (const std::string& refusal : passwordRefusals)
                fail("refused as " + refusal + " by a torn header (neither the old container's nor the whole new one)");
        if (passwordRefusals.size() == tries.size()) fail("refused for its password under every password");
    }
    if (oldOpened && !oldUnderOld) fail("opens with the old content, but not under the old password");
    return why;
}

}  // namespace moxtest

#endif  // MOX_TESTS_STREAMS_REPLACE_JUDGE_H
