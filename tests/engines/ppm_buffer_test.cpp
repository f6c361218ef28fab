// PPM buffer functions: the stream format byte for byte, round trips over real and
// generated data, restarts, threads, and damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mox/engines.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The adapter allocates the result. It is copied into a vector and released with FreeMem, so
// callers own only the vector.
Bytes Compress(const Bytes& in, int32_t level) {
    void* out = nullptr;
    int32_t outBytes = 0;
    mox::PPMCompressBuf(in.data(), int32_t(in.size()), out, outBytes, level);
    Bytes r(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outBytes);
    mox::FreeMem(out);
    return r;
}

// Decodes with the preset size; returns the decoded bytes (possibly fewer).
Bytes Decompress(const Bytes& in, int32_t size) {
    void* out = nullptr;
    // outBytes is in and out: the preset size goes in, and the decoded length comes back in it.
    int32_t outBytes = size;
    mox::PPMDecompressBuf(in.data(), int32_t(in.size()), out, outBytes);
    Bytes r(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outBytes);
    mox::FreeMem(out);
    return r;
}

Bytes Hex(const std::string& s) {
    Bytes r;
    // Reads two hex digits every three characters. "91 60 00" gives 3 bytes, and the i + 1 bound
    // still admits the last pair without a trailing space.
    for (size_t i = 0; i + 1 < s.size(); i += 3) r.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return r;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The tables are process-wide settings; tests that change them put them back.
class PPMTables {
public:
    // Saves entries 0 to 3 of both tables, which covers levels 1 to 3. The destructor restores
    // them even when an ASSERT leaves the test early.
    PPMTables() {
        std::memcpy(mo, mox::PPM_MO, 4);
        std::memcpy(sa, mox::PPM_SA, 4);
    }
    ~PPMTables() {
        std::memcpy(mox::PPM_MO, mo, 4);
        std::memcpy(mox::PPM_SA, sa, 4);
    }

private:
    uint8_t mo[4], sa[4];
};

TEST(PPMBuffer, GoldenStreams) {
    struct Case {
        std::string input;
        int32_t level;
        std::string stream;
    } cases[] = {
        {"", 1, "91 60 00 00 FF 28 2C 1B 00"},
        {"", 2, "84 61 00 00 FF 86 07 8D 00"},
        {"", 3, "3C 66 00 00 FF 86 07 8D 00"},
        {"abc", 1, "91 60 00 00 79 97 F7 3C 80 A4 00"},
        {"abc", 2, "84 61 00 00 B4 1C 94 81 06 E2 C4 00"},
        {"abc", 3, "3C 66 00 00 B4 1C 94 81 06 E2 C4 00"},
        {"x", 1, "91 60 00 00 8D 78 68 93 00"},
        {"x", 2, "84 61 00 00 BF 55 97 8D 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " at level " + std::to_string(c.level));
        // Pins exact bytes, so any change in the model, the coder or the header shows up here
        // first.
        EXPECT_EQ(Compress(Str(c.input), c.level), Hex(c.stream));
    }
}


// Concatenates regular files under dir (sorted, recursively) up to limit bytes.
Bytes ReadTree(const std::string& dir, size_t limit) {
    std::vector<std::filesystem::path> paths;
    std::error_code ec;
    // The error_code overloads mean a missing or unreadable directory yields fewer or no bytes
    // instead of throwing. Sorting makes the concatenation the same on every run.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec)) paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    Bytes r;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // r.size() never exceeds limit, so limit - r.size() cannot wrap. The last file is cut to
        // fill exactly up to the limit.
        r.insert(r.end(), b.begin(), b.begin() + std::min(b.size(), limit - r.size()));
        if (r.size() == limit) break;
    }
    return r;
}

void ExpectRoundTrip(const Bytes& data, int32_t level) {
    Bytes packed = Compress(data, level);
    // The header word is 0x6000 | (memory - 1) << 4 | (order - 1), stored low byte first. Order 16
    // with 255 MiB gives 0x6FEF, the bytes EF 6F.
    ASSERT_EQ(packed[0] | (packed[1] << 8), 0x6000 | ((mox::PPM_SA[level] - 1) << 4) | (mox::PPM_MO[level] - 1));
    // Empty data is not decoded, because a preset of 0 is refused with "OutSize must be set".
    if (data.empty()) return;
    Bytes back = Decompress(packed, int32_t(data.size()));
    ASSERT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "data differs";
}

std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const mox::Exception& e) {
        // Only mox::Exception is turned into its message; other exceptions reach the test
        // framework.
        return e.Message();
    }
    return "no error";
}

