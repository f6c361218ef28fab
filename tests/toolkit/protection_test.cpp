// The protection base: reference counts, chains, stale links and the coding drivers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "mox/toolkit.h"
#include "rtl/bounded_child_test_util.h"

namespace mox {
namespace {

// Flips the lowest bit of every byte and logs its hook calls.
class TFlip : public TProtection {
public:
    static const TProtectionClass Descriptor;
    // A chain passed here is given to the TProtection constructor, which takes a reference on it,
    // as the lifetime tests show. A null log turns logging off.
    static TFlip* Create(TProtection* chain = nullptr, std::string* log = nullptr) { return new TFlip(chain, log); }

    // Size of each CodeBuf call, in order, so tests can see how a driver split the data into
    // chunks.
    std::vector<int32_t> chunks;
    // When set, CodeBuf throws before touching the buffer or recording a chunk, to show that a
    // pass is still closed after a failure.
    bool failInBuf = false;

protected:
    TFlip(TProtection* chain, std::string* log) : TProtection(&Descriptor, chain), FLog(log) {}
    // Logs "I" and the action's number: the tests see 0 for paEncode, 1 for paDecode and 2 for
    // paScramble.
    void CodeInit(TPAction a) override {
        Note("I" + std::to_string(a));
        TProtection::CodeInit(a);
    }
    void CodeDone(TPAction a) override {
        Note("D" + std::to_string(a));
        TProtection::CodeDone(a);
    }
    void CodeBuf(void* buffer, int32_t size, TPAction a) override {
        Note("B");
        if (failInBuf) throw Exception("coding failed");
        chunks.push_back(size);
        auto* p = static_cast<uint8_t*>(buffer);
        for (int32_t i = 0; i < size; ++i) p[i] ^= 1;
        // Flips first and then passes the buffer to the base, which sends it through the chain. A
        // chained TFlip therefore flips the data back to its original.
        TProtection::CodeBuf(buffer, size, a);
    }

private:
    void Note(const std::string& s) {
        if (FLog) *FLog += s;
    }
    std::string* FLog;
};
constinit const TProtectionClass TFlip::Descriptor{"TFlip", &TProtection::Descriptor};

// IsObject answers false for a destroyed object, so tests use it to tell whether an object is
// gone.
bool Alive(const void* p) { return IsObject(p, TProtection::Class()); }

using Report = std::tuple<TObject*, int64_t, int64_t>;

// Captures the process-wide progress reports for the duration of a test.
class ProgressCapture {
public:
    ProgressCapture() {
        // Installs a recorder on the global Progress. The destructor empties it again so that
        // later code never reports into a destroyed capture.
        Progress = TProgressEvent([this](TObject* s, int64_t c, int64_t m) { reports.emplace_back(s, c, m); });
    }
    ~ProgressCapture() { Progress = TProgressEvent(); }
    std::vector<Report> reports;
};

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // Byte i is (i * 7 + 3) mod 256: 0 gives 3, 1 gives 10 and 37 gives 6. The data therefore
    // varies, and a misplaced chunk shows up.
    for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + 3);
    return s;
}

std::string Flipped(std::string s) {
    for (char& c : s) c = char(c ^ 1);
    return s;
}

// Copies the whole stream whatever its current position.
std::string StreamBytes(TMemoryStream& m) {
    return std::string(static_cast<const char*>(m.Memory()), size_t(m.GetSize()));
}

// ---------------------------------------------------------------------------------------
// Lifetime

TEST(ProtectionLifetime, CountsAndDestroyRefusal) {
    TProtection* p = TProtection::Create();
    // A new object starts at count 0. Free refuses with EInvalidPointer while the count is not 0
    // and leaves the object unchanged.
    EXPECT_EQ(p->RefCount(), 0);
    EXPECT_EQ(TProtection::AddRef(p), 1);
    EXPECT_THROW(TProtection::Free(p), EInvalidPointer);
    ASSERT_TRUE(Alive(p));  // refused: nothing changed, still usable
    EXPECT_EQ(p->RefCount(), 1);
    char buf[2] = {1, 2};
    EXPECT_EQ(p->CodeBuffer(buf, 2, paEncode), 2);
    // Release returns the new count, and reaching 0 destroys the object.
    EXPECT_EQ(TProtection::Release(p), 0);
    EXPECT_FALSE(Alive(p));
    // Null and dead pointers are answered, not touched.
    EXPECT_EQ(TProtection::AddRef(nullptr), 0);
    EXPECT_EQ(TProtection::Release(nullptr), 0);
    // Once the pointer is dead, AddRef and Release answer 0 and Free does nothing, as for null.
    EXPECT_EQ(TProtection::AddRef(p), 0);
    EXPECT_EQ(TProtection::Release(p), 0);
    TProtection::Free(p);
    TProtection::Free(nullptr);
}

