// Shared helpers of the crash and full-disk tests: running a piece of work in a forked child,
// the files of a scratch directory as bytes, edits applied both to a stream and to a plain
// copy of its content, and the judge that says whether what a fresh open finds after a
// failure is acceptable (the content before or after the operation, or a named refusal whose
// salvage gives exactly the content before or after).
#ifndef MOX_TESTS_CRASH_CRASH_UTIL_H
#define MOX_TESTS_CRASH_CRASH_UTIL_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mox/rtl.h"
#include "mox/streams.h"
#include "streams/stream_test_util.h"

namespace moxtest {

namespace fs = std::filesystem;

// Level names for test names and messages, and every level that compresses.
inline std::string LevelText(int level) {
    static const char* const names[] = {"none", "zlib1", "zlib2", "ppm3", "ppm4", "zlib5", "ppm6", "bzip7", "bzip8", "bzip9"};
    return level >= 0 && level <= 9 ? names[level] : std::to_string(level);
}

inline std::vector<mox::TMOXCompressionLevel> CompressingLevels() {
    std::vector<mox::TMOXCompressionLevel> out;
    for (int l = mox::zlibFastest; l <= mox::bzipMax; ++l) out.push_back(mox::TMOXCompressionLevel(l));
    return out;
}

// ---------------------------------------------------------------------------------------
// A child process

struct TChildResult {
    bool Exited = false;  // ended by _exit; otherwise killed by Signal
    int Code = 0;
    int Signal = 0;
    std::string Text;  // what the body returned (empty when it never returned)