TEST(PPMBuffer, HeaderWordsAndLevelClamping) {
    const Bytes abc = Str("abc");
    const Bytes l1 = Compress(abc, 1), l3 = Compress(abc, 3);
    EXPECT_EQ(Bytes(l1.begin(), l1.begin() + 4), Hex("91 60 00 00"));
    EXPECT_EQ(Bytes(l3.begin(), l3.begin() + 4), Hex("3C 66 00 00"));
    // Levels below 1 clamp to level 1 and levels above 3 clamp to level 3, including the int32
    // extremes.
    for (int32_t level : {0, -1, INT32_MIN}) EXPECT_EQ(Compress(abc, level), l1) << level;
    for (int32_t level : {4, 100, INT32_MAX}) EXPECT_EQ(Compress(abc, level), l3) << level;
}

TEST(PPMBuffer, OrderTableChangeKeepsOlderStreamsReadable) {
    PPMTables keep;
    const Bytes text = ReadTree("/usr/share/common-licenses", 64 << 10);
    const Bytes before = Compress(text, 2);
    // The order is read from each stream's header, not from the table. The stream written before
    // the change and the one written after both decode with the changed table.
    mox::PPM_MO[2] = 6;
    const Bytes after = Compress(text, 2);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 4), Hex("85 61 00 00"));
    EXPECT_EQ(Decompress(before, int32_t(text.size())), text);
    EXPECT_EQ(Decompress(after, int32_t(text.size())), text);
}

TEST(PPMBuffer, HeaderWordRange) {
    // Order 16 with 255 MiB and no restart codes the same bytes with any memory size, so
    // the header can be patched to the largest word, $6FFF.
    PPMTables keep;
    mox::PPM_MO[3] = 16;
    mox::PPM_SA[3] = 255;
    const Bytes text = Str("header words from $6000 to $6FFF are accepted");
    Bytes packed = Compress(text, 3);
    ASSERT_EQ(Bytes(packed.begin(), packed.begin() + 4), Hex("EF 6F 00 00"));
    // Raises the memory field from 0xFE to 0xFF while keeping order 16. Only this byte changes.
    packed[0] = 0xFF;
    EXPECT_EQ(Decompress(packed, int32_t(text.size())), text);

    const std::string bad = "PPM Decompression error";
    // The bad headers are: words below $6000 and above $6FFF; 0x6090, whose order field gives
    // order 1, which the model refuses; and non-zero third or fourth bytes.
    for (const char* header : {"FF 5F 00 00", "00 70 00 00", "90 60 00 00", "91 60 00 01", "91 60 01 00"}) {
        Bytes stream = Hex(std::string(header) + " 79 97 F7 3C 80 A4 00");
        EXPECT_EQ(ErrorOf([&] { Decompress(stream, 3); }), bad) << header;
    }
    // Headers cut to 0 to 3 bytes. out starts non-null and must be null after the throw.
    for (size_t n = 0; n < 4; ++n) {
        Bytes cut = Hex("91 60 00 00");
        cut.resize(n);
        EXPECT_EQ(ErrorOf([&] {
                      void* out = &cut;  // must come back nullptr
                      int32_t size = 3;
                      try {
                          mox::PPMDecompressBuf(cut.data(), int32_t(n), out, size);
                      } catch (...) {
                          EXPECT_EQ(out, nullptr);
                          throw;
                      }
                  }),
                  bad)
            << n;
    }
}

