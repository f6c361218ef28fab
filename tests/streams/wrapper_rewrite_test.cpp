// The wrappers' rewrites (SetCompressionLevel, SetEncrypted) against what their progress
// handler may do: the reports come from the new inner container (Sender), whose own level and
// encryption setters are refused while it is being filled, so that the wrapper's level and
// encryption afterwards are those of what is stored, and everything after the rewrite (a
// write, another rewrite, plain data again) works from them. And a rewrite that fails, at
// the engine or because the handler raises, leaves position, level, encryption and content
// as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "streams/handler_test_util.h"

namespace {

using moxtest::Bytes;
using moxtest::TDataKind;
using namespace handlertest;

constexpr int32_t kBlock = 1024;

const TSubject kWrappers[] = {
    {"Memory", TKind::Memory, u"pw"},
    {"File", TKind::File, u"pw"},
};

const mox::UnicodeString kPassword = u"pw";

struct WrapperRewriteTest : SubjectTest {
    // What the wrapper says against what it stores: the level byte at offset 20 and the
    // encryption flag at 22 of the stored header (plain data have neither), and the content,
    // read through the wrapper, by a new open and by the plain model.
    void ExpectTrue(const TSubject& subject, TUnderTest& o, const Bytes& content, mox::TMOXCompressionLevel level,
                    bool encrypted) {
        Stream& w = *o.s;
        const Bytes stored = Stored(subject, o);
        EXPECT_EQ(int(w.CompressionLevel()), int(level));
        EXPECT_EQ(w.Encrypted(), encrypted);
        if (level == mox::moxNone) {
            EXPECT_EQ(stored, content) << "plain data are stored as they are";
        } else {
            ASSERT_GE(stored.size(), 128u);
            EXPECT_EQ(int(stored[20]), int(level)) << "the level byte stored";
            EXPECT_EQ(stored[22] != 0, encrypted) << "the encryption flag stored";
            EXPECT_TRUE(moxtest::ModelReads(stored, kPassword, content));
        }
        const TReadBack back = ReadBack(stored, kPassword);
        EXPECT_EQ(back.refused, "");
        EXPECT_EQ(back.content, content);
        EXPECT_EQ(moxtest::ReadAll(w), content);
    }

