// The crash harness: an operation on files, run in a forked child that the file layer's call
// hook kills with SIGKILL just before its n-th system call (optionally after storing part of
// that call's write itself: a torn write, half of it, or for the target's header behind each
// byte). A dry run first counts the calls, notes which step of the operation each one belongs
// to and keeps the files after every step; then, for each kill point, the parent restores the
// files, lets a child die there and judges what is left (crash_util.h, JudgeFile): the content
// before or after the step in progress, or a refusal naming the interruption whose salvage
// gives exactly the content before or after it (for a container created over another one,
// replace_judge.h).
#ifndef MOX_TESTS_CRASH_CRASH_HARNESS_H
#define MOX_TESTS_CRASH_CRASH_HARNESS_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "containers/records.h"
#include "crash/crash_util.h"
#include "rtl/file_ops.h"
#include "streams/replace_judge.h"

namespace moxtest {

// What the steps of one run share: the directory and the streams they keep open.
struct TCrashRun {
    fs::path Dir;
    std::vector<std::unique_ptr<mox::TStream>> Open;

    template <class T>
    T& Last() {
        return dynamic_cast<T&>(*Open.back());
    }
};

// What a step does to the stored chain, checked on the dry run, so that a scenario keeps
// going the way it names when the engines pack differently.
enum class TStoreShape {
    Any,
    RepacksSmaller,  // no block moves, and a re-packed block is stored smaller than before
    Moves,           // a block the step finds in the chain is stored at another place after it
    MovesBothWays,   // blocks move towards the end, and later ones towards the start
};

struct TCrashStep {
    std::string Label;
    std::function<void(TCrashRun&)> Run;
    // The step applied to the content as the test expects it; empty where the result can
    // only be taken from the dry run (a new compressed file).
    std::function<void(Bytes&)> Model;
    TStoreShape Shape = TStoreShape::Any;
};

struct TCrashScenario {
    std::string Name;
    int32_t BlockSize = 4096;
    std::string Target;  // the file judged after each kill
    mox::UnicodeString Password;
    std::function<void(const fs::path& dir)> Setup;
    std::vector<TCrashStep> Steps;
    bool Atomic = false;      // the name must always hold the complete old or new file
    bool ExactBytes = false;  // the target is judged by its bytes (no stream container)
    bool PartCopied = false;  // a whole-content replacement over the caller's own stream
    // Run on the target after a kill that left it readable: must not raise (a later
    // operation of the same kind is not blocked by what the kill left).
    std::function<void(const fs::path& file)> Later;
    // Every write into the target's header (one that starts in its first 128 bytes and is at
    // most 128 bytes long) is also torn behind each of its bytes that changes the file.
    bool TearHeaders = false;
    // The first step creates a container over the target, which holds one under OldPassword
    // or plain data (Password is the new one): judged by JudgeReplacement under no password,
    // a wrong one and both of these.
    bool Replacement = false;
    mox::UnicodeString OldPassword;
};

inline void PrintTo(const TCrashScenario& s, std::ostream* os) { *os << s.Name; }

enum class TKillPlan { Sample, Every };

namespace crashdetail {

struct TCallNote {
    mox::TFileOp Op;
    int Handle;
    int64_t Count;
    int64_t At = -1;  // where a write goes in its file
    // A write into the target's header, in a scenario that tears those, and the numbers of
    // its bytes behind which a tear leaves other bytes than one byte less does.
    bool Header = false;
    std::vector<int64_t> Tears;
};

struct THookState {
    bool Counting = false;
    int64_t Calls = 0;
    int64_t KillAt = 0;
    int64_t Written = 0;  // bytes of the killed call's write stored first
    std::vector<TCallNote>* Log = nullptr;
    std::string HeaderOf;  // the dry run notes the header writes of this file
};

inline THookState gHook;

inline bool TearsWell(const TCallNote& c) { return c.Op == mox::TFileOp::Write && c.Handle >= 0 && c.Count >= 2; }

// Notes whether the call is a write of at least two bytes at `at` into the header of the
// file named by gHook.HeaderOf, and then its tears.
inline void NoteHeaderTears(const mox::TFileCall& c, TCallNote& note) {
    constexpr int64_t header = mox::MOXStreamHeaderSize;
    struct stat mine {}, target {};
    if (gHook.HeaderOf.empty() || !TearsWell(note) || note.At < 0 || note.At >= header || c.count > header ||
        ::fstat(c.handle, &mine) != 0 || ::stat(gHook.HeaderOf.c_str(), &target) != 0 || mine.st_dev != target.st_dev ||
        mine.st_ino != target.st_ino)
        return;
    note.Header = true;
    uint8_t old[header];
    const ssize_t have = std::max<ssize_t>(::pread(c.handle, old, size_t(c.count), note.At), 0);
    const auto* data = static_cast<const uint8_t*>(c.data);
    for (int64_t p = 1; p < c.count; ++p)
        if (p - 1 >= have || old[p - 1] != data[p - 1]) note.Tears.push_back(p);
}

inline void Hook(const mox::TFileCall& c) {
    if (!gHook.Counting) return;
    const int64_t n = ++gHook.Calls;
    if (gHook.Log) {
        gHook.Log->push_back({c.op, c.handle, c.count,
                              c.op == mox::TFileOp::Write && c.handle >= 0 ? int64_t(::lseek(c.handle, 0, SEEK_CUR)) : -1});
        NoteHeaderTears(c, gHook.Log->back());
    }
    if (n != gHook.KillAt) return;
    if (gHook.Written > 0 && TearsWell({c.op, c.handle, c.count})) {
        const off_t at = ::lseek(c.handle, 0, SEEK_CUR);
        if (at >= 0) (void)!::pwrite(c.handle, c.data, size_t(std::min(gHook.Written, c.count)), at);
    }
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
}

inline const char* OpName(mox::TFileOp op) {
    static const char* const names[] = {"open",  "create", "write",          "sync",         "directory sync",
                                        "rename", "delete", "directory check", "mkdir",        "rmdir",
                                        "read",   "seek",   "size change",     "close",        "lock",
                                        "chmod",  "chown"};
    const size_t i = size_t(op);
    return i < sizeof names / sizeof *names ? names[i] : "call";
}

// The steps of a scenario plus the closing of whatever they left open, the last opened
// first (a stream over a file stream goes before the file stream).
inline void RunStep(const TCrashScenario& s, size_t k, TCrashRun& run) {
    gHook.Counting = true;
    if (k < s.Steps.size())
        s.Steps[k].Run(run);
    else
        while (!run.Open.empty()) run.Open.pop_back();
    gHook.Counting = false;
}

// Empty when the stored chains before and after a step have the shape the step names.
inline std::string ShapeFault(TStoreShape shape, const Bytes& beforeFile, const Bytes& afterFile) {
    if (shape == TStoreShape::Any) return "";
    const TStoredContainer b = ReadStored(beforeFile), a = ReadStored(afterFile);
    if (!b.Fault.empty() || !a.Fault.empty()) return "a chain that does not read: " + b.Fault + a.Fault;
    bool moved = false, smaller = false, forward = false, backAfter = false;
    for (size_t i = 0; i < b.Records.size() && i < a.Records.size(); ++i) {
        moved = moved || a.Records[i].Offset != b.Records[i].Offset;
        smaller = smaller || a.Records[i].PackedSize < b.Records[i].PackedSize;
        backAfter = backAfter || (forward && a.Records[i].Offset < b.Records[i].Offset);
        forward = forward || a.Records[i].Offset > b.Records[i].Offset;
    }
    if (shape == TStoreShape::Moves && !moved) return "no block moves";
    if (shape == TStoreShape::MovesBothWays && !backAfter) return "no block moves towards the start behind one that moves towards the end";
    if (shape == TStoreShape::RepacksSmaller && moved) return "a block moves";
    if (shape == TStoreShape::RepacksSmaller && !smaller) return "no block is re-packed smaller";
    return "";
}

// The kill points, each a call and the bytes of its write stored before the kill: every call,
// or the first, the last, a dozen between, and of each step (ends: the last call of each) its
// first and last call, two between, every size change, the last write past the end of the
// file as it stood before the step (oldSizes: the target's size before each step) and the
// first, middle and last of its writes inside it, where stored bytes are overwritten; each
// point also torn in half at the nearest write from there on, unless that is a header write
// whose every tear is noted (they are all taken).
inline std::vector<std::pair<int64_t, int64_t>> KillPoints(const std::vector<TCallNote>& calls,
                                                           const std::vector<int64_t>& ends,
                                                           const std::vector<int64_t>& oldSizes, TKillPlan plan) {
    const int64_t n = int64_t(calls.size());
    std::set<std::pair<int64_t, int64_t>> out;
    std::vector<int64_t> points;
    if (plan == TKillPlan::Every) {
        for (int64_t i = 1; i <= n; ++i) points.push_back(i);
    } else {
        for (int i = 0; i <= 13 && n > 0; ++i) points.push_back(1 + (n - 1) * i / 13);
        int64_t begin = 0;
        for (size_t k = 0; k < ends.size(); ++k) {
            const int64_t e = ends[k];
            for (int64_t p : {begin + 1, begin + (e - begin) / 3, begin + 2 * (e - begin) / 3, e, e + 1})
                if (p > begin && p <= n) points.push_back(p);
            std::vector<int64_t> over;
            int64_t lastPast = 0;
            for (int64_t i = begin + 1; i <= e && i <= n; ++i) {
                const TCallNote& c = calls[size_t(i - 1)];
                if (c.Op == mox::TFileOp::Write && c.At >= 0 && c.At < oldSizes[k]) over.push_back(i);
                if (c.Op == mox::TFileOp::Write && c.At >= oldSizes[k]) lastPast = i;
                if (c.Op == mox::TFileOp::SetSize) points.push_back(i);
            }
            if (!over.empty())
                for (int64_t p : {over.front(), over[over.size() / 2], over.back()}) points.push_back(p);
            if (lastPast > 0) points.push_back(lastPast);
            begin = e;
        }
    }
    for (int64_t p : points) {
        out.insert({p, 0});
        for (int64_t w = p; w <= n; ++w)
            if (TearsWell(calls[size_t(w - 1)])) {
                if (!calls[size_t(w - 1)].Header) out.insert({w, calls[size_t(w - 1)].Count / 2});
                break;
            }
    }
    for (int64_t i = 1; i <= n; ++i)
        for (int64_t written : calls[size_t(i - 1)].Tears) out.insert({i, written});
    return {out.begin(), out.end()};
}

// The failures grouped by kind (their text with # for each figure), then the first few in full.
inline std::string FailureDigest(const std::vector<std::string>& failures, size_t shown = 40) {
    std::map<std::string, size_t> kinds;
    for (const std::string& f : failures) {
        std::string kind;
        for (char c : f.substr(f.find(": ") + 2))
            if (!std::isdigit(static_cast<unsigned char>(c)))
                kind += c;
            else if (kind.empty() || kind.back() != '#')
                kind += '#';
        ++kinds[kind];
    }
    std::string text;
    for (const auto& [kind, count] : kinds) text += "  " + std::to_string(count) + " x " + kind + "\n";
    for (size_t i = 0; i < failures.size() && i < shown; ++i) text += "    " + failures[i] + "\n";
    if (failures.size() > shown) text += "    ... and " + std::to_string(failures.size() - shown) + " more\n";
    return text;
}

// The content of a stored container, read in memory.
inline Bytes Decode(const Bytes& stored, const mox::UnicodeString& password) {
    mox::TMemoryStream m;
    SetContents(m, stored);
    mox::TMOXStream s(&m, false, password, mox::zlibFastest, 0);
    return ReadAll(s);
}

}  // namespace crashdetail

// Runs the scenario in dir (which it empties) under the kill plan and reports every kill
// point whose leftovers fail the judge, one line each.
inline void RunCrashScenario(const TCrashScenario& s, const fs::path& dir, TKillPlan plan) {
    using namespace crashdetail;
    TBlockSizes sizes(s.BlockSize);
    fs::remove_all(dir);
    fs::create_directories(dir);
    s.Setup(dir);
    const TFileSet initial = FilesOf(dir);
    const size_t steps = s.Steps.size() + 1;  // and the closing

    // Dry run: the calls, where each step ends, the files after each step.
    std::vector<TCallNote> calls;
    std::vector<int64_t> ends;
    std::vector<Bytes> files{ReadFileBytes(dir / s.Target)}, contents;
    std::vector<TFileSet> sets{initial};
    mox::SetFileCallHook(Hook);
    gHook = THookState{false, 0, 0, 0, &calls, s.TearHeaders ? (dir / s.Target).string() : std::string()};
    {
        TCrashRun run{dir, {}};
        for (size_t k = 0; k < steps; ++k) {
            try {
                RunStep(s, k, run);
            } catch (const std::exception& e) {
                gHook.Counting = false;
                mox::SetFileCallHook(nullptr);
                FAIL() << s.Name << ": step \"" << (k < s.Steps.size() ? s.Steps[k].Label : "close")
                       << "\" fails without any kill: " << e.what();
            }
            ends.push_back(gHook.Calls);
            files.push_back(ReadFileBytes(dir / s.Target));
            sets.push_back(FilesOf(dir));
            if (k < s.Steps.size())
                if (const std::string fault = ShapeFault(s.Steps[k].Shape, files[k], files[k + 1]); !fault.empty()) {
                    gHook.Counting = false;
                    mox::SetFileCallHook(nullptr);
                    FAIL() << s.Name << ": step \"" << s.Steps[k].Label
                           << "\" does not store the way the scenario means it to: " << fault;
                }
        }
    }
    gHook = THookState{};
    mox::SetFileCallHook(nullptr);
    EXPECT_EQ(StrayFiles(dir, "", {&initial}), "") << s.Name << ": left behind by a run without any kill";

    // The content after each step: as the test expects it, and as the library reads it. A
    // replacement's target holds the old password until its first step.
    auto passwordOf = [&s](size_t k) { return s.Replacement && k == 0 ? s.OldPassword : s.Password; };
    for (size_t k = 0; k <= steps; ++k) {
        Bytes read;
        if (s.ExactBytes) {
            read = files[k];
        } else {
            try {
                read = Decode(files[k], passwordOf(k));
            } catch (const std::exception& e) {
                FAIL() << s.Name << ": the file after " << k << " step(s) without any kill does not open: " << e.what();
            }
        }
        if (k > 0) {
            // The closing changes nothing; a step without a model is taken as it comes.
            const TCrashStep* step = k <= s.Steps.size() ? &s.Steps[k - 1] : nullptr;
            Bytes expected = contents.back();
            if (step && step->Model) step->Model(expected);
            if (step && !step->Model) expected = read;
            ASSERT_EQ(read, expected) << s.Name << ": step \"" << (step ? step->Label : "close")
                                      << "\" without any kill gives " << DescribeContent(read, contents.back(), expected);
        }
        contents.push_back(read);
    }

    std::vector<int64_t> oldSizes;
    for (size_t k = 0; k < steps; ++k) oldSizes.push_back(int64_t(files[k].size()));
    const std::vector<std::pair<int64_t, int64_t>> points = KillPoints(calls, ends, oldSizes, plan);
    std::vector<std::string> failures;
    std::map<std::string, int> outcomes;
    for (const auto& [n, written] : points) {
        RestoreFiles(dir, initial);
        const TChildResult r = RunInChild([&, n = n, written = written]() -> std::string {
            mox::SetFileCallHook(Hook);
            gHook = THookState{false, 0, n, written, nullptr, {}};
            TCrashRun run{dir, {}};
            try {
                for (size_t k = 0; k < steps; ++k) RunStep(s, k, run);
            } catch (const std::exception& e) {
                return std::string("raised: ") + e.what();
            }
            return "completed after " + std::to_string(gHook.Calls) + " calls";
        });
        const size_t k = size_t(std::lower_bound(ends.begin(), ends.end(), n) - ends.begin());
        const TCallNote& c = calls[size_t(n - 1)];
        std::string at = "kill before call " + std::to_string(n) + " of " + std::to_string(calls.size()) +
                         (written > 0 ? " (" + std::to_string(written) + " of its bytes written)" : "") + " in step \"" +
                         (k < s.Steps.size() ? s.Steps[k].Label : std::string("close")) + "\", a " + OpName(c.Op) +
                         (c.Op == mox::TFileOp::Write ? " of " + std::to_string(c.Count) + " bytes" : "") + ": ";
        if (r.Exited || r.Signal != SIGKILL) {
            failures.push_back(at + "the child was not killed there: " + r.Describe());
            continue;
        }
        TExpectation e{s.Target,     s.Password, files[k],    files[k + 1], contents[k],
                       contents[k + 1], !s.Atomic, s.ExactBytes, s.PartCopied};
        std::string found;
        std::string why;
        if (s.Replacement && fs::exists(dir / s.Target)) {
            const Bytes& done = files[k + 1];
            const int32_t blockSize = done.size() >= 8 ? int32_t(mox::LoadLE32(done.data() + 4)) : 1;
            why = JudgeReplacement(ReadFileBytes(dir / s.Target),
                                   {passwordOf(k), s.Password, contents[k], contents[k + 1], done, blockSize, files[k]},
                                   found);
        } else {
            why = JudgeFile(dir, e, &found);
        }
        ++outcomes[found];
        if (const std::string stray = StrayFiles(dir, s.Target, {&sets[k], &sets[k + 1]}); !stray.empty())
            why += (why.empty() ? "" : "; ") + std::string("left behind: ") + stray;
        if (why.empty() && s.Later && fs::exists(dir / s.Target)) {
            try {
                s.Later(dir / s.Target);
            } catch (const std::exception& ex) {
                why = std::string("a later operation on the file fails: ") + ex.what();
            }
        }
        if (!why.empty()) failures.push_back(at + why);
    }

    // What the kills left, so that a green run shows which paths it went through.
    std::string tally;
    for (const auto& [what, count] : outcomes) tally += (tally.empty() ? " " : ", ") + what + " " + std::to_string(count);
    size_t headerTears = 0;
    for (const TCallNote& c : calls) headerTears += c.Tears.size();
    std::cout << s.Name << ": " << points.size() << " kills"
              << (s.TearHeaders ? " (" + std::to_string(headerTears) + " inside header writes)" : "") << ", "
              << failures.size() << " failing; found:" << tally << "\n";
    EXPECT_TRUE(failures.empty()) << s.Name << ": " << failures.size() << " of " << points.size()
                                  << " kill points fail\n"
                                  << FailureDigest(failures);
}

}  // namespace moxtest

#endif  // MOX_TESTS_CRASH_CRASH_HARNESS_H
