// ZLIBDecompressBuf on arbitrary bytes, checked against zlib's own inflate driven as the
// adapter drove it before it decoded through libdeflate; and a round trip through
// ZLIBCompressBuf.
//
// Input: a 16-bit little-endian word, then the stream. The word's low 14 bits are the size
// estimate (each stream is decoded with it and with none); bit 14 gives the stream the
// header deflate writes (32 KiB window, check bits right), so that mutations of the data get
// past the header check; bit 15 writes the right Adler-32 after the deflate data, so that mutations of the
// data get past the checksum to where the two decoders could differ.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "mox/engines.h"

namespace {

using Bytes = std::vector<uint8_t>;

// zlib's verdict, with the adapter's former output sizes: first the estimate (or the input
// rounded up to 256) within the 1032-fold cap, then growing by at least that step and at
// least doubling, in case zlib's verdict ever depends on where its output grew (a strict
// build checks distances against the header's window, which across such a step differs).
// The content, or false for anything ZLIBDecompressBuf must refuse; why is zlib's message.
bool Inflate(const uint8_t* in, int32_t n, int32_t estimate, Bytes& out, const char*& why) {
    const int64_t step = (int64_t(n) + 255) & ~int64_t(255);
    int64_t size = std::min(estimate != 0 ? int64_t(estimate) : step, int64_t(n) * 1032 + 1024);
    out.assign(size_t(size), 0);
    z_stream z{};
    why = nullptr;
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = uInt(n);
    int r;
    for (;;) {
        z.next_out = out.data() + z.total_out;
        z.avail_out = uInt(out.size() - z.total_out);
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK || z.avail_out != 0) break;
        out.resize(out.size() + size_t(std::max(step, int64_t(out.size()))));
    }
    why = z.msg;
    out.resize(z.total_out);
    inflateEnd(&z);
    return r == Z_STREAM_END && !out.empty();
}

// The streams libdeflate 1.14 decodes and zlib refuses are those holding one of six invalid
// constructs no encoder writes (engines.h lists them). Each needs an Adler-32 that matches
// what libdeflate makes of it, so no damaged stream gets there, only a crafted one. Telling
// them apart costs a second pass over every symbol (about as long as libdeflate's own
// decoding), which the adapter does not pay; there it returns libdeflate's reading. Here a
// plain decoder written from RFC 1950/1951 reads them as libdeflate does and names the
// first one it meets by the message zlib refuses it with; a refusal by zlib may become data
// only when that message is zlib's and the output is libdeflate's and this reader's. Fuzzing
// found no other difference.
class Reference {
public:
    Reference(const uint8_t* in, size_t n) : FIn(in), FSize(n), FLimit(n * 1032 + 1024) {}

    // True when the stream reads, by RFC 1950/1951 and the six constructs, to a non-empty
    // content with a matching Adler-32; Construct() then names the first construct met.
    bool Read() {
        if (FSize < 2 || (FIn[0] & 0x0F) != 8 || FIn[0] >> 4 > 7 || (FIn[1] & 0x20) != 0 ||
            (FIn[0] << 8 | FIn[1]) % 31 != 0)
            return false;
        FPos = 2;
        for (bool last = false; !last;) {
            uint32_t type;
            if (!Bits(1, type)) return false;
            last = type != 0;
            if (!Bits(2, type)) return false;
            const bool ok = type == 0 ? Stored() : type == 1 ? Fixed() : type == 2 ? Dynamic() : false;
            if (!ok) return false;
        }
        FCount = 0;  // the checksum starts at the next byte
        if (FSize - FPos < 4 || Out.empty()) return false;
        uint32_t stored = 0;
        for (size_t i = 0; i < 4; ++i) stored = stored << 8 | FIn[FPos + i];
        return stored == adler32(adler32(0, nullptr, 0), Out.data(), uInt(Out.size()));
    }
    const char* Construct() const { return FConstruct; }
    Bytes Out;

private:
    // A canonical code (RFC 1951, 3.2.2), decoded a bit at a time. Besides complete codes it
    // holds the one-symbol code of one bit and the empty code, where the decoder allows them.
    struct Code {
        int count[16] = {};
        std::vector<int> symbols;
    };
    enum Kind { kLengths, kLiterals, kDistances };

    bool Bits(int n, uint32_t& v) {
        v = 0;
        for (int i = 0; i < n; ++i) {
            if (FCount == 0) {
                if (FPos == FSize) return false;
                FByte = FIn[FPos++];
                FCount = 8;
            }
            v |= uint32_t(FByte & 1) << i;
            FByte >>= 1;
            --FCount;
        }
        return true;
    }
    void Met(const char* zlibSays) {
        if (FConstruct == nullptr) FConstruct = zlibSays;
    }