TEST(PPMBuffer, Failures) {
    const Bytes empty = Hex("91 60 00 00 FF 28 2C 1B 00");
    for (int32_t preset : {1, 1000}) {
        // A stream that decodes to nothing is an error whatever the preset.
        EXPECT_EQ(ErrorOf([&] { Decompress(empty, preset); }), "PPM Decompression error");
    }
    const Bytes abc = Hex("91 60 00 00 79 97 F7 3C 80 A4 00");
    for (int32_t preset : {0, -1}) {
        void* out = reinterpret_cast<void*>(1);
        int32_t size = preset;
        EXPECT_EQ(ErrorOf([&] { mox::PPMDecompressBuf(abc.data(), int32_t(abc.size()), out, size); }),
                  "PPM DecpmpressBuf: OutSize must be set");
        EXPECT_EQ(out, nullptr);
    }
    // More data than the preset size: an error, nothing written past the block.
    EXPECT_EQ(ErrorOf([&] { Decompress(abc, 2); }), "PPM Decompression error");
    // A preset above the real size gives the shorter result.
    EXPECT_EQ(Decompress(abc, 10), Str("abc"));
    // A very large preset must still decode the 3 bytes without raising.
    EXPECT_EQ(ErrorOf([&] { Decompress(abc, INT32_MAX / 4); }), "no error");

    void* out = nullptr;
    int32_t size = 0;
    // A negative input length, and a null input with a positive length, are both refused.
    EXPECT_EQ(ErrorOf([&] { mox::PPMCompressBuf(abc.data(), -1, out, size, 1); }), "PPM Compression error");
    EXPECT_EQ(ErrorOf([&] { mox::PPMCompressBuf(nullptr, 5, out, size, 1); }), "PPM Compression error");
    EXPECT_EQ(out, nullptr);
    // The preset is set to 3 inside the call, so only the negative input length can cause the
    // error.
    EXPECT_EQ(ErrorOf([&] { mox::PPMDecompressBuf(abc.data(), -1, out, size = 3); }), "PPM Decompression error");
}

TEST(PPMBuffer, TableEntriesOutsideTheModel) {
    PPMTables keep;
    struct {
        uint8_t order, mib;
    } cases[] = {{0, 10}, {1, 10}, {17, 10}, {255, 10}, {5, 0}};
    for (auto c : cases) {
        mox::PPM_MO[2] = c.order;
        mox::PPM_SA[2] = c.mib;
        void* out = reinterpret_cast<void*>(1);
        int32_t size = 7;
        EXPECT_EQ(ErrorOf([&] { mox::PPMCompressBuf("abc", 3, out, size, 2); }), "PPM Compression error")
            << int(c.order) << " " << int(c.mib);
        EXPECT_EQ(out, nullptr);
    }
    mox::PPM_MO[2] = 16;  // the ends of the range work
    mox::PPM_SA[2] = 1;
    ExpectRoundTrip(Str("order sixteen in one MiB"), 2);
}

// Text, source and machine code that every Debian system has, and generated data.
TEST(PPMBuffer, RoundTripsOfRealData) {
    const Bytes text = ReadTree("/usr/share/common-licenses", 256 << 10);
    const Bytes source = ReadTree("/usr/lib/x86_64-linux-gnu/perl-base", 1 << 20);
    const Bytes code = ReadTree("/usr/bin", 1 << 20);
    // Trees missing on a host give empty inputs, which ExpectRoundTrip accepts. At least one tree
    // must supply bytes.
    ASSERT_GT(text.size() + source.size() + code.size(), 0u);
    for (int32_t level = 1; level <= 3; ++level) {
        SCOPED_TRACE(level);
        ExpectRoundTrip(text, level);
        ExpectRoundTrip(source, level);
        ExpectRoundTrip(code, level);
    }
}

TEST(PPMBuffer, RoundTripsOfGeneratedData) {
    std::mt19937 rng(7);
    std::vector<Bytes> inputs;
    inputs.push_back(Bytes(1, 0));
    inputs.push_back(Bytes(1, 0xFF));
    inputs.push_back(Bytes(200000, 0));  // a long run: halving at the model order
    Bytes all;
    for (int r = 0; r < 40; ++r)
        for (int i = 0; i < 256; ++i) all.push_back(uint8_t(i));
    inputs.push_back(all);
    Bytes skewed;  // few symbols, very uneven: halving with removals
    // Seven times in eight 'a', otherwise 'b'. One time in 64, one is added, turning 'a' into 'b'
    // or 'b' into 'c'.
    for (int i = 0; i < 150000; ++i) skewed.push_back(uint8_t("aaaaaaab"[rng() % 8] + (rng() % 64 == 0)));
    inputs.push_back(skewed);
    Bytes periodic;
    // A period-13 pattern of values 0 to 12, with 100 added at every thousandth byte.
    for (int i = 0; i < 100000; ++i) periodic.push_back(uint8_t((i * 7) % 13 + (i % 1000 == 0) * 100));
    inputs.push_back(periodic);
    for (int32_t level = 1; level <= 3; ++level) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(std::to_string(level) + "/" + std::to_string(i));
            ExpectRoundTrip(inputs[i], level);
        }
    }
}