TEST(ProtectionLifetime, OverReleaseKeepsTheObject) {
    TProtection* p = TProtection::Create();
    // Releasing from 0 goes to -1 without destroying, and Free stays refused until AddRef brings
    // the count back to 0.
    EXPECT_EQ(TProtection::Release(p), -1);
    EXPECT_TRUE(Alive(p));
    EXPECT_THROW(TProtection::Free(p), EInvalidPointer);
    EXPECT_EQ(TProtection::AddRef(p), 0);
    TProtection::Free(p);
    EXPECT_FALSE(Alive(p));
}

TEST(ProtectionLifetime, DestroyingAHolderReleasesTheChain) {
    TProtection* a = TProtection::Create();
    // Chaining takes a reference, so b cannot be freed while c holds it. Freeing c drops b to 0,
    // which destroys b, which in turn releases and destroys a.
    TProtection* b = TProtection::Create(a);
    TProtection* c = TProtection::Create(b);
    EXPECT_EQ(a->RefCount(), 1);
    EXPECT_EQ(b->RefCount(), 1);
    EXPECT_EQ(c->GetProtection(), b);
    EXPECT_THROW(TProtection::Free(b), EInvalidPointer);
    TProtection::Free(c);
    EXPECT_FALSE(Alive(c));
    EXPECT_FALSE(Alive(b));
    EXPECT_FALSE(Alive(a));

    // A chained protection the caller also holds survives its holder.
    TProtection* kept = TProtection::Create();
    {
        // The Ref and the holder give two references. Freeing the holder drops kept to 1, and
        // leaving the scope releases the last one.
        Ref<TProtection> hold(kept);
        TProtection* holder = TProtection::Create(kept);
        EXPECT_EQ(kept->RefCount(), 2);
        TProtection::Free(holder);
        EXPECT_EQ(kept->RefCount(), 1);
    }
    EXPECT_FALSE(Alive(kept));
}

TEST(ProtectionLifetime, CircularChainsAreRefused) {
    TProtection* a = TProtection::Create();
    try {
        // Chaining an object to itself throws EProtection with the circular-protection message.
        a->SetProtection(a);
        ADD_FAILURE();
    } catch (const EProtection& e) {
        EXPECT_STREQ(e.what(), "Circular Protection detected, Protection Object is invalid.");
    }
    TProtection* b = TProtection::Create();
    a->SetProtection(b);
    EXPECT_THROW(b->SetProtection(a), EProtection);
    TProtection* c = TProtection::Create(a);  // c -> a -> b
    // The check walks c -> a -> b and finds b. A refused call leaves b's chain null and every
    // count as it was.
    EXPECT_THROW(b->SetProtection(c), EProtection);
    EXPECT_EQ(b->GetProtection(), nullptr);
    EXPECT_EQ(a->RefCount(), 1);
    EXPECT_EQ(b->RefCount(), 1);
    // Setting the current chain again takes no second reference.
    a->SetProtection(b);  // the same value again changes nothing
    EXPECT_EQ(b->RefCount(), 1);
    // Freeing c releases a, a releases b, and all three are destroyed.
    TProtection::Free(c);
    EXPECT_FALSE(Alive(b));
}

TEST(ProtectionLifetime, NewChainTakenBeforeOldReleased) {
    // this -> old -> value, and only old holds value.
    TProtection* value = TProtection::Create();
    TProtection* old = TProtection::Create(value);
    TProtection* self = TProtection::Create(old);
    // Only old holds value. If old were released before value was taken, value would reach 0 and
    // be destroyed; it survives with count 1, so the new link is taken first.
    self->SetProtection(value);
    EXPECT_FALSE(Alive(old));
    ASSERT_TRUE(Alive(value));
    EXPECT_EQ(self->GetProtection(), value);
    EXPECT_EQ(value->RefCount(), 1);
    TProtection::Free(self);
    EXPECT_FALSE(Alive(value));
}