    // Over-subscribed codes are refused; incomplete ones too, except a literal/length or
    // distance code of one symbol in one bit, and an empty distance code.
    static bool Build(Code& c, const uint8_t* lengths, int n, Kind kind) {
        for (int s = 0; s < n; ++s) c.count[lengths[s]]++;
        c.count[0] = 0;
        int offsets[16] = {};
        int left = 1;
        for (int bits = 1; bits < 16; ++bits) {
            left = 2 * left - c.count[bits];
            if (left < 0) return false;
            if (bits < 15) offsets[bits + 1] = offsets[bits] + c.count[bits];
        }
        c.symbols.assign(size_t(offsets[15] + c.count[15]), 0);
        for (int s = 0; s < n; ++s)
            if (lengths[s] != 0) c.symbols[size_t(offsets[lengths[s]]++)] = s;
        const bool oneSymbol = c.symbols.size() == 1 && c.count[1] == 1;
        return left == 0 || (kind != kLengths && oneSymbol) || (kind == kDistances && c.symbols.empty());
    }
    bool Decode(const Code& c, Kind kind, int& symbol) {
        uint32_t bit;
        if (c.symbols.size() <= 1) {
            // One bit whatever the code holds: the unused word of a one-symbol code reads as
            // that symbol, a word of an empty distance code as distance 1.
            if (!Bits(1, bit)) return false;
            symbol = c.symbols.empty() ? 0 : c.symbols[0];
            if (c.symbols.empty() || bit != 0)
                Met(kind == kLiterals ? "invalid literal/length code" : "invalid distance code");
            return true;
        }
        for (int bits = 1, code = 0, first = 0, index = 0; bits < 16; ++bits) {
            if (!Bits(1, bit)) return false;
            code |= int(bit);
            if (code - first < c.count[bits]) {
                symbol = c.symbols[size_t(index + code - first)];
                return true;
            }
            index += c.count[bits];
            first = (first + c.count[bits]) << 1;
            code <<= 1;
        }
        return false;
    }

    bool Stored() {
        FCount = 0;
        if (FSize - FPos < 4) return false;
        const size_t len = size_t(FIn[FPos] | FIn[FPos + 1] << 8);
        if ((len ^ size_t(FIn[FPos + 2] | FIn[FPos + 3] << 8)) != 0xFFFF) return false;
        FPos += 4;
        if (FSize - FPos < len || Out.size() + len > FLimit) return false;
        Out.insert(Out.end(), FIn + FPos, FIn + FPos + len);
        FPos += len;
        return true;
    }
    bool Fixed() {
        uint8_t lengths[288 + 32];
        std::memset(lengths, 8, 144);
        std::memset(lengths + 144, 9, 112);
        std::memset(lengths + 256, 7, 24);
        std::memset(lengths + 280, 8, 8);
        std::memset(lengths + 288, 5, 32);
        Code literals, distances;
        Build(literals, lengths, 288, kLiterals);
        Build(distances, lengths + 288, 32, kDistances);
        return Symbols(literals, distances);
    }
    bool Dynamic() {
        static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        uint32_t hlit, hdist, hclen, v;
        if (!Bits(5, hlit) || !Bits(5, hdist) || !Bits(4, hclen)) return false;
        hlit += 257;
        hdist += 1;
        if (hlit > 286 || hdist > 30) Met("too many length or distance symbols");
        uint8_t lengths[288 + 32] = {};
        for (uint32_t i = 0; i < hclen + 4; ++i) {
            if (!Bits(3, v)) return false;
            lengths[order[i]] = uint8_t(v);
        }
        Code codeLengths;
        if (!Build(codeLengths, lengths, 19, kLengths)) return false;
        std::memset(lengths, 0, sizeof lengths);
        for (uint32_t i = 0; i < hlit + hdist;) {
            int symbol;
            if (!Decode(codeLengths, kLengths, symbol)) return false;
            if (symbol < 16) {
                lengths[i++] = uint8_t(symbol);
                continue;
            }
            if (symbol == 16 && i == 0) return false;
            const uint8_t repeated = symbol == 16 ? lengths[i - 1] : 0;
            if (!Bits(symbol == 16 ? 2 : symbol == 17 ? 3 : 7, v)) return false;
            uint32_t times = v + (symbol == 16 ? 3 : symbol == 17 ? 3 : 11);
            if (i + times > hlit + hdist) {
                Met("invalid bit length repeat");
                times = hlit + hdist - i;
            }
            while (times-- != 0) lengths[i++] = repeated;
        }
        if (lengths[256] == 0) return false;
        Code literals, distances;
        return Build(literals, lengths, int(hlit), kLiterals) &&
               Build(distances, lengths + hlit, int(hdist), kDistances) && Symbols(literals, distances);
    }
    bool Symbols(const Code& literals, const Code& distances) {
        static const uint16_t lengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static const uint16_t distanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                  33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                  1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
        for (;;) {
            int symbol;
            uint32_t extra;
            if (!Decode(literals, kLiterals, symbol)) return false;
            if (symbol < 256) {
                if (Out.size() == FLimit) return false;
                Out.push_back(uint8_t(symbol));
                continue;
            }
            if (symbol == 256) return true;
            if (symbol > 285) {
                Met("invalid literal/length code");  // read as 285
                symbol = 285;
            }
            symbol -= 257;
            if (!Bits(lengthExtra[symbol], extra)) return false;
            const size_t length = lengthBase[symbol] + extra;
            if (!Decode(distances, kDistances, symbol)) return false;
            if (symbol > 29) {
                Met("invalid distance code");  // read as 29
                symbol = 29;
            }
            if (!Bits(symbol < 4 ? 0 : symbol / 2 - 1, extra)) return false;
            const size_t distance = distanceBase[symbol] + extra;
            if (distance > Out.size() || Out.size() + length > FLimit) return false;
            for (size_t k = 0; k < length; ++k) Out.push_back(Out[Out.size() - distance]);
        }
    }