// One MiB of model memory forces restarts at every level; random bytes restart the
// default ppmNormal model too.
TEST(PPMBuffer, RoundTripsThroughRestarts) {
    {
        // The scope ends the table changes before the second part, which runs with the default
        // level 2 table.
        PPMTables keep;
        const Bytes text = ReadTree("/usr/lib/x86_64-linux-gnu/perl-base", 400 << 10);
        std::mt19937 rng(11);
        Bytes random(200000);
        for (auto& b : random) b = uint8_t(rng());
        for (int32_t level = 1; level <= 3; ++level) {
            SCOPED_TRACE(level);
            // One MiB for the level under test forces the model to restart during both inputs.
            mox::PPM_SA[level] = 1;
            ExpectRoundTrip(text, level);
            ExpectRoundTrip(random, level);
        }
    }
    // ppmNormal (order 5, 25 MiB) first runs out of memory after some 760,000 random bytes.
    std::mt19937 rng(12);
    Bytes random(1 << 20);
    for (auto& b : random) b = uint8_t(rng());
    ExpectRoundTrip(random, 2);
}

// Streams long enough to reach what the six short ones never do: halving with and without
// removals, contexts halved back to one state, the escape estimate's growth, mask stamp
// wraps, and (with 1 MiB of model memory) four restarts each. Expected lengths and FNV-1a
// digests come from a separate plain model of the format, written without this code.
uint32_t Lcg(uint32_t& x) {
    x = x * 1664525u + 1013904223u;
    // Keeps the top eight bits, 0 to 255.
    return x >> 24;
}

uint64_t Fnv1a(const Bytes& b) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

Bytes NoisyAb(size_t n, uint32_t seed) {  // "abab..." with one byte in 32 random
    Bytes r;
    for (size_t i = 0; i < n; ++i) {
        uint32_t k = Lcg(seed);
        // k is below 8 for 8 of 256 values, so one byte in 32 is replaced by a further random
        // byte. The rest alternate 'a' and 'b' by position.
        r.push_back(uint8_t(k < 8 ? Lcg(seed) : 'a' + (i & 1)));
    }
    return r;
}

Bytes Words(size_t n, uint32_t seed) {  // 64 words of 1 to 7 letters, some lines
    const char letters[] = "etaoinshrdlu";
    std::vector<Bytes> vocab;
    for (int i = 0; i < 64; ++i) {
        // Word lengths 1 to 7 from twelve letters. Below, 16 of 256 draws, one separator in 16,
        // end a line.
        uint32_t len = 1 + Lcg(seed) % 7;
        Bytes w;
        for (uint32_t k = 0; k < len; ++k) w.push_back(uint8_t(letters[Lcg(seed) % 12]));
        vocab.push_back(w);
    }
    Bytes r;
    while (r.size() < n) {
        const Bytes& w = vocab[Lcg(seed) % 64];
        r.insert(r.end(), w.begin(), w.end());
        r.push_back(Lcg(seed) < 16 ? '\n' : ' ');
    }
    r.resize(n);
    return r;
}

Bytes LcgBytes(size_t n, uint32_t seed) {
    Bytes r(n);
    for (auto& b : r) b = uint8_t(Lcg(seed));
    return r;
}

