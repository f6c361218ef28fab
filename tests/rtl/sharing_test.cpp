// Sharing between file streams: whatever its own sharing bits, an opener is refused by a
// stream that denies what it asks or that has what it denies, in another process as in the
// same one, and a refused opener leaves the file exactly as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mox/rtl.h"
#include "rtl/huge_file_io.h"
#include "rtl/temp_dir_test_util.h"

namespace {

namespace fs = std::filesystem;
using namespace mox;

// Bit flags for the two kinds of access. A Mode's access and denies fields are combinations of
// them.
enum : unsigned { kRead = 1, kWrite = 2 };

struct Mode {
    uint16_t bits;
    std::string name;
    unsigned access;  // what the opener may do
    unsigned denies;  // what it refuses to others
};

// Builds the cross product of four access modes and five share modes, giving 20 modes. For
// example, fmOpenWrite with fmShareDenyRead becomes "write|denyread", with access kWrite and
// denies kRead.
std::vector<Mode> AllModes() {
    const struct {
        uint16_t bits;
        const char* name;
        unsigned access;
    } accesses[] = {{fmOpenRead, "read", kRead},
                    {fmOpenWrite, "write", kWrite},
                    {fmOpenReadWrite, "readwrite", kRead | kWrite},
                    {fmCreate, "create", kRead | kWrite}};
    // Compat is modelled like exclusive here, denying both reading and writing.
    const struct {
        uint16_t bits;
        const char* name;
        unsigned denies;
    } shares[] = {{fmShareCompat, "compat", kRead | kWrite},
                  {fmShareExclusive, "exclusive", kRead | kWrite},
                  {fmShareDenyWrite, "denywrite", kWrite},
                  {fmShareDenyRead, "denyread", kRead},
                  {fmShareDenyNone, "denynone", 0}};
    std::vector<Mode> modes;
    for (const auto& a : accesses)
        for (const auto& s : shares)
            modes.push_back(
                {uint16_t(a.bits | s.bits), std::string(a.name) + "|" + s.name, a.access, s.denies});
    return modes;
}

// The test is symmetric: neither opener's access may meet the other's denials. Example: a held
// read|denywrite has access 1 and denies 2, and a next readwrite|denynone has access 3 and denies
// 0. Since 3 & 2 is nonzero, the pair is refused.
bool MayShare(const Mode& a, const Mode& b) { return !(a.access & b.denies) && !(b.access & a.denies); }

// These values double as the child's exit status, which TryOpenInChild reads back through
// WEXITSTATUS.
enum Outcome : int { kOpened = 0, kRefused = 1, kOtherFailure = 2 };

// Opens and, when the mode may write, writes into the file, as an intruder would.
Outcome TryOpen(const UnicodeString& name, const Mode& mode) {
    try {
        TFileStream f(name, mode.bits);
        // An admitted writer really writes, so an open that should have been refused would show up
        // as changed content.
        if (mode.access & kWrite) f.WriteBuffer("intruder", 8);
        return kOpened;
    } catch (const EStreamError& e) {
        // Only EWOULDBLOCK counts as a sharing refusal. Any other stream error becomes
        // kOtherFailure, which fails both expectations in CheckEveryPair.
        return e.OSErrorCode() == EWOULDBLOCK ? kRefused : kOtherFailure;
    }
}

Outcome TryOpenInChild(const UnicodeString& name, const Mode& mode) {
    pid_t pid = ::fork();
    // The child makes the attempt in its own process and exits with the Outcome as its status.
    // Using _exit skips the atexit handlers inherited from the test process.
    if (pid == 0) ::_exit(TryOpen(name, mode));
    int status = 0;
    // A failed fork, a waitpid that does not return this child, or a child that did not exit
    // normally all count as kOtherFailure.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return kOtherFailure;
    return Outcome(WEXITSTATUS(status));
}

struct SharingTest : rtltest::TempDirTest {
    const std::string original = "the holder's content, which no refused opener may touch";
    UnicodeString Name() const { return U("shared.bin"); }
    void Reset() const { Put("shared.bin", original); }
    std::string Content() const { return Get("shared.bin"); }