TEST(ProtectionLifetime, StaleLinkStaysStaleWhenTheAddressIsReused) {
    TProtection* holder = TProtection::Create();
    TProtection* x = TProtection::Create();
    holder->SetProtection(x);
    const void* oldAddress = x;
    // This destroys x while holder still links to it.
    EXPECT_EQ(TProtection::Release(x), 0);  // a caller's extra release destroys it
    ASSERT_FALSE(Alive(oldAddress));

    // Objects of the same size usually land at the freed address; try a few.
    std::vector<TProtection*> fresh;
    // Tries up to 64 creations, stopping once one reuses the freed address.
    for (int i = 0; i < 64; ++i) {
        fresh.push_back(TProtection::Create());
        if (fresh.back() == oldAddress) break;
    }
    // The stale link reads as null even if a fresh object now sits at the same address; the second
    // read shows that it stays null.
    EXPECT_EQ(holder->GetProtection(), nullptr);
    EXPECT_EQ(holder->GetProtection(), nullptr);
    // Every fresh object is still alive with count 0 afterwards, so destroying holder released
    // none of them.
    TProtection::Free(holder);  // must not release the newcomer
    for (TProtection* p : fresh) {
        EXPECT_TRUE(Alive(p));
        EXPECT_EQ(p->RefCount(), 0);
        TProtection::Free(p);
    }
}

TEST(ProtectionLifetime, StaleLinkEndsTheCircularityWalk) {
    TProtection* a = TProtection::Create();
    TProtection* b = TProtection::Create();
    Ref<TProtection> hold(b);
    a->SetProtection(b);
    TProtection* c = TProtection::Create();
    b->SetProtection(c);
    // b's reference brought c to 1, so this release destroys it and leaves b's link stale.
    TProtection::Release(c);  // c dies: b's link is stale
    TProtection* d = TProtection::Create();
    // The walk d -> a -> b ends at b's stale link instead of following it, so no error is raised.
    EXPECT_NO_THROW(d->SetProtection(a));  // walk d -> a -> b -> (stale) ends well
    // This releases a, which releases b down to the one reference that hold keeps until the test
    // ends.
    TProtection::Free(d);
}

TEST(ProtectionLifetime, IsObjectFollowsTheClassTree) {
    TFlip* flip = TFlip::Create();
    TProtection* base = TProtection::Create();
    EXPECT_TRUE(IsObject(flip, TProtection::Class()));
    // Every class derives from TClassInfo::Root. A base instance is not a TFlip, and memory that
    // is not an object answers false.
    EXPECT_TRUE(IsObject(flip, &TClassInfo::Root));
    EXPECT_FALSE(IsObject(base, &TFlip::Descriptor));
    EXPECT_FALSE(IsObject(nullptr, TProtection::Class()));
    int local = 0;
    EXPECT_FALSE(IsObject(&local, &TClassInfo::Root));
    TProtection::Free(flip);
    EXPECT_FALSE(IsObject(flip, TProtection::Class()));
    TProtection::Free(base);
}

TEST(ProtectionLifetime, ConcurrentCreationAndDestruction) {
    auto work = [] {
        for (int i = 0; i < 2000; ++i) {
            TProtection* a = TProtection::Create();
            TProtection* b = TProtection::Create(a);
            // Any mismatch aborts the whole process.
            if (!IsObject(a, TProtection::Class()) || b->GetProtection() != a) std::abort();
            TProtection::Free(b);
        }
    };
    // Three threads run creation, chaining, IsObject and destruction at the same time, 2000 rounds
    // each.
    std::thread t1(work), t2(work), t3(work);
    t1.join();
    t2.join();
    t3.join();
}

TEST(ProtectionLifetime, IdentityIsNotImplemented) {
    try {
        // Identity throws an Exception whose text is exactly "Not implemented 13".
        TProtection::Class()->Identity();
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Not implemented 13");
    }
}

// ---------------------------------------------------------------------------------------
// Drivers

TEST(ProtectionDrivers, CodeBufferRunsThePassAndTheChain) {
    std::string log, chainLog;
    TFlip* inner = TFlip::Create(nullptr, &chainLog);
    TFlip* outer = TFlip::Create(inner, &log);
    std::string data = "AB";
    // CodeBuffer returns the size coded. The outer object and its chain each log a complete pass
    // (init, one buffer, done) with action 2.
    EXPECT_EQ(outer->CodeBuffer(data.data(), 2, paScramble), 2);
    EXPECT_EQ(data, "AB");  // flipped twice
    EXPECT_EQ(log, "I2BD2");
    EXPECT_EQ(chainLog, "I2BD2");
    outer->failInBuf = true;
    log.clear();
    // A throw inside CodeBuf still reaches CodeDone, then propagates to the caller.
    EXPECT_THROW(outer->CodeBuffer(data.data(), 2, paEncode), Exception);
    EXPECT_EQ(log, "I0BD0");  // CodeDone also on failure
    TProtection::Free(outer);
}