TEST(PPMBuffer, LongStreamsMatchAPlainModel) {
    PPMTables keep;
    struct Case {
        Bytes in;
        uint8_t order, mib;
        size_t size;
        uint64_t digest;
    };
    const Case cases[] = {
        {NoisyAb(60000, 1), 2, 10, 4041, 0x42200bb425f0a724ull},
        {NoisyAb(60000, 1), 5, 25, 4272, 0xee01a83e89f2402aull},
        {Words(80000, 2), 13, 100, 14674, 0x5cdb362097746411ull},
        {LcgBytes(100000, 3), 2, 1, 101982, 0x54c246bd43214fafull},
        {LcgBytes(100000, 4), 16, 1, 102030, 0x472494ce5db1c76aull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.order) + "/" + std::to_string(c.mib));
        // Each case overrides level 1's order and memory, so the header and model follow the case.
        mox::PPM_MO[1] = c.order;
        mox::PPM_SA[1] = c.mib;
        const Bytes packed = Compress(c.in, 1);
        // The length and digest must equal the values from the separate model, which pins the
        // exact stream, not just the round trip.
        EXPECT_EQ(packed.size(), c.size);
        EXPECT_EQ(Fnv1a(packed), c.digest);
        EXPECT_TRUE(Decompress(packed, int32_t(c.in.size())) == c.in);
    }
}

TEST(PPMBuffer, ThreadsGiveTheSameBytes) {
    const Bytes text = ReadTree("/usr/lib/x86_64-linux-gnu/perl-base", 512 << 10);
    const Bytes alone = Compress(text, 2);
    Bytes results[4];
    std::vector<std::thread> threads;
    // Two threads per level run at once. Each writes only its own slot in results, so matching the
    // single-thread stream shows concurrent calls do not change the output.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { results[t] = Compress(text, t % 2 ? 2 : 1); });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(results[1] == alone);
    EXPECT_TRUE(results[3] == alone);
    EXPECT_TRUE(results[0] == results[2]);
    Bytes back[2];
    std::thread a([&] { back[0] = Decompress(alone, int32_t(text.size())); });
    std::thread b([&] { back[1] = Decompress(results[0], int32_t(text.size())); });
    a.join();
    b.join();
    EXPECT_TRUE(back[0] == text);
    EXPECT_TRUE(back[1] == text);
}

// Damage never crashes, hangs or writes past the block: the result is the error or a
// decoded size within the preset.
void ExpectSafeDecode(const Bytes& stream, int32_t preset) {
    Bytes exact(stream);  // exact size, so that the sanitizers see any read past the end
    void* out = nullptr;
    int32_t size = preset;
    try {
        mox::PPMDecompressBuf(exact.data(), int32_t(exact.size()), out, size);
    } catch (const mox::Exception& e) {
        ASSERT_EQ(e.Message(), "PPM Decompression error");
        ASSERT_EQ(out, nullptr);
        return;
    }
    // On success, the buffer must be non-null and the size between 1 and the preset.
    ASSERT_NE(out, nullptr);
    ASSERT_GE(size, 1);
    ASSERT_LE(size, preset);
    mox::FreeMem(out);
}

TEST(PPMBuffer, DamagedStreams) {
    const Bytes text = ReadTree("/usr/share/common-licenses", 1500);
    std::mt19937 rng(3);
    for (int32_t level = 1; level <= 3; ++level) {
        SCOPED_TRACE(level);
        const Bytes packed = Compress(text, level);
        const int32_t n = int32_t(text.size());
        // Every prefix is tried, from empty to one byte short of the full stream.
        for (size_t cut = 0; cut < packed.size(); ++cut) ExpectSafeDecode(Bytes(packed.begin(), packed.begin() + cut), n);
        for (int flip = 0; flip < 200; ++flip) {
            Bytes bad(packed);
            // Bits 0 to 31 are skipped, so the four header bytes stay intact and only the body is
            // damaged. For a 100-byte stream, bit is drawn from 32 to 799.
            size_t bit = 32 + rng() % ((bad.size() - 4) * 8);
            bad[bit / 8] ^= uint8_t(1 << (bit % 8));
            ExpectSafeDecode(bad, n);
        }
        for (uint8_t fill : {0x00, 0xFF}) {
            Bytes flat(packed.size(), fill);
            // Keeps the real header over a flat body. Decoding is tried with the true size and
            // with 65536.
            std::copy(packed.begin(), packed.begin() + 4, flat.begin());
            ExpectSafeDecode(flat, n);
            ExpectSafeDecode(flat, 1 << 16);
        }
    }
}

}  // namespace