    std::string Describe() const {
        if (!Exited) return "killed by signal " + std::to_string(Signal);
        return "ended with code " + std::to_string(Code) + (Text.empty() ? "" : ": " + Text);
    }
};

// Runs body in a forked child and hands back the text it returns, or how the child died.
// The child never returns into the test framework: it leaves with _exit.
inline TChildResult RunInChild(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return {true, -1, 0, "pipe failed"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("unexpected exception: ") + e.what();
        } catch (...) {
            text = "unexpected exception";
        }
        for (size_t done = 0; done < text.size();) {
            ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    TChildResult r;
    if (pid < 0) {
        ::close(fds[0]);
        return {true, -1, 0, "fork failed"};
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        r.Text.append(buf, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.Exited = WIFEXITED(status);
    r.Code = r.Exited ? WEXITSTATUS(status) : 0;
    r.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return r;
}

// ---------------------------------------------------------------------------------------
// Files of a directory

using TFileSet = std::map<std::string, Bytes>;  // file name (no directory) -> bytes

inline TFileSet FilesOf(const fs::path& dir) {
    TFileSet out;
    for (const auto& e : fs::directory_iterator(dir))
        out[e.path().filename().string()] = e.is_regular_file() ? ReadFileBytes(e.path()) : Bytes();
    return out;
}

inline void RestoreFiles(const fs::path& dir, const TFileSet& files) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [name, bytes] : files) WriteFileBytes(dir / name, bytes);
}

// ---------------------------------------------------------------------------------------
// Edits: a change made through the stream interface and the same change made to a plain copy
// of the content, so that every state a run of edits passes through is known in advance.

enum class TEditKind { Write, Append, SetSize };

struct TEdit {
    TEditKind Kind;
    int64_t Pos;    // Write: position; SetSize: the new size
    int64_t Count;  // Write, Append: bytes written
    TDataKind Data = TDataKind::Text;
    uint64_t Seed = 1;

    Bytes Payload() const { return MakeData(size_t(Count), Data, Seed); }

    std::string Describe() const {
        switch (Kind) {
            case TEditKind::Write: return "write " + std::to_string(Count) + " at " + std::to_string(Pos);
            case TEditKind::Append: return "append " + std::to_string(Count);
            default: return "size " + std::to_string(Pos);
        }
    }

    void Apply(mox::TStream& s) const {
        if (Kind == TEditKind::SetSize) {
            s.SetSize(Pos);
            return;
        }
        const Bytes p = Payload();
        if (Kind == TEditKind::Append)
            s.Seek(0, mox::soEnd);
        else
            s.Seek(Pos, mox::soBeginning);
        s.WriteBuffer(p.data(), int32_t(p.size()));
    }

    void Apply(Bytes& content) const {
        if (Kind == TEditKind::SetSize) {
            content.resize(size_t(Pos), 0);
            return;
        }
        const Bytes p = Payload();
        const size_t at = Kind == TEditKind::Append ? content.size() : size_t(Pos);
        if (content.size() < at + p.size()) content.resize(at + p.size(), 0);
        std::copy(p.begin(), p.end(), content.begin() + long(at));
    }
};

// ---------------------------------------------------------------------------------------
// Content comparison

// How got differs from the content before and after the operation, in words.
inline std::string DescribeContent(const Bytes& got, const Bytes& before, const Bytes& after) {
    auto firstDiff = [](const Bytes& a, const Bytes& b) {
        size_t i = 0;
        while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
        return i;
    };
    const std::string sizes = std::to_string(got.size()) + " bytes (before " + std::to_string(before.size()) +
                              ", after " + std::to_string(after.size()) + ")";
    for (const auto* ref : {&before, &after}) {
        const char* which = ref == &before ? "before" : "after";
        if (got.size() < ref->size() && firstDiff(got, *ref) == got.size())
            return "short content: " + sizes + ", a prefix of the " + which + " content";
    }
    return "content differs: " + sizes + ", first difference at " + std::to_string(firstDiff(got, before)) +
           " from before, at " + std::to_string(firstDiff(got, after)) + " from after";
}

// The refusals that name an interruption; salvage is the way back from them.
inline bool NamesInterruption(const std::string& message) {
    static const char* const prefixes[] = {
        "TMOXStream.LoadHeaders - container was interrupted while being written.",
        "TMOXStream.LoadHeaders - container cut short: ",
        "TMOXStream.LoadHeaders - block count lower than the chain: ",
    };
    for (const char* p : prefixes)
        if (message.rfind(p, 0) == 0) return true;
    return false;
}

// Blocks of the container stored in before whose record, place or stored bytes differ in
// after (or that after no longer holds): the blocks an operation from one to the other
// changes. Every block when before is no sound container.
inline std::vector<bool> ChangedBlocks(const Bytes& before, const Bytes& after, size_t contentSize,
                                       int32_t& blockSize) {
    const TStoredContainer b = ReadStored(before), a = ReadStored(after);
    if (!b.IsContainer || !b.Fault.empty() || b.Level == 0) {
        blockSize = int32_t(std::max<size_t>(contentSize, 1));
        return std::vector<bool>(1, true);
    }
    blockSize = b.BlockSize;
    std::vector<bool> changed(b.Records.size(), true);
    const bool sameKind = a.IsContainer && a.BlockSize == b.BlockSize && a.Level == b.Level &&
                          a.EncMethod == b.EncMethod && a.CustomHeaderSize == b.CustomHeaderSize;
    for (size_t i = 0; sameKind && i < b.Records.size() && i < a.Records.size(); ++i) {
        const TStoredRecord &x = b.Records[i], &y = a.Records[i];
        const size_t n = 16 + size_t(x.PackedSize);
        changed[i] = x.Offset != y.Offset || x.PackedSize != y.PackedSize ||
                     !std::equal(before.begin() + x.Offset, before.begin() + x.Offset + long(n),
                                 after.begin() + y.Offset);
    }
    return changed;
}

inline std::string BlockList(const std::vector<bool>& set, bool value) {
    std::string out;
    for (size_t i = 0; i < set.size(); ++i)
        if (set[i] == value) out += (out.empty() ? "" : ",") + std::to_string(i);
    return out.empty() ? "none" : out;
}

// How far a salvage (got) is from a reference content: the bytes of ref it does not give back
// at their place (missing or different), how many of them lie outside [keepFrom, keepTo),
// the range the operation changes, and the longest run of such bytes, noting when got holds
// zeros there.
struct TLoss {
    size_t Wrong = 0, Outside = 0, Extra = 0;  // Extra: bytes got holds past ref's end
    size_t First = SIZE_MAX, RunAt = 0, RunLength = 0;
    bool RunZeros = false;
};

// Whether a[i, i + n) equals b[i, i + n); both hold that many bytes.
inline bool SameSpan(const Bytes& a, const Bytes& b, size_t i, size_t n) {
    return n == 0 || std::memcmp(a.data() + i, b.data() + i, n) == 0;
}

inline TLoss LossAgainst(const Bytes& got, const Bytes& ref, size_t keepFrom, size_t keepTo) {
    constexpr size_t kSpan = 4096;  // equal spans are passed over whole (the byte loop is slow unoptimised)
    TLoss l;
    l.Extra = got.size() > ref.size() ? got.size() - ref.size() : 0;
    size_t runAt = 0, run = 0;
    bool zeros = true;
    for (size_t i = 0; i <= ref.size(); ++i) {
        if (run == 0 && i % kSpan == 0) {
            const size_t n = std::min({kSpan, ref.size() - i, got.size() > i ? got.size() - i : 0});
            if (n == kSpan && SameSpan(got, ref, i, n)) {
                i += n - 1;
                continue;
            }
        }
        const bool bad = i < ref.size() && (i >= got.size() || got[i] != ref[i]);
        if (bad) {
            ++l.Wrong;
            if (i < keepFrom || i >= keepTo) ++l.Outside;
            if (l.First == SIZE_MAX) l.First = i;
            if (run == 0) {
                runAt = i;
                zeros = true;
            }
            zeros = zeros && i < got.size() && got[i] == 0;
            ++run;
            continue;
        }
        if (run > l.RunLength) {
            l.RunAt = runAt;
            l.RunLength = run;
            l.RunZeros = zeros;
        }
        run = 0;
    }
    return l;
}

// The range of content positions in which before and after differ (past the shorter one's
// end, everything): what the operation changes.
inline std::pair<size_t, size_t> ChangedRange(const Bytes& before, const Bytes& after) {
    const size_t common = std::min(before.size(), after.size());
    const auto diff = std::mismatch(before.begin(), before.begin() + long(common), after.begin());
    const size_t from = size_t(diff.first - before.begin());
    size_t to = std::max(before.size(), after.size());
    if (before.size() == after.size())
        to -= size_t(std::mismatch(before.rbegin(), before.rend() - long(from), after.rbegin()).first - before.rbegin());
    return {from, to};
}

// A salvage that is neither content, in words: its size, and what it loses of each.
inline std::string DescribeSalvage(const Bytes& got, const Bytes& before, const Bytes& after) {
    const auto [from, to] = ChangedRange(before, after);
    std::string text = "salvage gave " + std::to_string(got.size()) + " bytes (before " + std::to_string(before.size()) +
                       ", after " + std::to_string(after.size()) + "; the operation changes [" + std::to_string(from) +
                       ", " + std::to_string(to) + "))";
    for (const auto* ref : {&before, &after}) {
        const TLoss l = LossAgainst(got, *ref, from, to);
        text += std::string(ref == &before ? "; against before: " : "; against after: ") + std::to_string(l.Wrong) +
                " bytes missing or wrong";
        if (l.Wrong == 0) {
            text += ", " + std::to_string(l.Extra) + " bytes too many";
            continue;
        }
        text += " from " + std::to_string(l.First) + ", " + std::to_string(l.Outside) +
                " of them outside the changed range, longest run " + std::to_string(l.RunLength) + " at " +
                std::to_string(l.RunAt) + (l.RunZeros ? " (zeros)" : "");
    }
    return text;
}

// What the test expects of the file left behind by an interrupted operation.
struct TExpectation {
    std::string Name;           // the file's name in its directory
    mox::UnicodeString Password;
    Bytes BeforeFile, AfterFile;  // the stored bytes before and after the operation
    Bytes Before, After;          // the content before and after it
    bool RefusalAllowed = true;   // false where the name must always hold a complete file
    bool ExactBytes = false;      // compare stored bytes (a file that is no stream container)
    // A whole-content replacement over the caller's own stream, which gives up the old
    // content by the caller's choice: its salvage may give the part copied (the new content
    // as far as it got, keeping every block the operation did not change) instead of before
    // or after.
    bool PartCopied = false;
};

// The content of the container file as a fresh, writable open of it shows it; the text of
// the refusal when it is refused. The file must be byte for byte the same afterwards.
struct TFreshOpen {
    bool Opened = false;
    bool Read = false;  // the whole content was read
    Bytes Content;
    std::string Error;
    bool Touched = false;  // the open (or its close) changed the file
};

inline TFreshOpen FreshOpen(const fs::path& file, const mox::UnicodeString& password) {
    TFreshOpen r;
    const Bytes stored = ReadFileBytes(file);
    try {
        mox::TMOXFileStream s(U(file), mox::fmOpenReadWrite | mox::fmShareExclusive, password, mox::zlibFastest, 0);
        r.Opened = true;
        r.Content = ReadAll(s);
        r.Read = true;
    } catch (const std::exception& e) {
        r.Error = e.what();
    }
    r.Touched = ReadFileBytes(file) != stored;
    return r;
}

// The salvage of a refused container (MOXDecompressStream with IgnoreErrors): exactly the
// content before or exactly the content after, and a result that says something was missing.
// For a PartCopied operation, the new content as far as it got, and every block it did not
// change as it was. outcome receives what the salvage gave: "before", "after", "part" or
// "other". The file must not change.
inline std::string CheckSalvage(const fs::path& file, const TExpectation& e, std::string* outcome = nullptr) {
    std::string seen;
    std::string& gave = outcome ? *outcome : seen;
    gave = "other";
    const Bytes stored = ReadFileBytes(file);
    mox::TMemoryStream out;
    bool whole = false;
    try {
        mox::TFileStream in(U(file), mox::fmOpenRead | mox::fmShareDenyNone);
        whole = mox::MOXDecompressStream(&in, &out, e.Password, true);
    } catch (const std::exception& ex) {
        return std::string("salvage raised \"") + ex.what() + "\"";
    }
    const Bytes got = Contents(out);
    std::string why = ReadFileBytes(file) != stored ? "the salvage changed the file" : "";
    auto add = [&why](const std::string& text) { why += (why.empty() ? "" : "; ") + text; };
    if (whole) add("salvage returned true");
    if (got == e.Before || got == e.After) {
        gave = got == e.Before ? "before" : "after";
        return why;
    }
    if (!e.PartCopied) {
        add(DescribeSalvage(got, e.Before, e.After));
        return why;
    }
    int32_t bs = 1;
    const std::vector<bool> changed = ChangedBlocks(e.BeforeFile, e.AfterFile, e.Before.size(), bs);
    std::string lost;
    for (size_t i = 0; i < changed.size(); ++i) {
        if (changed[i]) continue;
        const size_t from = i * size_t(bs), to = std::min(e.Before.size(), from + size_t(bs));
        if (got.size() < to || !std::equal(e.Before.begin() + long(from), e.Before.begin() + long(to),
                                           got.begin() + long(from)))
            lost += (lost.empty() ? "" : ",") + std::to_string(i);
    }
    if (!lost.empty())
        add("salvage lost block(s) " + lost + " that the operation did not change (changed: " +
            BlockList(changed, true) + "; salvage gave " + std::to_string(got.size()) + " bytes)");
    // The part copied: the new content as far as it got.
    const bool part = got.size() < e.After.size() && std::equal(got.begin(), got.end(), e.After.begin());
    gave = part ? "part" : "other";
    if (!part) add("not the part copied: " + DescribeSalvage(got, e.Before, e.After));
    return why;
}

// Empty when the file left in dir is acceptable; otherwise what is wrong with it.
// found, when given, receives what was found: "before", "after", or "refused" followed by
// what its salvage gave ("refused with salvage before" and so on).
inline std::string JudgeFile(const fs::path& dir, const TExpectation& e, std::string* found = nullptr) {
    const fs::path file = dir / e.Name;
    std::string seen;
    std::string& what = found ? *found : seen;
    std::error_code ec;
    what = "missing";
    if (!fs::exists(fs::symlink_status(file, ec))) return "the name \"" + e.Name + "\" is missing";
    if (e.ExactBytes) {
        const Bytes got = ReadFileBytes(file);
        what = got == e.BeforeFile ? "before" : got == e.AfterFile ? "after" : "other";
        if (got == e.BeforeFile || got == e.AfterFile) return "";
        return "the file holds neither the old nor the new bytes: " + DescribeContent(got, e.BeforeFile, e.AfterFile);
    }
    const Bytes stored = ReadFileBytes(file);
    const TFreshOpen o = FreshOpen(file, e.Password);
    // The stored bytes tell old from new where both hold the same content (a level change).
    what = !o.Read                  ? "refused"
           : stored == e.AfterFile  ? "after"
           : stored == e.BeforeFile ? "before"
           : o.Content == e.Before  ? "before"
           : o.Content == e.After   ? "after"
                                    : "other";
    std::string why = o.Touched ? "the fresh open changed the file; " : "";
    if (o.Opened && !o.Read) {
        // Not silent, but no named refusal either: salvage is not pointed to.
        why += "opens, then reading fails with \"" + o.Error + "\" (damage without the interruption mark)";
    } else if (o.Opened) {
        if (o.Content != e.Before && o.Content != e.After)
            why += "opens with no error, " + DescribeContent(o.Content, e.Before, e.After);
    } else if (!e.RefusalAllowed) {
        why += "refused (\"" + o.Error + "\") where the old or the new file must stand";
    } else if (!NamesInterruption(o.Error)) {
        why += "refused with a message that names no interruption: \"" + o.Error + "\"";
    } else {
        std::string gave;
        why += CheckSalvage(file, e, &gave);
        if (o.Error.find("cut short") != std::string::npos) what += " (cut short)";
        if (o.Error.find("count lower") != std::string::npos) what += " (count low)";
        what += " with salvage " + gave;
    }
    if (why.size() >= 2 && why.compare(why.size() - 2, 2, "; ") == 0) why.resize(why.size() - 2);
    return why;
}

// Whether p is what a replacement of target may leave: its private directory beside it,
// hidden, naming the file and the library, the process's own and closed to everyone else,
// holding nothing but at most the unfinished new file under target's name.
inline bool LeftPrivateDirectory(const fs::path& p, const std::string& target) {
    const std::string name = p.filename().string();
    if (target.empty() || name[0] != '.' || name.find(target) == std::string::npos || name.find("mox") == std::string::npos)
        return false;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0)
        return false;
    std::error_code ec;
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(p, ec)) {
        if (++entries > 1 || e.path().filename() != target || !fs::is_regular_file(fs::symlink_status(e.path(), ec)))
            return false;
    }
    return !ec;
}