TEST(ProtectionDrivers, CodeStreamChunksAndReports) {
    std::string log;
    TFlip* p = TFlip::Create(nullptr, &log);
    TMemoryStream m;
    const std::string data = Pattern(10000);
    m.WriteBuffer(data.data(), int32_t(data.size()));
    // With size -1 the stream is coded from position 0, not from 1234. With no destination, the
    // result is written back into the source.
    m.SetPosition(1234);  // size -1 restarts at 0
    ProgressCapture progress;
    p->CodeStream(&m, nullptr, -1, paEncode);
    // The data goes in chunks of at most 4096: 10000 = 4096 + 4096 + 1808.
    EXPECT_EQ(p->chunks, (std::vector<int32_t>{4096, 4096, 1808}));
    EXPECT_EQ(StreamBytes(m), Flipped(data));
    // One report at 0 before the first chunk, then the running total after each chunk, all against
    // 10000. The final {p, 0, 0} marks the end of the pass.
    EXPECT_EQ(progress.reports, (std::vector<Report>{{p, 0, 10000},
                                                     {p, 4096, 10000},
                                                     {p, 8192, 10000},
                                                     {p, 10000, 10000},
                                                     {p, 0, 0}}));
    EXPECT_EQ(log, "I0BBBD0");
    TProtection::Free(p);
}

TEST(ProtectionDrivers, CodeStreamEdgeCases) {
    TFlip* p = TFlip::Create();
    ProgressCapture progress;
    // No source: nothing at all.
    p->CodeStream(nullptr, nullptr, 10, paEncode);
    EXPECT_TRUE(progress.reports.empty());

    // More asked than there is: stops at the end of the source.
    TMemoryStream src, dst;
    const std::string data = Pattern(5000);
    src.WriteBuffer(data.data(), 5000);
    src.SetPosition(1000);
    // From position 1000 of a 5000-byte source only 4000 bytes remain, so only those are coded.
    // Reports keep the requested 100000 as their maximum, so the last real one is 4000 of 100000.
    p->CodeStream(&src, &dst, 100000, paEncode);
    EXPECT_EQ(StreamBytes(dst), Flipped(data.substr(1000)));
    EXPECT_EQ(progress.reports.back(), (Report{p, 0, 0}));
    EXPECT_EQ(progress.reports[progress.reports.size() - 2], (Report{p, 4000, 100000}));

    // Size 0: the pass still opens and closes.
    progress.reports.clear();
    p->chunks.clear();
    // With size 0, CodeBuf is never called, but the start and end reports still appear, both as
    // {p, 0, 0}.
    p->CodeStream(&src, &dst, 0, paEncode);
    EXPECT_TRUE(p->chunks.empty());
    EXPECT_EQ(progress.reports, (std::vector<Report>{{p, 0, 0}, {p, 0, 0}}));

    // paCalc reads and writes nothing back.
    TMemoryStream calc;
    calc.WriteBuffer(data.data(), 5000);
    calc.SetPosition(0);
    // paCalc reads the source through to its end, leaving the position at 5000, and writes nothing
    // back.
    p->CodeStream(&calc, nullptr, -1, paCalc);
    EXPECT_EQ(StreamBytes(calc), data);
    EXPECT_EQ(calc.GetPosition(), 5000);
    TProtection::Free(p);
}

// Takes at most Limit bytes per write.
class TShortStream : public TMemoryStream {
public:
    int32_t Limit = 100;
    int32_t Write(const void* buffer, int32_t count) override {
        // Accepts at most Limit bytes per call, so a 300-byte chunk is written short.
        return TMemoryStream::Write(buffer, count < Limit ? count : Limit);
    }
};

TEST(ProtectionDrivers, ShortWriteRaisesAndClosesThePass) {
    std::string log;
    TFlip* p = TFlip::Create(nullptr, &log);
    TMemoryStream src;
    const std::string data = Pattern(300);
    src.WriteBuffer(data.data(), 300);
    TShortStream dst;
    ProgressCapture progress;
    // The short write raises EWriteError after the first chunk. CodeDone and the closing report
    // still follow.
    EXPECT_THROW(p->CodeStream(&src, &dst, -1, paEncode), EWriteError);
    EXPECT_EQ(log, "I0BD0");
    EXPECT_EQ(progress.reports.back(), (Report{p, 0, 0}));
    TProtection::Free(p);
}

