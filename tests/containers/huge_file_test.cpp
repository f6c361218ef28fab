// Huge-file container: layout, progress and cancel, passwords, every failure message, the
// output removed after a failed decompression, and hostile containers.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>

#include "containers/container_test_util.h"
#include "mox/containers.h"
#include "rtl/bounded_child_test_util.h"
#include "rtl/file_ops.h"

using namespace mox;
using namespace moxtest;
namespace fs = std::filesystem;

namespace {

bool EncryptionAvailable() {
    const uint8_t b = 1;
    Owned out;
    return MOXCompressAndEncryptBuffer(&b, 1, out.p, out.n, "probe", moxNone, false);
}

struct ProgressLog {
    std::vector<double> reports;
    std::optional<size_t> cancelAt;  // index of the report that cancels
    TMOXProgressWithCancelEvent Event() {
        return [this](TObject* sender, double percent, bool& cancel) {
            EXPECT_EQ(sender, nullptr);
            EXPECT_FALSE(cancel);
            reports.push_back(percent);
            if (cancelAt && *cancelAt + 1 == reports.size()) cancel = true;
        };
    }
};

std::string Quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

// A file size limit for the life of the object: the system refuses writes past it (EFBIG),
// with SIGXFSZ ignored so that the refusal reaches the library.
struct FileSizeLimit {
    rlimit old{};
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
    }
};

// What a failure raised: its class, its message and the system's reason it carries.
struct Raised {
    std::string kind, message;
    int reason = -1;  // -1: not a stream error, so no reason to carry
    bool operator==(const Raised&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Raised& r) {
        return os << r.kind << " \"" << r.message << "\" reason " << r.reason;
    }
};

template <class F>
Raised RaisedBy(F&& f) {
    try {
        f();
    } catch (const EFOpenError& e) {
        return {"EFOpenError", e.what(), e.OSErrorCode()};
    } catch (const EFCreateError& e) {
        return {"EFCreateError", e.what(), e.OSErrorCode()};
    } catch (const EReadError& e) {
        return {"EReadError", e.what(), e.OSErrorCode()};
    } catch (const EWriteError& e) {
        return {"EWriteError", e.what(), e.OSErrorCode()};
    } catch (const Exception& e) {
        return {"Exception", e.what(), -1};
    }
    return {};
}

// The chunk records of a container: (packedSize, trueSize) per chunk.
std::vector<std::pair<uint32_t, uint32_t>> Chunks(const Bytes& c) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    size_t at = 128 + LoadLE32(c.data() + 14);
    while (at + 24 <= c.size()) {
        const uint32_t packed = LoadLE32(c.data() + at + 4);
        out.emplace_back(packed, LoadLE32(c.data() + at + 8));
        EXPECT_EQ(Bytes(c.begin() + at, c.begin() + at + 4), (Bytes{'Q', 'T', 'Z', 'B'}));
        EXPECT_EQ(c[at + 17], 0) << "chunks carry no checksum";
        at += 24 + packed;
    }
    EXPECT_EQ(at, c.size());
    return out;
}

}  // namespace

class HugeFile : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        in = File("in.dat");
        box = File("in.qtzh");
        out = File("out.dat");
    }
    fs::path in, box, out;

    void Compress(const AnsiString& pw, TMOXCompressionLevel level, const TMOXProgressWithCancelEvent& ev = nullptr) {
        MOXCompressHugeFile(U(in), U(box), pw, level, ev);
    }
    void Decompress(const AnsiString& pw, const TMOXProgressWithCancelEvent& ev = nullptr) {
        MOXDecompressHugeFile(U(box), U(out), pw, ev);
    }
    // Decompressing box must fail with message and leave the output name as it was: no
    // file, or an older one untouched.
    void ExpectDecompressFailure(const std::string& message, const AnsiString& pw = "") {
        fs::remove(out);
        EXPECT_EQ(MessageOf([&] { Decompress(pw); }), message);
        EXPECT_FALSE(fs::exists(out));
        WriteFileBytes(out, Bytes{'o', 'l', 'd'});
        EXPECT_EQ(MessageOf([&] { Decompress(pw); }), message);
        EXPECT_EQ(ReadFileBytes(out), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(FilesIn(dir), 3u) << "no new file left behind";
    }
    static size_t FilesIn(const fs::path& d) {
        return size_t(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
    }
};

TEST_F(HugeFile, EmptyInputGivesTheHeaderAloneAndNoProgress) {
    WriteFileBytes(in, {});
    ProgressLog log;
    Compress("", ppmMax, log.Event());
    const Bytes c = ReadFileBytes(box);
    ASSERT_EQ(c.size(), 128u);
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 8), (Bytes{'Q', 'T', 'Z', 'H', 0x8F, 0xC2, 0xBD, 0x40}));
    EXPECT_EQ(c[8], 0);
    EXPECT_EQ(c[13], ppmMax);
    EXPECT_EQ(Bytes(c.begin() + 9, c.begin() + 13), Bytes(4, 0));
    EXPECT_EQ(Bytes(c.begin() + 14, c.end()), Bytes(114, 0));
    Decompress("", log.Event());
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);
    EXPECT_TRUE(log.reports.empty());
}

