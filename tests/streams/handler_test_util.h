// Shared by the tests of calls made into a stream while one of its operations runs, from its
// own progress handler or from elsewhere: the objects under test (a TMOXStream, a memory or a
// file wrapper) holding a content at a position, the class a refusal names, and the judge of
// what an object holds once the operation is over.
#ifndef MOX_TESTS_STREAMS_HANDLER_TEST_UTIL_H
#define MOX_TESTS_STREAMS_HANDLER_TEST_UTIL_H

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rtl/temp_dir_test_util.h"
#include "streams/model_check.h"
#include "streams/wrapper_test_util.h"

namespace handlertest {

using moxtest::Bytes;
using Stream = mox::TMOXBaseCompressedStream;

enum class TKind { Stream, Memory, File };

struct TSubject {
    const char* name;
    TKind kind;
    const char16_t* password;  // ASCII, as the plain model keys its cipher with it
};

inline std::string Ascii(const mox::UnicodeString& s) { return std::string(s.begin(), s.end()); }

inline Bytes Count(int64_t n) {
    const std::string text = std::to_string(n);
    return Bytes(text.begin(), text.end());
}

// The object under test, with the data stream a TMOXStream borrows.
struct TUnderTest {
    std::unique_ptr<mox::TMemoryStream> data;
    std::unique_ptr<Stream> s;
};

// Objects of each subject at zlibFastest (a file subject is dir/data.mox); the block size is
// the test's to set before the first one is made.
struct SubjectTest : rtltest::TempDirTest {
    // A container holding `content` under `password`, made once per fixture.
    const Bytes& Container(const mox::UnicodeString& password, const Bytes& content) {
        Bytes& bytes = containers[{password, content}];
        if (bytes.empty()) {
            mox::TMemoryStream data;
            {
                mox::TMOXStream s(&data, true, password, mox::zlibFastest, 0);
                moxtest::WriteAll(s, content);
            }
            bytes = moxtest::Contents(data);
        }
        return bytes;
    }

    // A new object of the subject holding `content`, positioned at `start`. A TMOXStream keeps
    // its container in `data` when one is given.
    TUnderTest Make(const TSubject& subject, const Bytes& content, int64_t start,
                    std::unique_ptr<mox::TMemoryStream> data = nullptr) {
        TUnderTest o;
        if (subject.kind == TKind::Memory) {
            o.s = std::make_unique<mox::TMOXMemoryStream>(subject.password, mox::zlibFastest, 0);
            moxtest::WriteAll(*o.s, content);
        } else {
            const Bytes& made = Container(subject.password, content);
            if (subject.kind == TKind::Stream) {
                o.data = data ? std::move(data) : std::make_unique<mox::TMemoryStream>();
                moxtest::SetContents(*o.data, made);
                o.s = std::make_unique<mox::TMOXStream>(o.data.get(), false, subject.password, mox::zlibFastest, 0);
            } else {
                moxtest::WriteFileBytes(dir / "data.mox", made);
                o.s = std::make_unique<mox::TMOXFileStream>(U("data.mox"), mox::fmOpenReadWrite, subject.password,
                                                            mox::zlibFastest, 0);
            }
        }
        o.s->Seek(start, mox::soBeginning);
        return o;
    }

    Bytes Stored(const TSubject& subject, TUnderTest& o) const {
        switch (subject.kind) {
            case TKind::Stream: return moxtest::Contents(*o.data);
            case TKind::Memory: return moxtest::ReadAll(*o.s->CompressedDataStream());
            default: return moxtest::ReadFileBytes(dir / "data.mox");
        }
    }

