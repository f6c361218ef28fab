// Long huge-file runs, outside the default suite (ctest label "long"): a real corpus file of a
// few hundred MiB at a zlib, a bzip2 and a PPM level with and without password, and a sparse
// input beyond 4 GiB. The corpus file comes from $MOX_CORPUS_DIR (default bench/corpus in the
// checkout, filled by bench/make-corpus.sh); without it the corpus test is skipped and says
// what it missed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/corpus.h"
#include "containers/container_test_util.h"
#include "containers/levels.h"
#include "mox/containers.h"

using namespace mox;
using namespace moxtest;
namespace fs = std::filesystem;

namespace {

// Compares two files in 4 MiB pieces.
bool SameContent(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(4 << 20), bb(4 << 20);
    while (fa && fb) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0) return false;
    }
    return true;
}

bool EncryptionAvailable() {
    const uint8_t b = 1;
    Owned out;
    return MOXCompressAndEncryptBuffer(&b, 1, out.p, out.n, "probe", moxNone, false);
}

}  // namespace

class HugeFileLong : public ScratchDir {};

TEST_F(HugeFileLong, CorpusFileRoundTripsAtEachEngine) {
    const fs::path corpus = moxcorpus::Path("mixed-256m.bin");
    if (!fs::exists(corpus)) {
        // Loud on purpose: a quiet skip would let the 256 MiB run go missing unnoticed.
        std::fprintf(stderr, "SKIPPED the 256 MiB corpus round trip: %s\n", moxcorpus::Missing("mixed-256m.bin").c_str());
        GTEST_SKIP() << "256 MiB corpus round trip not run: " << moxcorpus::Missing("mixed-256m.bin");
    }
    const fs::path box = File("corpus.qtzh"), out = File("corpus.out");
    for (auto level : {zlibNormal, bzipFastest, ppmFastest}) {
        for (const AnsiString pw : {"", "a password"}) {
            if (!pw.empty() && !EncryptionAvailable()) continue;
            SCOPED_TRACE(std::to_string(level) + (pw.empty() ? " plain" : " encrypted"));
            int reports = 0;
            MOXCompressHugeFile(U(corpus), U(box), pw, level, [&](TObject*, double, bool&) { ++reports; });
            EXPECT_EQ(reports, (fs::file_size(corpus) + BlockSizeForLevel(level) - 1) / BlockSizeForLevel(level));
            EXPECT_LT(fs::file_size(box), fs::file_size(corpus));
            MOXDecompressHugeFile(U(box), U(out), pw, nullptr);
            EXPECT_TRUE(SameContent(corpus, out));
        }
    }
}

TEST_F(HugeFileLong, InputsBeyondFourGiBUseSixtyFourBitPositions) {
    const fs::path in = File("sparse.dat"), box = File("sparse.qtzh"), out = File("sparse.out");
    const int64_t size = (int64_t{4} << 30) + 3 * 1000 * 1000 + 17;
    {
        // Sparse zeros with marks at the start, across the 4 GiB line and at the end.
        const int fd = ::open(in.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        for (int64_t at : {int64_t{0}, (int64_t{4} << 30) - 5, size - 9}) {
            const char mark[] = "mark-here";
            ASSERT_EQ(::pwrite(fd, mark, 9, at), 9);
        }
        ::close(fd);
    }
    double last = -1;
    MOXCompressHugeFile(U(in), U(box), "", zlibFastest, [&](TObject*, double p, bool&) {
        EXPECT_GE(p, last);
        last = p;
    });
    EXPECT_EQ(last, 100);
    fs::remove(in);  // keep the disk use to one full copy
    MOXDecompressHugeFile(U(box), U(out), "", nullptr);
    ASSERT_EQ(int64_t(fs::file_size(out)), size);
    const int fd = ::open(out.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (int64_t at : {int64_t{0}, (int64_t{4} << 30) - 5, size - 9}) {
        char mark[10] = {};
        ASSERT_EQ(::pread(fd, mark, 9, at), 9);
        EXPECT_STREQ(mark, "mark-here") << at;
    }
    char zeros[16];
    ASSERT_EQ(::pread(fd, zeros, 16, int64_t{3} << 30), 16);
    EXPECT_EQ(Bytes(zeros, zeros + 16), Bytes(16, 0));
    ::close(fd);
}