TEST(ProtectionDrivers, FailingChunkStillClosesThePass) {
    std::string log;
    TFlip* p = TFlip::Create(nullptr, &log);
    p->failInBuf = true;
    TMemoryStream m;
    m.WriteBuffer("abc", 3);
    ProgressCapture progress;
    EXPECT_THROW(p->CodeStream(&m, nullptr, -1, paDecode), Exception);
    EXPECT_EQ(log, "I1BD1");
    EXPECT_EQ(progress.reports.back(), (Report{p, 0, 0}));
    TProtection::Free(p);
}

TEST(ProtectionDrivers, CodeString) {
    std::string log;
    TFlip* p = TFlip::Create(nullptr, &log);
    // "ABC" is 0x41 0x42 0x43; flipping gives 0x40 0x43 0x42, which is "404342" in hex. Decoding
    // parses the hex first and then flips it back.
    EXPECT_EQ(p->CodeString("ABC", paEncode, sfHEX), "404342");
    EXPECT_EQ(p->CodeString("404342", paDecode, sfHEX), "ABC");
    log.clear();
    // Empty input returns at once without a pass.
    EXPECT_EQ(p->CodeString("", paEncode, sfHEX), "");
    EXPECT_EQ(log, "");
    // Input that is not valid hex raises EStringFormat before any coding starts.
    EXPECT_THROW(p->CodeString("zz", paDecode, sfHEX), EStringFormat);
    EXPECT_EQ(log, "");
    // With sfNone the result is empty, yet the input is still coded.
    EXPECT_EQ(p->CodeString("ABC", paEncode, sfNone), "");
    EXPECT_EQ(log, "I0BD0");  // coded all the same
    // An unknown format number raises EStringFormat.
    EXPECT_THROW(p->CodeString("ABC", paEncode, 12345), EStringFormat);
    // Scrambling flips bytes 0x00 0x01 to 0x01 0x00, which is "AQA=" in MIME Base 64.
    EXPECT_EQ(p->CodeString(std::string("\0\1", 2), paScramble, sfMIME64), "AQA=");
    TProtection::Free(p);
}

TEST(ProtectionDrivers, ProgressOwnerThatDiedIsNotCalled) {
    int calls = 0;
    DoProgress(nullptr, 1, 2);  // no callback: nothing
    auto owner = std::make_shared<int>(0);
    // This event is tied to owner: it is called while owner lives and skipped after reset.
    Progress = TProgressEvent(owner, [&](TObject*, int64_t, int64_t) { ++calls; });
    DoProgress(nullptr, 1, 2);
    EXPECT_EQ(calls, 1);
    owner.reset();
    DoProgress(nullptr, 1, 2);
    EXPECT_EQ(calls, 1);
    Progress = TProgressEvent();
}

// ---------------------------------------------------------------------------------------
// Files

class CodeFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mox_codefile_XXXXXX").string();
        // mkdtemp creates a uniquely named directory per test, so tests never share files.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        p = TFlip::Create();
    }
    void TearDown() override {
        TProtection::Free(p);
        // Removes the directory and everything left in it. The single quotes keep the path as one
        // shell argument.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string Path(const char* name) const { return dir + "/" + name; }
    static void Put(const std::string& path, const std::string& data) {
        // The temporary stream writes the data and closes the file at the end of the statement.
        std::ofstream(path, std::ios::binary) << data;
    }
    static std::string Get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    std::string dir;
    TFlip* p = nullptr;
};

TEST_F(CodeFileTest, SourceToANewOrLongerDestination) {
    const std::string data = Pattern(9000);
    Put(Path("src"), data);
    Put(Path("dst"), Pattern(20000));
    // The longer destination is cut to the source's 9000 bytes, and the source is left unchanged.
    p->CodeFile(Path("src"), Path("dst"), paEncode);
    EXPECT_EQ(Get(Path("dst")), Flipped(data));  // exactly as long as the source
    EXPECT_EQ(Get(Path("src")), data);
    p->CodeFile(Path("src"), Path("fresh"), paEncode);
    EXPECT_EQ(Get(Path("fresh")), Flipped(data));
}