    std::map<std::pair<mox::UnicodeString, Bytes>, Bytes> containers;
};

// What a look at the object asks; gives the size.
inline int64_t Look(Stream& s) {
    const int64_t size = s.GetSize();
    (void)s.GetPosition();
    (void)s.PackedSize();
    (void)s.CompressionRate();
    (void)s.Encrypted();
    return size;
}

// ---------------------------------------------------------------------------------------
// Refusals

// The class whose name a refusal of `method` on the subject begins with (on its
// CompressedDataStream() when dataStream): the class that carries the method for that subject.
inline std::string RefusingClass(TKind kind, const std::string& method, bool dataStream) {
    if (dataStream) return "TMOXBaseStream";
    if (method == "SetPassword") return "TMOXBaseCompressedStream";
    const bool recode = method == "SetCompressionLevel" || method == "SetEncrypted";
    switch (kind) {
        case TKind::Stream: return recode ? "TMOXBaseCompressedStream" : "TMOXStream";
        case TKind::Memory: return recode ? "TMOXMemoryStream" : "TMOXAdvCompressedStream";
        default: return method == "Write" || method == "SetSize" ? "TMOXAdvCompressedStream" : "TMOXFileStream";
    }
}

// "<Class>.<Method> - " and then that an operation runs or the content is being replaced.
inline bool IsBusyRefusal(const std::string& message, const std::string& classAndMethod) {
    const std::string prefix = classAndMethod + " - ";
    if (message.rfind(prefix, 0) != 0) return false;
    const std::string text = message.substr(prefix.size());
    return text.find("operation") != std::string::npos || text.find("being replaced") != std::string::npos;
}

// ---------------------------------------------------------------------------------------
// Contents

// What an operation cut short may leave besides the content before or after: a load or copy
// in place leaves the content with the pieces it stored.
enum class TStore { Content, Load, Copy };

// Every content the object may hold while, or after, the operation runs: before, after, and
// for a load or copy each whole number of pieces of `brought` stored at `at` (a load empties
// the content first).
inline std::vector<Bytes> Between(TStore store, const Bytes& before, const Bytes& after, const Bytes& brought,
                                  size_t at, size_t piece) {
    std::vector<Bytes> out = {before, after};
    if (store == TStore::Content) return out;
    if (store == TStore::Load) at = 0;
    for (size_t k = 0;; k = std::min(k + piece, brought.size())) {
        Bytes b = store == TStore::Load ? Bytes() : before;
        b.resize(std::max(b.size(), at + k));
        std::copy(brought.begin(), brought.begin() + long(k), b.begin() + long(at));
        out.push_back(std::move(b));
        if (k == brought.size()) return out;
    }
}

inline bool OneOf(const std::vector<Bytes>& candidates, const std::function<bool(const Bytes&)>& matches) {
    return std::any_of(candidates.begin(), candidates.end(), matches);
}

inline bool OneOf(const std::vector<Bytes>& candidates, const Bytes& b) {
    return std::find(candidates.begin(), candidates.end(), b) != candidates.end();
}

// ---------------------------------------------------------------------------------------
// Reading back

// What a new open of the stored bytes reads, or the message it is refused with.
struct TReadBack {
    std::string refused;
    Bytes content;
};

inline TReadBack ReadBack(const Bytes& stored, const mox::UnicodeString& password) {
    mox::TMemoryStream data;
    moxtest::SetContents(data, stored);
    TReadBack r;
    try {
        mox::TMOXStream s(&data, false, password, mox::zlibFastest, 0);
        r.content = moxtest::ReadAll(s);
    } catch (const std::exception& e) {
        r.refused = e.what();
    }
    return r;
}

inline Bytes Salvage(const Bytes& stored, const mox::UnicodeString& password) {
    mox::TMemoryStream in, out;
    moxtest::SetContents(in, stored);
    try {
        mox::MOXDecompressStream(&in, &out, password, true);
    } catch (const std::exception&) {
    }
    return moxtest::Contents(out);
}

inline const char* const kInterrupted = "TMOXStream.LoadHeaders - container was interrupted while being written.";

// ---------------------------------------------------------------------------------------
// Judging a cell

// What the operation alone does. The stored bytes before and after are judged whole where
// they are made (a new open and the plain model read `before` and `content` from them): a
// cell that leaves the same bytes needs no second look at them.
struct TAlone {
    Bytes result, before, content;
    Bytes storedBefore, stored;
    int64_t position = 0;
    int calls = 0;  // reports, or calls of the stream that makes the test's calls
    mox::TMOXCompressionLevel level = mox::moxNone;
    bool encrypted = false;
    mox::UnicodeString password;
};

// A new open and the plain model read `content` from `stored`.
inline void ExpectWhole(const Bytes& stored, const mox::UnicodeString& password, const Bytes& content) {
    EXPECT_EQ(ReadBack(stored, password).content, content);
    EXPECT_TRUE(moxtest::ModelReads(stored, password, content));
}

// Collects what is wrong with one cell, reported once under its name.
struct TProblems {
    std::vector<std::string> items;
    void Expect(bool ok, const std::string& what) {
        if (!ok) items.push_back(what);
    }
};

// What the one call a cell makes into the object raised.
struct TCallMade {
    std::string refusal = "(not called)";  // "" when it raised nothing
    bool fromMox = false;                 // a mox::Exception