    const uint8_t* FIn;
    size_t FSize, FPos = 0;
    size_t FLimit;
    uint8_t FByte = 0;
    int FCount = 0;
    const char* FConstruct = nullptr;
};

// libdeflate's own reading of the stream: what the adapter returns in the cases above.
bool Libdeflate(const uint8_t* in, size_t n, Bytes& out) {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    out.assign(n * 1032 + 1024, 0);
    size_t used = 0, produced = 0;
    const bool ok = d != nullptr && libdeflate_zlib_decompress_ex(d, in, n, out.data(), out.size(),
                                                                   &used, &produced) == LIBDEFLATE_SUCCESS;
    libdeflate_free_decompressor(d);
    out.resize(ok ? produced : 0);
    return ok && produced != 0;
}

// True when zlib refused the stream for one of the six constructs and libdeflate's reading
// is the reference's; expected is then that reading.
bool LibdeflateReadsAConstruct(const Bytes& stream, const char* why, Bytes& expected) {
    Reference reference(stream.data(), stream.size());
    return why != nullptr && reference.Read() && reference.Construct() != nullptr &&
           std::strcmp(reference.Construct(), why) == 0 && Libdeflate(stream.data(), stream.size(), expected) &&
           expected == reference.Out;
}

void Check(const Bytes& stream, int32_t estimate) {
    const int32_t n = int32_t(stream.size());
    void* out = reinterpret_cast<void*>(1);
    int32_t outBytes = -1;
    mox::ZLIBDecompressBuf(stream.data(), n, estimate, out, outBytes);
    Bytes expected;
    const char* why = nullptr;
    if (!Inflate(stream.data(), n, estimate, expected, why)) {
        expected.clear();
        if (out != nullptr && !LibdeflateReadsAConstruct(stream, why, expected)) __builtin_trap();
    }
    if (!expected.empty()) {
        if (outBytes != int32_t(expected.size()) || std::memcmp(out, expected.data(), expected.size()) != 0)
            __builtin_trap();
    } else if (out != nullptr || outBytes != 0) {
        __builtin_trap();
    }
    mox::FreeMem(out);
}

// Gives the stream the header deflate writes, keeping the dictionary and level bits.
void SetDeflateHeader(Bytes& s) {
    if (s.size() < 2) return;
    s[0] = 0x78;
    s[1] = uint8_t(s[1] & 0xE0);
    s[1] = uint8_t(s[1] + (31 - (0x7800 + s[1]) % 31) % 31);
}

// Writes the Adler-32 of the raw deflate data's content after its end, where room is left.
void SetAdler(Bytes& s) {
    if (s.size() < 2) return;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    Bytes out(s.size() * 1032 + 1024);
    size_t used = 0, produced = 0;
    if (d != nullptr && libdeflate_deflate_decompress_ex(d, s.data() + 2, s.size() - 2, out.data(), out.size(),
                                                         &used, &produced) == LIBDEFLATE_SUCCESS) {
        const uLong a = adler32(adler32(0, nullptr, 0), out.data(), uInt(produced));
        const size_t at = 2 + used;
        for (int i = 0; i < 4 && at + size_t(i) < s.size(); ++i) s[at + size_t(i)] = uint8_t(a >> (24 - 8 * i));
    }
    libdeflate_free_decompressor(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1 << 20)) return 0;
    const uint16_t word = uint16_t(data[0] | (data[1] << 8));
    const int32_t estimate = word & 0x3FFF;
    Bytes stream(data + 2, data + size);
    if (word & 0x4000) SetDeflateHeader(stream);
    if (word & 0x8000) SetAdler(stream);
    const int32_t n = int32_t(stream.size());

    Check(stream, estimate);
    Check(stream, 0);

    void* packed = nullptr;
    int32_t packedBytes = 0;
    mox::ZLIBCompressBuf(stream.data(), n, packed, packedBytes, uint8_t(data[0] % 10));
    void* back = nullptr;
    int32_t backBytes = 0;
    mox::ZLIBDecompressBuf(packed, packedBytes, data[1] & 1 ? n : 0, back, backBytes);
    if (backBytes != n || (n > 0 && std::memcmp(back, stream.data(), size_t(n)) != 0)) __builtin_trap();
    mox::FreeMem(packed);
    mox::FreeMem(back);
    return 0;
}