    moxtest::TBlockSizes sizes{kBlock};
};

// A rewrite whose handler tries to set the new inner container's level and encryption.
struct TSetterCase {
    const char* name;
    std::function<void(Stream&)> rewrite;
    mox::TMOXCompressionLevel level;  // what the rewrite stores
    bool encrypted;                   // and whether it encrypts
    std::vector<std::function<void(mox::TMOXBaseCompressedStream&)>> tries;
    std::vector<std::string> refusals;  // "<Class>.<Method>" of each try
};

TEST_F(WrapperRewriteTest, TheInnerContainersSettersAreRefusedWhileARewriteFillsIt) {
    const Bytes content = moxtest::MakeData(5000, TDataKind::Text, 31);
    const Bytes written = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    Bytes changed = content;
    std::copy(written.begin(), written.end(), changed.begin() + 10);
    const auto level = [](mox::TMOXCompressionLevel l) {
        return [l](mox::TMOXBaseCompressedStream& s) { s.SetCompressionLevel(l); };
    };
    const auto encrypted = [](bool e) { return [e](mox::TMOXBaseCompressedStream& s) { s.SetEncrypted(e); }; };
    const std::string setLevel = "TMOXBaseCompressedStream.SetCompressionLevel";
    const std::string setEncrypted = "TMOXBaseCompressedStream.SetEncrypted";
    const TSetterCase cases[] = {
        {"to bzipFastest, the handler setting moxNone and no encryption",
         [](Stream& w) { w.SetCompressionLevel(mox::bzipFastest); }, mox::bzipFastest, true,
         {level(mox::moxNone), encrypted(false)}, {setLevel, setEncrypted}},
        {"to ppmMax, the handler setting level 4", [](Stream& w) { w.SetCompressionLevel(mox::ppmMax); }, mox::ppmMax, true,
         {level(mox::TMOXCompressionLevel(4))}, {setLevel}},
        {"to no encryption, the handler setting moxNone and encryption",
         [](Stream& w) { w.SetEncrypted(false); }, mox::zlibFastest, false,
         {level(mox::moxNone), encrypted(true)},
         {setLevel, setEncrypted}},
    };
    for (const TSubject& subject : kWrappers) {
        for (const TSetterCase& c : cases) {
            SCOPED_TRACE(std::string(subject.name) + ", " + c.name);
            // Each step reports what it raises, and the case goes on to its end.
            const std::string raised = moxtest::MessageOf([&] {
                TUnderTest o = Make(subject, content, 777);
                Stream& w = *o.s;
                int reports = 0;
                std::set<std::string> problems;
                w.SetOnProgress([&](mox::TObject* sender, double) {
                    ++reports;
                    auto* inner = dynamic_cast<mox::TMOXStream*>(sender);
                    if (inner == nullptr) {
                        problems.insert("a report whose sender is not the new inner container");
                        return;
                    }
                    for (size_t k = 0; k < c.tries.size(); ++k) {
                        const std::string refusal = moxtest::MessageOf([&] { c.tries[k](*inner); });
                        if (!IsBusyRefusal(refusal, c.refusals[k]))
                            problems.insert("not refused as " + c.refusals[k] + ": \"" + refusal + "\"");
                    }
                });
                c.rewrite(w);
                w.SetOnProgress(nullptr);
                EXPECT_GT(reports, 0);
                for (const std::string& problem : problems) ADD_FAILURE() << "at some report: " << problem;
                EXPECT_EQ(w.GetPosition(), 0);
                ExpectTrue(subject, o, content, c.level, c.encrypted);

                // Everything after it works from what is stored.
                w.Seek(10, mox::soBeginning);
                EXPECT_EQ(w.Write(written.data(), int32_t(written.size())), int32_t(written.size()));
                ExpectTrue(subject, o, changed, c.level, c.encrypted);
                // A new level encrypts in memory whenever there is a password; a file keeps
                // what it had.
                w.SetCompressionLevel(mox::zlibNormal);
                ExpectTrue(subject, o, changed, mox::zlibNormal, subject.kind == TKind::Memory || c.encrypted);
                w.SetCompressionLevel(mox::moxNone);
                ExpectTrue(subject, o, changed, mox::moxNone, false);
            });
            EXPECT_EQ(raised, "");
        }
    }
}

// A rewrite that fails leaves the wrapper where, at what level and with what content it was:
// at the engine (a level byte the engines refuse) or because the handler raises at the first,
// a middle or the last report.
TEST_F(WrapperRewriteTest, AFailedRewriteLeavesPositionLevelAndContent) {
    const Bytes content = moxtest::MakeData(20000, TDataKind::Text, 32);
    constexpr int64_t kAt = 777;
    struct TRewrite {
        const char* name;
        std::function<void(Stream&)> run;
    };
    const TRewrite rewrites[] = {
        {"SetCompressionLevel(bzipFastest)", [](Stream& w) { w.SetCompressionLevel(mox::bzipFastest); }},
        {"SetEncrypted(false)", [](Stream& w) { w.SetEncrypted(false); }},
    };
    for (const TSubject& subject : kWrappers) {
        SCOPED_TRACE(subject.name);
        Bytes before;
        // Everything as it was, the stored bytes included, and reading goes on from kAt.
        const auto expectAsBefore = [&](TUnderTest& o) {
            Stream& w = *o.s;
            EXPECT_EQ(w.GetPosition(), kAt);
            EXPECT_EQ(w.CompressionLevel(), mox::zlibFastest);
            EXPECT_TRUE(w.Encrypted());
            EXPECT_EQ(Stored(subject, o), before);
            EXPECT_EQ(moxtest::ReadAll(w), content);
            Bytes next(10);
            EXPECT_EQ(w.Read(next.data(), 10), 10);
            EXPECT_EQ(next, moxtest::Slice(content, kAt, 10));
        };
        {
            SCOPED_TRACE("SetCompressionLevel(12)");
            TUnderTest o = Make(subject, content, kAt);
            before = Stored(subject, o);
            EXPECT_NE(moxtest::MessageOf([&] { o.s->SetCompressionLevel(mox::TMOXCompressionLevel(12)); }), "");
            expectAsBefore(o);
        }
        for (const TRewrite& rewrite : rewrites) {
            int reports = 0;
            {
                TUnderTest o = Make(subject, content, kAt);
                o.s->SetOnProgress([&](mox::TObject*, double) { ++reports; });
                rewrite.run(*o.s);
            }
            ASSERT_GE(reports, 3);
            for (const int at : {0, reports / 2, reports - 1}) {
                SCOPED_TRACE(std::string(rewrite.name) + ", the handler raising at report " + std::to_string(at) + " of " +
                             std::to_string(reports));
                TUnderTest o = Make(subject, content, kAt);
                before = Stored(subject, o);
                int seen = 0;
                o.s->SetOnProgress([&](mox::TObject*, double) {
                    if (seen++ == at) throw std::runtime_error("stopped by the handler");
                });
                EXPECT_EQ(moxtest::MessageOf([&] { rewrite.run(*o.s); }), "stopped by the handler");
                o.s->SetOnProgress(nullptr);
                expectAsBefore(o);
            }
        }
    }
}

}  // namespace