TEST_F(CodeFileTest, InPlaceForBlankSameOrAliasedNames) {
    const std::string data = Pattern(5000);
    Put(Path("f"), data);
    // A destination of only blanks means the source is coded in place. Coding the same name again
    // flips it back.
    p->CodeFile(Path("f"), "  \t", paEncode);
    EXPECT_EQ(Get(Path("f")), Flipped(data));
    p->CodeFile(Path("f"), Path("f"), paEncode);
    EXPECT_EQ(Get(Path("f")), data);
    // Another spelling of the same file: coded in place, never truncated.
    p->CodeFile(Path("f"), dir + "/./f", paEncode);
    EXPECT_EQ(Get(Path("f")), Flipped(data));
    ASSERT_EQ(link(Path("f").c_str(), Path("hard").c_str()), 0);
    p->CodeFile(Path("f"), Path("hard"), paEncode);
    EXPECT_EQ(Get(Path("f")), data);
}

TEST_F(CodeFileTest, NamesDifferingInCaseAreDifferentFiles) {
    const std::string data = Pattern(100);
    Put(Path("A.txt"), data);
    // Names differing only in case are separate files, so the source keeps its data.
    p->CodeFile(Path("A.txt"), Path("a.txt"), paEncode);
    EXPECT_EQ(Get(Path("A.txt")), data);
    EXPECT_EQ(Get(Path("a.txt")), Flipped(data));
}

TEST_F(CodeFileTest, CalcNeverTouchesTheDestination) {
    Put(Path("src"), Pattern(3000));
    // paCalc never creates the destination and reads all 3000 bytes as one chunk.
    p->CodeFile(Path("src"), Path("nothere"), paCalc);
    EXPECT_FALSE(Exists(Path("nothere")));
    EXPECT_EQ(p->chunks, (std::vector<int32_t>{3000}));
    EXPECT_EQ(Get(Path("src")), Pattern(3000));
}

TEST_F(CodeFileTest, OpenAndCreateFailuresPropagate) {
    // A missing source raises EFOpenError before the destination is created, also when coding in
    // place.
    EXPECT_THROW(p->CodeFile(Path("missing"), Path("dst"), paEncode), EFOpenError);
    EXPECT_FALSE(Exists(Path("dst")));
    EXPECT_THROW(p->CodeFile(Path("missing"), "", paEncode), EFOpenError);
    Put(Path("src"), "abc");
    // A destination in a directory that does not exist raises EFCreateError.
    EXPECT_THROW(p->CodeFile(Path("src"), Path("no/such/dir"), paEncode), EFCreateError);
    // A name with an embedded NUL cannot be opened and raises EFOpenError.
    EXPECT_THROW(p->CodeFile(Path("src") + std::string("\0x", 2), Path("dst"), paEncode), EFOpenError);
}

// Coding seeks in both files: a pipe as either is refused at once and named, whether coded
// into another file, calculated or coded in place, and is left a pipe. Each run is bounded
// in a child, so that waiting for the pipe's other end fails.
TEST_F(CodeFileTest, APipeIsRefusedAtOnceAsSourceOrDestination) {
    Put(Path("src"), Pattern(100));
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    const std::string reason = "\". The file is a pipe or a socket; a stream must be able to seek in its file.";
    // The expected text is the class name, ESPIPE's number and the message naming the pipe.
    const std::string cannotOpen = "EFOpenError " + std::to_string(ESPIPE) + " Cannot open file \"" + Path("pipe") + reason;
    const struct {
        const char* what;
        std::function<void()> run;
        std::string expected;
    } cases[] = {
        {"source", [&] { p->CodeFile(Path("pipe"), Path("dst"), paEncode); }, cannotOpen},
        {"calculated", [&] { p->CodeFile(Path("pipe"), "", paCalc); }, cannotOpen},
        {"in place", [&] { p->CodeFile(Path("pipe"), "", paEncode); }, cannotOpen},
        {"destination", [&] { p->CodeFile(Path("src"), Path("pipe"), paEncode); },
         "EFCreateError " + std::to_string(ESPIPE) + " Cannot create file \"" + Path("pipe") + reason},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case runs in a bounded child process, and the string its exception yields must
        // equal the expected one.
        EXPECT_EQ(rtltest::InBoundedChild([&] { return rtltest::RaisedBy(c.run); }), c.expected);
        // After each case the pipe is still a pipe, no destination exists, and the source is
        // unchanged.
        EXPECT_TRUE(std::filesystem::is_fifo(Path("pipe")));
        EXPECT_FALSE(Exists(Path("dst")));
        EXPECT_EQ(Get(Path("src")), Pattern(100));
    }
}

}  // namespace
}  // namespace mox