    // Runs all 400 ordered pairs of modes. For each pair it restores the file and opens the
    // holder, then calls attempt while the holder is still open.
    void CheckEveryPair(Outcome (*attempt)(const UnicodeString&, const Mode&)) {
        const std::vector<Mode> modes = AllModes();
        for (const Mode& held : modes) {
            for (const Mode& next : modes) {
                SCOPED_TRACE("held " + held.name + ", then " + next.name);
                Reset();
                TFileStream holder(Name(), held.bits);
                // A create holder has just truncated the file, so it writes the original back.
                // Otherwise the content check for refused openers would compare against an empty
                // file.
                if ((held.bits & 0xFF00) == fmCreate) {
                    holder.WriteBuffer(original.data(), int32_t(original.size()));
                }
                const Outcome got = attempt(Name(), next);
                if (MayShare(held, next)) {
                    EXPECT_EQ(got, kOpened);
                } else {
                    EXPECT_EQ(got, kRefused);
                    // A refused opener must leave the file untouched, including a create mode that
                    // would otherwise truncate it.
                    EXPECT_EQ(Content(), original);
                }
            }
        }
    }
};

TEST_F(SharingTest, EveryPairOfModesBetweenTwoProcesses) { CheckEveryPair(TryOpenInChild); }

TEST_F(SharingTest, EveryPairOfModesBetweenTwoStreamsOfOneProcess) { CheckEveryPair(TryOpen); }

TEST_F(SharingTest, WhatTheHolderDeniedOpensOnceItIsGone) {
    Reset();
    // The creator truncates the file and writes 8 bytes, so when it is admitted the content
    // becomes exactly "intruder".
    const Mode creator = {uint16_t(fmCreate | fmShareDenyNone), "create|denynone", kRead | kWrite, 0};
    {
        TFileStream holder(Name(), fmOpenRead | fmShareExclusive);
        EXPECT_EQ(TryOpenInChild(Name(), creator), kRefused);
        EXPECT_EQ(Content(), original);
    }
    // The exclusive holder was destroyed at the end of the block above, so the same creator is now
    // admitted.
    EXPECT_EQ(TryOpenInChild(Name(), creator), kOpened);
    EXPECT_EQ(Content(), "intruder");
}

TEST_F(SharingTest, TheHugeFileOutputIsHeldExclusively) {
    Reset();
    {
        TFileStream reader(Name(), fmOpenRead | fmShareDenyNone);
        errno = 0;
        // A reader of any sharing makes HugeFileCreate return -1 with errno set to EWOULDBLOCK,
        // and it does not truncate the file.
        EXPECT_EQ(HugeFileCreate(Name()), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_EQ(Content(), original);
    }
    const int32_t out = HugeFileCreate(Name());
    ASSERT_GE(out, 0);
    // While the handle is open, all 20 modes are refused, even denynone readers.
    for (const Mode& m : AllModes()) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(TryOpenInChild(Name(), m), kRefused);
    }
    HugeFileClose(out);
}

// Many processes open at the same moment: openers that may share are all admitted, and of
// openers that exclude each other never more than one.
TEST_F(SharingTest, RacingOpenersAreNeverBothAdmittedAgainstTheTable) {
    Reset();
    constexpr int kChildren = 8;
    // share marks cases where eight openers of the same mode all tolerate each other. For example,
    // read|denywrite readers never write, and create|denynone denies nothing.
    const struct {
        uint16_t mode;
        bool share;
    } cases[] = {{fmOpenRead | fmShareDenyNone, true},        {fmOpenRead | fmShareDenyWrite, true},
                 {fmCreate | fmShareDenyNone, true},          {fmOpenRead, false},
                 {fmOpenReadWrite | fmShareExclusive, false}, {fmOpenWrite | fmShareDenyWrite, false},
                 {fmCreate | fmShareDenyRead, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        for (int round = 0; round < 10; ++round) {
            // start releases all children at once, report carries one byte per child, and hold
            // keeps admitted children open until the parent has every report.
            int start[2], report[2], hold[2];
            ASSERT_EQ(::pipe(start), 0);
            ASSERT_EQ(::pipe(report), 0);
            ASSERT_EQ(::pipe(hold), 0);
            std::vector<pid_t> children;
            for (int i = 0; i < kChildren; ++i) {
                pid_t pid = ::fork();
                if (pid == 0) {
                    ::close(start[1]);
                    ::close(hold[1]);
                    char byte;
                    (void)!::read(start[0], &byte, 1);  // all go when the parent closes its end
                    try {
                        TFileStream f(Name(), c.mode);
                        byte = 'A';
                        (void)!::write(report[1], &byte, 1);
                        (void)!::read(hold[0], &byte, 1);  // held until every child has tried
                    } catch (const EStreamError& e) {
                        // 'R' means a sharing refusal. '?' means any other error and fails the
                        // check below.
                        byte = e.OSErrorCode() == EWOULDBLOCK ? 'R' : '?';
                        (void)!::write(report[1], &byte, 1);
                    }
                    ::_exit(0);
                }
                ASSERT_GT(pid, 0);
                children.push_back(pid);
            }
            ::close(start[0]);
            ::close(hold[0]);
            ::close(report[1]);
            ::close(start[1]);
            // The parent stops after one byte per child, or at end of file once every child has
            // exited, since the parent has already closed its own write end.
            std::string outcomes;
            char byte;
            while (outcomes.size() < children.size() && ::read(report[0], &byte, 1) == 1) outcomes += byte;
            ::close(hold[1]);
            ::close(report[0]);
            for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
            // Fewer bytes means some child ended without reporting.
            ASSERT_EQ(outcomes.size(), children.size());
            const auto admitted = std::count(outcomes.begin(), outcomes.end(), 'A');
            EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), '?'), 0);
            if (c.share) {
                EXPECT_EQ(admitted, kChildren);
            } else {
                // Admitted children keep their stream open until all have reported, so a second
                // 'A' means two excluding openers held the file at the same time.
                EXPECT_LE(admitted, 1);
            }
        }
    }
}

}  // namespace