TEST_F(HugeFile, ChunksFollowTheBlockSizeAndProgressIsReportedPerChunk) {
    const Bytes data = SampleText(1100000);
    WriteFileBytes(in, data);
    ProgressLog log;
    Compress("", zlibNormal, log.Event());
    EXPECT_EQ(log.reports, (std::vector<double>{95, 100}));
    const auto chunks = Chunks(ReadFileBytes(box));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].second, 1048576u);
    EXPECT_EQ(chunks[1].second, 51424u);

    ProgressLog back;
    Decompress("", back.Event());
    EXPECT_TRUE(ReadFileBytes(out) == data);
    ASSERT_EQ(back.reports.size(), 2u);
    EXPECT_EQ(back.reports.back(), 100);
}

TEST_F(HugeFile, ProgressRoundsHalvesToEven) {
    BlockSizeGuard guard;
    BlockSizeForFastest = 1;
    const Bytes data = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    WriteFileBytes(in, data);
    ProgressLog log;
    Compress("", zlibFastest, log.Event());
    EXPECT_EQ(log.reports, (std::vector<double>{12, 25, 38, 50, 62, 75, 88, 100}));
    EXPECT_EQ(Chunks(ReadFileBytes(box)).size(), 8u);
    // Read back while the block size is still below one chunk header.
    Decompress("");
    EXPECT_EQ(ReadFileBytes(out), data);
}

TEST_F(HugeFile, CancelKeepsAValidPrefix) {
    const Bytes data = SampleText(1100000);
    WriteFileBytes(in, data);
    ProgressLog log;
    log.cancelAt = 0;
    Compress("", zlibNormal, log.Event());
    EXPECT_EQ(log.reports.size(), 1u);
    EXPECT_EQ(Chunks(ReadFileBytes(box)).size(), 1u);
    Decompress("");
    EXPECT_TRUE(ReadFileBytes(out) == Bytes(data.begin(), data.begin() + 1048576));

    Compress("", bzipFastest);
    ProgressLog back;
    back.cancelAt = 0;
    Decompress("", back.Event());
    EXPECT_TRUE(ReadFileBytes(out) == Bytes(data.begin(), data.begin() + 524288));
}

TEST_F(HugeFile, EveryEngineRoundTripsWithAndWithoutPassword) {
    BlockSizeGuard guard;
    BlockSizeForFastest = 100000;  // several chunks from a small file
    BlockSizeForNormal = 150000;
    DefaultMaxBlockSize = 120000;
    const Bytes data = SampleText(400000);
    WriteFileBytes(in, data);
    const bool crypto = EncryptionAvailable();
    for (auto level : {moxNone, zlibFastest, ppmFastest, bzipNormal, ppmNormal}) {
        for (const AnsiString pw : {"", "s3cret"}) {
            if (!pw.empty() && !crypto) continue;
            Compress(pw, level);
            const Bytes c = ReadFileBytes(box);
            EXPECT_EQ(c[8], pw.empty() ? 0 : 1);
            EXPECT_EQ(c[13], level);
            EXPECT_GT(Chunks(c).size(), 2u);
            if (pw.empty()) {
                EXPECT_EQ(Bytes(c.begin() + 9, c.begin() + 13), Bytes(4, 0));
                EXPECT_EQ(Bytes(c.begin() + 18, c.begin() + 128), Bytes(110, 0));
            } else {
                EXPECT_EQ(Bytes(c.begin() + 18, c.begin() + 28), Bytes(10, 0));
                EXPECT_NE(Bytes(c.begin() + 28, c.begin() + 128), Bytes(100, 0));
                EXPECT_TRUE(IsMOXBufferEncrypted(c.data() + 128));
            }
            Decompress(pw);
            EXPECT_TRUE(ReadFileBytes(out) == data) << int(level) << " " << pw;
        }
    }
}

TEST_F(HugeFile, PasswordIsCheckedBeforeAnyChunk) {
    if (!EncryptionAvailable()) GTEST_SKIP() << "encryption not in this build";
    WriteFileBytes(in, SampleText(5000));
    Compress("right", zlibFastest);
    ExpectDecompressFailure("Cannot decrypt file " + Quoted(box) + ". Please specify password.", "");
    ExpectDecompressFailure("Cannot decrypt file " + Quoted(box) + ". Invalid password.", "wrong");
    // The stored check block is never altered by reading it.
    const Bytes before = ReadFileBytes(box);
    Decompress("right");
    EXPECT_EQ(ReadFileBytes(box), before);
    // A password given for an unencrypted container is not used.
    Compress("", zlibFastest);
    Decompress("unused");
    EXPECT_EQ(ReadFileBytes(out), ReadFileBytes(in));
}