    // Makes the call; what it raises escapes when `escape` says so.
    void Make(const std::function<void()>& call, bool escape) {
        refusal.clear();
        try {
            call();
        } catch (const std::exception& e) {
            refusal = e.what();
            fromMox = dynamic_cast<const mox::Exception*>(&e) != nullptr;
            if (escape) throw;
        }
    }
};

// Counts a call for as long as it runs.
struct TDepth {
    int& depth;
    explicit TDepth(int& d) : depth(d) { ++depth; }
    ~TDepth() { --depth; }
};

// A file subject's replacement leaves nothing beside the file.
inline void ExpectNothingBeside(TProblems& p, const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        p.Expect(entry.path().filename().string().rfind(".data.mox", 0) != 0,
                 "left beside the file: " + entry.path().filename().string());
}

// After an exception ended the operation: the object, a new open of the stored bytes and the
// plain model read one of `ends`, or, where `interrupted` allows, all three find a container
// refused as interrupted whose salvage is one of `between`.
inline void ExpectEnded(TProblems& p, Stream& s, const Bytes& stored, const TAlone& alone, const std::vector<Bytes>& ends,
                        const std::vector<Bytes>& between, bool interrupted) {
    const mox::UnicodeString& password = alone.password;
    const bool known = (stored == alone.storedBefore && OneOf(ends, alone.before)) ||
                       (stored == alone.stored && OneOf(ends, alone.content));
    if (!known) {
        const TReadBack back = ReadBack(stored, password);
        const plainmodel::ReadResult model = plainmodel::ReadContainer(stored, Ascii(password));
        if (back.refused.empty()) {
            p.Expect(OneOf(ends, back.content), "a new open reads none of the contents the operation may leave");
            p.Expect(model.outcome == plainmodel::Outcome::Content && model.content == back.content,
                     std::string("the model reads ") + plainmodel::OutcomeName(model.outcome) + " (" + model.why + ")");
        } else {
            p.Expect(interrupted && back.refused == kInterrupted, "a new open refuses: \"" + back.refused + "\"");
            p.Expect(model.outcome == plainmodel::Outcome::Interrupted,
                     std::string("the model reads ") + plainmodel::OutcomeName(model.outcome));
            p.Expect(OneOf(between, Salvage(stored, password)), "the salvage is not the part stored");
        }
    }
    const std::string own = moxtest::MessageOf([&] {
        if (!OneOf(ends, moxtest::ReadAll(s))) throw std::runtime_error("other content");
    });
    p.Expect(own.empty() || (interrupted && own == kInterrupted), "the object reads: \"" + own + "\"");
}

// After the operation completed: the object, a new open of the stored bytes and the plain
// model read what the operation alone leaves, at its position, level and password.
inline void ExpectAsAlone(TProblems& p, Stream& s, const Bytes& stored, const TAlone& alone) {
    const std::string own = moxtest::MessageOf([&] {
        const int64_t position = s.GetPosition();
        p.Expect(position == alone.position,
                 "position " + std::to_string(position) + ", not " + std::to_string(alone.position));
        p.Expect(s.CompressionLevel() == alone.level && s.Encrypted() == alone.encrypted && s.Password() == alone.password,
                 "level, encryption or password changed");
        p.Expect(moxtest::ReadAll(s) == alone.content, "the object reads other content");
    });
    p.Expect(own.empty(), "the object raises \"" + own + "\"");
    if (stored == alone.stored) return;
    const TReadBack back = ReadBack(stored, alone.password);
    p.Expect(back.refused.empty() && back.content == alone.content,
             "a new open reads other content" + (back.refused.empty() ? "" : ": \"" + back.refused + "\""));
    const ::testing::AssertionResult modelReads = moxtest::ModelReads(stored, alone.password, alone.content);
    p.Expect(bool(modelReads), modelReads.message());
}

}  // namespace handlertest

#endif  // MOX_TESTS_STREAMS_HANDLER_TEST_UTIL_H