// Names in dir that are in none of the known sets and are not a library's private directory
// beside target (above); with an empty target none is allowed.
inline std::string StrayFiles(const fs::path& dir, const std::string& target, const std::vector<const TFileSet*>& known) {
    std::string out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        bool ok = std::any_of(known.begin(), known.end(), [&](const TFileSet* s) { return s->count(name) > 0; });
        ok = ok || LeftPrivateDirectory(e.path(), target);
        if (!ok) out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// A container file (plain data at moxNone) holding content, written through the wrapper.
inline void MakeContainerFile(const fs::path& file, mox::TMOXCompressionLevel level, const mox::UnicodeString& password,
                              const Bytes& content) {
    mox::TMOXFileStream s(U(file), mox::fmCreate, password, level, 0);
    if (!content.empty()) s.WriteBuffer(content.data(), int32_t(content.size()));
}

// ---------------------------------------------------------------------------------------
// Errors

// The system's reason carried by a stream error, or by the stream error nested inside any
// exception; 0 when none carries one.
inline int OSErrorOf(const std::exception& e) {
    if (const auto* s = dynamic_cast<const mox::EStreamError*>(&e); s && s->OSErrorCode() != 0) return s->OSErrorCode();
    if (const auto* n = dynamic_cast<const std::nested_exception*>(&e); n && n->nested_ptr()) {
        try {
            n->rethrow_nested();
        } catch (const std::exception& inner) {
            return OSErrorOf(inner);
        } catch (...) {
        }
    }
    return 0;
}

}  // namespace moxtest

#endif  // MOX_TESTS_CRASH_CRASH_UTIL_H