TEST_F(HugeFile, OpenAndCreateFailuresNameTheFile) {
    const fs::path missing = File("missing.dat");
    const fs::path nowhere = File("no-such-dir") / "x";
    EXPECT_EQ(MessageOf([&] { MOXCompressHugeFile(U(missing), U(box), "", zlibNormal, nullptr); }),
              "Cannot open file " + Quoted(missing));
    EXPECT_FALSE(fs::exists(box));
    EXPECT_EQ(MessageOf([&] { MOXDecompressHugeFile(U(missing), U(out), "", nullptr); }),
              "Cannot open file " + Quoted(missing));
    EXPECT_FALSE(fs::exists(out));
    WriteFileBytes(in, SampleText(100));
    EXPECT_EQ(MessageOf([&] { MOXCompressHugeFile(U(in), U(nowhere), "", zlibNormal, nullptr); }),
              "Cannot create file " + Quoted(nowhere));
    Compress("", zlibNormal);
    EXPECT_EQ(MessageOf([&] { MOXDecompressHugeFile(U(box), U(nowhere), "", nullptr); }),
              "Cannot create file " + Quoted(nowhere));
}

// The messages stay as callers compare them; the class says which step failed and the
// system's errno, where it gave one, can be read from the exception.
TEST_F(HugeFile, FileFailuresCarryTheSystemReasonBesideTheSameMessage) {
    WriteFileBytes(in, SampleText(5000));
    Compress("", zlibNormal);
    const fs::path missing = File("missing.dat"), nowhere = File("no-such-dir") / "x", folder = File("folder");
    fs::create_directory(folder);
    auto compress = [](const fs::path& from, const fs::path& to) {
        return [=] { MOXCompressHugeFile(U(from), U(to), "", zlibNormal, nullptr); };
    };
    auto decompress = [](const fs::path& from, const fs::path& to) {
        return [=] { MOXDecompressHugeFile(U(from), U(to), "", nullptr); };
    };
    const struct {
        const char* what;
        std::function<void()> run;
        Raised expected;
    } cases[] = {
        {"missing input", compress(missing, out), {"EFOpenError", "Cannot open file " + Quoted(missing), ENOENT}},
        {"missing container", decompress(missing, out), {"EFOpenError", "Cannot open file " + Quoted(missing), ENOENT}},
        {"folder as input", compress(folder, out), {"EFOpenError", "Cannot open file " + Quoted(folder), EISDIR}},
        {"output in a missing folder", compress(in, nowhere),
         {"EFCreateError", "Cannot create file " + Quoted(nowhere), ENOENT}},
        {"folder as output", decompress(box, folder), {"EFCreateError", "Cannot create file " + Quoted(folder), EISDIR}},
        // Refusals of the library's own carry no system reason.
        {"output is the input", compress(in, in), {"EFCreateError", "Cannot create file " + Quoted(in), 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errno = EDOM;  // a stale value must not pass for the reason
        EXPECT_EQ(RaisedBy(c.run), c.expected);
    }
    {
        TFileStream held(U(out), fmCreate);
        EXPECT_EQ(RaisedBy(decompress(box, out)), (Raised{"EFCreateError", "Cannot create file " + Quoted(out), EWOULDBLOCK}));
    }
    Bytes cut = ReadFileBytes(box);
    cut.pop_back();
    WriteFileBytes(box, cut);
    errno = EDOM;
    EXPECT_EQ(RaisedBy(decompress(box, out)), (Raised{"EReadError", "Cannot read buffer from file " + Quoted(box), 0}));
    cut.resize(140);
    WriteFileBytes(box, cut);
    EXPECT_EQ(RaisedBy(decompress(box, out)),
              (Raised{"EReadError", "Cannot read buffer header from file " + Quoted(box), 0}));
}

// A pipe as input or output is refused at once and named: an input that cannot seek has no
// size to read to, and an output is replaced, never written into. Each run is bounded in a
// child, so that waiting for the pipe's other end fails. The pipe stays a pipe and nothing is
// left beside it.
TEST_F(HugeFile, APipeAsInputOrOutputIsRefusedAtOnceNamingIt) {
    WriteFileBytes(in, SampleText(5000));
    Compress("", zlibNormal);
    const fs::path pipe = File("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const struct {
        const char* what;
        std::function<void()> run;
        std::string expected;
    } cases[] = {
        {"compressing a pipe", [&] { MOXCompressHugeFile(U(pipe), U(out), "", zlibNormal, nullptr); },
         "EFOpenError " + std::to_string(ESPIPE) + " Cannot open file " + Quoted(pipe)},
        {"decompressing a pipe", [&] { MOXDecompressHugeFile(U(pipe), U(out), "", nullptr); },
         "EFOpenError " + std::to_string(ESPIPE) + " Cannot open file " + Quoted(pipe)},
        {"compressing into a pipe", [&] { MOXCompressHugeFile(U(in), U(pipe), "", zlibNormal, nullptr); },
         "EFCreateError " + std::to_string(ESPIPE) + " Cannot create file " + Quoted(pipe)},
        {"decompressing into a pipe", [&] { MOXDecompressHugeFile(U(box), U(pipe), "", nullptr); },
         "EFCreateError " + std::to_string(ESPIPE) + " Cannot create file " + Quoted(pipe)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rtltest::InBoundedChild([&] { return rtltest::RaisedBy(c.run); }), c.expected);
        EXPECT_TRUE(fs::is_fifo(pipe));
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(FilesIn(dir), 3u) << "nothing left beside them";
    }
}

// Nor is another program's pipe at outFile opened: a reader waiting in its own open would be
// let go into a writer that closes at once, and read an end of file.
TEST_F(HugeFile, AnOutputPipeIsNotOpenedUnderAWaitingReader) {
    WriteFileBytes(in, SampleText(3000));
    const fs::path pipe = File("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ::alarm(20);
        const int fd = ::open(pipe.c_str(), O_RDONLY | O_CLOEXEC);
        char c = 0;
        // 0: the byte of the writer that really comes; 1: an end of file from one gone at once.
        ::_exit(fd >= 0 && ::read(fd, &c, 1) == 1 ? 0 : 1);
    }
    // Time for the reader to reach its open; one that comes later only makes the check void.
    ::usleep(200 * 1000);
    EXPECT_NE(rtltest::InBoundedChild(
                  [&] { return rtltest::RaisedBy([&] { MOXCompressHugeFile(U(in), U(pipe), "", zlibNormal, nullptr); }); }),
              "none");
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0) << "the reader is gone";
    EXPECT_EQ(::write(writer, "x", 1), 1);
    ::close(writer);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the waiting reader was let go";
}

TEST_F(HugeFile, OutputThatIsTheInputIsRefusedAndNothingIsTruncated) {
    const Bytes data = SampleText(70000);
    WriteFileBytes(in, data);
    fs::create_hard_link(in, File("hard"));
    fs::create_symlink(in, File("soft"));
    for (const fs::path& alias : {in, File("hard"), File("soft"), dir / "." / "in.dat"}) {
        EXPECT_EQ(MessageOf([&] { MOXCompressHugeFile(U(in), U(alias), "", zlibNormal, nullptr); }),
                  "Cannot create file " + Quoted(alias));
        EXPECT_TRUE(ReadFileBytes(in) == data);
    }
    Compress("", zlibNormal);
    const Bytes c = ReadFileBytes(box);
    {
        // A file that a stream holds exclusively is not emptied under it either.
        TFileStream held(U(out), fmCreate);
        held.WriteBuffer("kept", 4);
        EXPECT_EQ(MessageOf([&] { MOXDecompressHugeFile(U(box), U(out), "", nullptr); }),
                  "Cannot create file " + Quoted(out));
        EXPECT_EQ(fs::file_size(out), 4u);
    }
    EXPECT_EQ(MessageOf([&] { MOXDecompressHugeFile(U(box), U(box), "", nullptr); }),
              "Cannot create file " + Quoted(box));
    EXPECT_TRUE(ReadFileBytes(box) == c);
}

TEST_F(HugeFile, DamagedContainersRaiseTheirMessageAndLeaveNoNewOutput) {
    BlockSizeGuard guard;
    BlockSizeForFastest = 100000;
    WriteFileBytes(in, SampleText(300000));
    Compress("", zlibFastest);
    const Bytes good = ReadFileBytes(box);
    const auto chunks = Chunks(good);
    ASSERT_GE(chunks.size(), 2u);
    const std::string q = Quoted(box);
    const size_t chunk2 = 128 + 24 + chunks[0].first;
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    auto with = [&](auto edit) {
        Bytes b = good;
        edit(b);
        return b;
    };
    const std::vector<Case> cases = {
        {"short header", Bytes(good.begin(), good.begin() + 127), "Cannot read from file " + q},
        {"signature", with([](Bytes& b) { b[3] = 'B'; }), "File " + q + " is not MOX Huge compressed file or has invalid header."},
        {"negative gap", with([](Bytes& b) { StoreLE32(b.data() + 14, 0xFFFFFF00u); }),
         "File " + q + " is not MOX Huge compressed file or has invalid header."},
        {"gap past the end", with([](Bytes& b) { StoreLE32(b.data() + 14, 0x7FFFFFF0u); }),
         "File " + q + " is not MOX Huge compressed file or has invalid header."},
        {"cut in a chunk header", Bytes(good.begin(), good.begin() + chunk2 + 10), "Cannot read buffer header from file " + q},
        {"cut in a payload", Bytes(good.begin(), good.end() - 1), "Cannot read buffer from file " + q},
        {"huge packed size", with([&](Bytes& b) { StoreLE32(b.data() + chunk2 + 4, 0xFFFFFFF0u); }),
         "Cannot read buffer from file " + q},
        {"packed size past INT32_MAX", with([&](Bytes& b) { StoreLE32(b.data() + 128 + 4, 0x7FFFFFF0u); }),
         "Cannot read buffer from file " + q},
        {"damaged payload", with([&](Bytes& b) { b[128 + 24 + 10] ^= 0x55; }), "Decompression error."},
        {"no chunk signature", with([&](Bytes& b) { b[128] = 'X'; }), "Decompression error."},
        {"chunk level 10", with([&](Bytes& b) { b[128 + 16] = 10; }), "Decompression error."},
        {"chunk with extra bytes", with([&](Bytes& b) { StoreLE32(b.data() + 128 + 20, 1); }),
         "MOXDecompressAndDecryptBuffer error: Invalid length of compressed data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(box, c.bytes);
        ExpectDecompressFailure(c.message);
    }
}

TEST_F(HugeFile, ReaderSkipsTheCustomHeaderGap) {
    const Bytes data = SampleText(20000);
    WriteFileBytes(in, data);
    Compress("", bzipFastest);
    Bytes c = ReadFileBytes(box);
    c.insert(c.begin() + 128, {1, 2, 3, 4, 5, 6, 7});
    StoreLE32(c.data() + 14, 7);
    WriteFileBytes(box, c);
    Decompress("");
    EXPECT_EQ(ReadFileBytes(out), data);
}

// A level byte that names no engine would fail at the first chunk, behind a header that a new
// name keeps (and with an empty input not at all): refused before anything is created, as a
// block size that cannot hold a chunk is.
TEST_F(HugeFile, CompressionFailuresBeforeTheFirstChunkCreateNothing) {
    for (const uint8_t level : {10, 12, 120, 255}) {
        for (const size_t size : {size_t(0), size_t(1000)}) {
            SCOPED_TRACE(std::to_string(level) + " " + std::to_string(size));
            WriteFileBytes(in, SampleText(size));
            fs::remove(box);
            EXPECT_EQ(MessageOf([&] { Compress("", TMOXCompressionLevel(level)); }), "Compression error.");
            EXPECT_FALSE(fs::exists(box));
            WriteFileBytes(box, Bytes{'o', 'l', 'd'});
            EXPECT_EQ(MessageOf([&] { Compress("pw", TMOXCompressionLevel(level)); }), "Compression error.");
            EXPECT_EQ(ReadFileBytes(box), (Bytes{'o', 'l', 'd'}));
            EXPECT_EQ(FilesIn(dir), 2u) << "no new file left behind";
        }
    }

    BlockSizeGuard guard;
    for (int32_t size : {0, -1}) {
        BlockSizeForNormal = size;
        fs::remove(box);
        EXPECT_EQ(MessageOf([&] { Compress("", zlibNormal); }), "Compression error.");
        EXPECT_FALSE(fs::exists(box));
    }
}

TEST_F(HugeFile, WriteFailuresNameTheOutput) {
    WriteFileBytes(in, SampleNoise(200000));
    Compress("", moxNone);
    const fs::path box2 = File("second.qtzh");
    {
        FileSizeLimit limit(100000);
        EXPECT_EQ(RaisedBy([&] { MOXCompressHugeFile(U(in), U(box2), "", moxNone, nullptr); }),
                  (Raised{"EWriteError", "Cannot write to file " + Quoted(box2), EFBIG}));
        EXPECT_EQ(RaisedBy([&] { Decompress(""); }), (Raised{"EWriteError", "Cannot write to file " + Quoted(out), EFBIG}));
    }
    EXPECT_TRUE(fs::exists(box2)) << "a failed compression keeps its partial output";
    // ... which holds the header and the finished chunks, not the torn bytes of the one that
    // failed.
    EXPECT_LE(Chunks(ReadFileBytes(box2)).size(), 1u);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(HugeFile, InputChangingUnderTheWriterIsReadToItsFirstSize) {
    BlockSizeGuard guard;
    BlockSizeForFastest = 1000;
    const Bytes data = SampleText(2500);
    // Grown after the first chunk: the bytes it gains are left out.
    WriteFileBytes(in, data);
    Compress("", zlibFastest, [&](TObject*, double, bool&) {
        std::ofstream(in, std::ios::binary | std::ios::app).write("more", 4);
    });
    Decompress("");
    EXPECT_EQ(ReadFileBytes(out), data);
    // Shrunk after the first chunk: a read error, and under a new name the finished chunk
    // stays.
    WriteFileBytes(in, data);
    fs::remove(box);
    EXPECT_EQ(MessageOf([&] { Compress("", zlibFastest, [&](TObject*, double, bool&) { fs::resize_file(in, 1500); }); }),
              "Cannot read from file " + Quoted(in));
    EXPECT_EQ(Chunks(ReadFileBytes(box)).size(), 1u);
}

// The output is written beside its name and renamed into place only when it is kept: a
// failure at any file call leaves an older file of that name as it was, or the complete
// new output (the one failure after the rename, a directory that cannot be flushed, says
// so). No new file is ever left behind.
TEST_F(HugeFile, AnOlderOutputSurvivesEveryInjectedFailure) {
    BlockSizeGuard guard;
    BlockSizeForFastest = 20000;
    const Bytes data = SampleText(100000);
    WriteFileBytes(in, data);
    Compress("", zlibFastest);
    const Bytes container = ReadFileBytes(box);
    const Bytes older = {'o', 'l', 'd', 'e', 'r'};
    struct Run {
        const char* name;
        fs::path target;
        std::function<void()> run;
        Bytes result;
    };
    const Run runs[] = {
        {"compress", box, [&] { Compress("", zlibFastest); }, container},
        {"decompress", out, [&] { MOXDecompressHugeFile(U(box), U(out), "", nullptr); }, data},
    };
    const std::pair<TFileOp, const char*> ops[] = {{TFileOp::MakeDir, "make the private directory"},
                                                   {TFileOp::Create, "create"}, {TFileOp::Write, "write"},
                                                   {TFileOp::SyncFile, "flush"}, {TFileOp::Rename, "rename"},
                                                   {TFileOp::RemoveDir, "remove the private directory"},
                                                   {TFileOp::SyncDir, "flush directory"}};
    for (const Run& r : runs) {
        for (const auto& [op, opName] : ops) {
            int total = 0;
            SetFileOpHook([&, op = op](TFileOp o, const std::string&) { return o == op ? (++total, 0) : 0; });
            WriteFileBytes(box, container);
            r.run();
            SetFileOpHook(nullptr);
            ASSERT_GT(total, 0) << r.name << " " << opName;
            for (int n = 1; n <= total; ++n) {
                SCOPED_TRACE(std::string(r.name) + ": " + opName + " call " + std::to_string(n));
                WriteFileBytes(box, container);
                WriteFileBytes(r.target, older);
                int calls = 0;
                SetFileOpHook([&, op = op](TFileOp o, const std::string&) { return o == op && ++calls == n ? ENOSPC : 0; });
                const Raised raised = RaisedBy(r.run);
                SetFileOpHook(nullptr);
                const Bytes now = ReadFileBytes(r.target);
                if (op == TFileOp::RemoveDir) {
                    // The output is in place; only the empty private directory stays behind.
                    EXPECT_EQ(raised.message, "") << raised;
                    EXPECT_TRUE(now == r.result);
                    EXPECT_EQ(FilesIn(dir), r.target == out ? 4u : 3u);
                    for (const auto& e : fs::directory_iterator(dir))
                        if (fs::is_directory(e.path())) fs::remove(e.path());
                    continue;
                }
                EXPECT_EQ(raised.reason, ENOSPC) << raised;
                EXPECT_EQ(FilesIn(dir), r.target == out ? 3u : 2u);
                if (op == TFileOp::SyncDir) {
                    EXPECT_EQ(raised.message, "Cannot write to file " + Quoted(r.target));
                    EXPECT_TRUE(now == r.result);
                } else {
                    EXPECT_EQ(now, older);
                }
            }
        }
    }
}

// A compression that fails part way (a size limit, a full disk, a read error of the input)
// never replaces an older output: the older file stays as it was and the partial one is
// deleted. Without an older file the partial output is kept: the header and the chunks
// finished before the failure, a container that reads as a prefix of the input. A cancelled
// run is no failure: its output replaces the older one.
TEST_F(HugeFile, AFailedCompressionNeverReplacesAnOlderOutput) {
    BlockSizeGuard guard;
    BlockSizeForFastest = 20000;
    const Bytes data = SampleNoise(100000);  // chunks as large as their input
    WriteFileBytes(File("older.dat"), SampleText(60000, 5));
    MOXCompressHugeFile(U(File("older.dat")), U(box), "", zlibFastest, nullptr);
    const Bytes older = ReadFileBytes(box);
    struct Case {
        const char* what;
        std::function<Raised()> run;
        Raised raised;   // {} for a run that ends normally
        size_t chunks;  // finished before the failure or the cancel
    };
    const Case cases[] = {
        {"size limit",
         [&] {
             FileSizeLimit limit(50000);  // past the header and two chunks
             return RaisedBy([&] { Compress("", zlibFastest); });
         },
         {"EWriteError", "Cannot write to file " + Quoted(box), EFBIG}, 2},
        {"full disk",
         [&] {
             int writes = 0;
             SetFileOpHook([&](TFileOp op, const std::string&) { return op == TFileOp::Write && ++writes == 3 ? ENOSPC : 0; });
             const Raised r = RaisedBy([&] { Compress("", zlibFastest); });
             SetFileOpHook(nullptr);
             return r;
         },
         {"EWriteError", "Cannot write to file " + Quoted(box), ENOSPC}, 1},
        {"input read error",
         [&] {
             return RaisedBy([&] { Compress("", zlibFastest, [&](TObject*, double, bool&) { fs::resize_file(in, 30000); }); });
         },
         {"EReadError", "Cannot read from file " + Quoted(in), 0}, 1},
        {"cancelled", [&] { return RaisedBy([&] { Compress("", zlibFastest, [](TObject*, double, bool& c) { c = true; }); }); },
         {}, 1},
    };
    for (const Case& c : cases) {
        for (bool withOlder : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (withOlder ? " over an older output" : " to a new name"));
            WriteFileBytes(in, data);
            fs::remove(box);
            if (withOlder) WriteFileBytes(box, older);
            EXPECT_EQ(c.run(), c.raised);
            EXPECT_EQ(FilesIn(dir), 3u) << "no new file left behind";
            if (withOlder && !c.raised.kind.empty()) {
                EXPECT_TRUE(ReadFileBytes(box) == older);
                continue;
            }
            EXPECT_EQ(Chunks(ReadFileBytes(box)).size(), c.chunks);
            Decompress("");
            EXPECT_TRUE(ReadFileBytes(out) == Bytes(data.begin(), data.begin() + long(c.chunks) * 20000));
            fs::remove(out);
        }
    }
}

// The case as a user meets it: a backup compressed again onto a small disk that cannot hold
// two copies. The disk is a tmpfs in the child's own mount namespace, where the system lets
// the test mount one.
TEST_F(HugeFile, AFullDiskKeepsTheOlderBackup) {
    const int code = ExitCodeAs(::geteuid(), ::getegid(), [&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=3m") != 0)
            return 77;
        const Bytes first = SampleNoise(1200000, 1), second = SampleNoise(1200000, 2);
        WriteFileBytes(in, first);
        Compress("", zlibFastest);
        const Bytes backup = ReadFileBytes(box);
        WriteFileBytes(in, second);  // the disk now holds both inputs' worth, less than a second backup
        const Raised r = RaisedBy([&] { Compress("", zlibFastest); });
        if (r != Raised{"EWriteError", "Cannot write to file " + Quoted(box), ENOSPC}) return 1;
        if (ReadFileBytes(box) != backup) return 2;
        if (FilesIn(dir) != 2) return 3;
        WriteFileBytes(in, {});
        MOXDecompressHugeFile(U(box), U(in), "", nullptr);
        return ReadFileBytes(in) == first ? 0 : 4;
    });
    if (code == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_EQ(code, 0);
}

TEST_F(HugeFile, OutputThroughASymbolicLinkAndAnOlderFilesOwnerAndMode) {
    const Bytes data = SampleText(30000);
    WriteFileBytes(in, data);
    Compress("", bzipFastest);
    fs::create_directory(File("real"));
    WriteFileBytes(File("real") / "out.dat", {'x'});
    fs::create_symlink("real/out.dat", out);
    const std::string target = (File("real") / "out.dat").string();
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::chmod(target.c_str(), 02640), 0);
    if (root) ASSERT_EQ(::chown(target.c_str(), 12345, 23456), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    Decompress("");
    EXPECT_TRUE(fs::is_symlink(out));
    EXPECT_EQ(fs::read_symlink(out), "real/out.dat");
    EXPECT_EQ(ReadFileBytes(target), data);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(FilesIn(File("real")), 1u);

    // A new output gets what a plain create gives: 0666 less the umask.
    const mode_t mask = ::umask(027);
    MOXDecompressHugeFile(U(box), U(File("fresh.dat")), "", nullptr);
    ::umask(mask);
    struct stat fresh {};
    ASSERT_EQ(::stat(File("fresh.dat").c_str(), &fresh), 0);
    EXPECT_EQ(fresh.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFileBytes(File("fresh.dat")), data);
}

// A new output is no more open than its input: decrypting a private container gives a
// private file. It gets 0666 less the umask less what the input's mode lacks; an older
// output keeps its own mode.
TEST_F(HugeFile, ANewOutputTakesNoPermissionTheInputLacks) {
    WriteFileBytes(in, SampleText(5000));
    Compress("", zlibFastest);
    struct Case {
        mode_t input, mask, output;
    };
    const Case cases[] = {{0600, 022, 0600}, {0640, 027, 0640}, {0644, 022, 0644}, {0444, 0, 0444},
                          {0666, 077, 0600}, {04755, 022, 0644}, {0620, 002, 0620}};
    auto modeOf = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    };
    for (bool compress : {true, false}) {
        const fs::path& from = compress ? in : box;
        const fs::path& to = compress ? File("new.qtzh") : out;
        auto run = [&] {
            if (compress) MOXCompressHugeFile(U(from), U(to), "", zlibFastest, nullptr);
            else MOXDecompressHugeFile(U(from), U(to), "", nullptr);
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (compress ? "compress" : "decompress") << " input " << std::oct << c.input
                                            << " umask " << c.mask);
            ASSERT_EQ(::chmod(from.c_str(), c.input), 0);
            fs::remove(to);
            const mode_t old = ::umask(c.mask);
            run();
            EXPECT_EQ(modeOf(to), c.output);
            // An older output keeps its mode, whatever the input's.
            ASSERT_EQ(::chmod(to.c_str(), 0664), 0);
            run();
            ::umask(old);
            EXPECT_EQ(modeOf(to), 0664u);
        }
        ASSERT_EQ(::chmod(from.c_str(), 0644), 0);
    }
}

// The writes of a process without the privilege clear the setuid and setgid bits of the file
// they write; the output must still end with the older file's bits. Root keeps them anyway,
// so a root run checks this as another user.
TEST_F(HugeFile, AnOrdinaryUsersOutputKeepsSetuidAndSetgid) {
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    WriteFileBytes(in, SampleText(30000));
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    for (mode_t mode : {mode_t(02750), mode_t(04750)}) {
        for (bool compress : {true, false}) {
            SCOPED_TRACE(testing::Message() << (compress ? "compress" : "decompress") << " mode " << std::oct << mode);
            Compress("", zlibFastest);
            const fs::path& target = compress ? box : out;
            WriteFileBytes(target, {'o', 'l', 'd'});
            ASSERT_EQ(::chown(target.c_str(), user, group), 0);
            ASSERT_EQ(::chmod(target.c_str(), mode), 0);
            ASSERT_EQ(ExitCodeAs(user, group, [&] {
                          if (compress) Compress("", zlibFastest);
                          else MOXDecompressHugeFile(U(box), U(out), "", nullptr);
                          return 0;
                      }),
                      0);
            struct stat after {};
            ASSERT_EQ(::stat(target.c_str(), &after), 0);
            EXPECT_EQ(after.st_mode & 07777, mode);
            EXPECT_EQ(after.st_uid, user);
            EXPECT_EQ(after.st_gid, group);
            EXPECT_GT(after.st_size, 3);
        }
    }
}

// Another program that saves its own file under the output name while a run goes on keeps
// it, whether an older file stood there or none: the run fails naming the output. Under a
// new name that holds up to the rename itself, which replaces nothing.
TEST_F(HugeFile, AFileSavedUnderTheOutputNameMeanwhileIsLeftAlone) {
    BlockSizeGuard guard;
    BlockSizeForFastest = 20000;
    WriteFileBytes(in, SampleText(100000));
    Compress("", zlibFastest);
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    // Over an older file the name is compared with it just before the rename.
    const std::pair<bool, bool> cases[] = {{true, false}, {false, false}, {false, true}};  // older, at the rename
    for (const auto& [older, atRename] : cases) {
        for (bool compress : {true, false}) {
            SCOPED_TRACE(testing::Message() << (compress ? "compress" : "decompress") << (older ? " over a file" : "")
                                            << (atRename ? ", saved just before the rename" : ""));
            const fs::path target = compress ? File("second.qtzh") : out;
            fs::remove(target);
            if (older) WriteFileBytes(target, {'o', 'l', 'd'});
            bool saved = false;
            auto saveNow = [&] {
                if (saved) return;
                saved = true;
                WriteFileBytes(File("theirs.tmp"), theirs);
                fs::rename(File("theirs.tmp"), target);
            };
            auto save = [&](TObject*, double, bool&) {
                if (!atRename) saveNow();
            };
            SetFileOpHook([&](TFileOp op, const std::string&) {
                if (atRename && op == TFileOp::Rename) saveNow();
                return 0;
            });
            const Raised raised = RaisedBy([&] {
                if (compress) MOXCompressHugeFile(U(in), U(target), "", zlibFastest, save);
                else MOXDecompressHugeFile(U(box), U(out), "", save);
            });
            SetFileOpHook(nullptr);
            ASSERT_TRUE(saved);
            EXPECT_EQ(raised, (Raised{"EWriteError", "Cannot write to file " + Quoted(target), EEXIST}));
            EXPECT_EQ(ReadFileBytes(target), theirs);
            EXPECT_EQ(FilesIn(dir), 3u) << "no new file left behind";
            fs::remove(target);
        }
    }
}
