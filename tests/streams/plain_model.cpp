/*
 * Parses and builds the stream container byte by byte, so that the stream tests have a reading to
 * hold the library against. WalkChain reads the 128-byte header and applies the header rules in a
 * fixed order. It then follows each record's next offset for the header's block count, counts any
 * sound blocks that go on behind that chain, and reports the first rule broken as the Chain's
 * outcome. ReadContainer takes that walk and checks the password against the header's check block.
 * Only for a Content walk does it decrypt, decompress and CRC-check every block in order.
 * WriteContainer goes the other way: HeaderBytes and PackBlock build the header and each stored
 * block, and WriteExtras adds bytes a reader must step over.
 */
#include "streams/plain_model.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "containers/outside_codecs.h"
#include "mox/engines.h"
#include "mox/rtl.h"

namespace plainmodel {

namespace {

// Bounds both the end of the gap and the summed true sizes; e.g. a gap of 0x7FFFFFFF gives 128 +
// 0x7FFFFFFF, past the bound, so the header is refused.
constexpr uint64_t kInt32Max = 0x7FFFFFFF;
// The first record sits at kHeader plus the gap; each record is four 32-bit fields.
constexpr size_t kHeader = 128, kRecord = 16;
// The model holds a decoded block in memory; no valid test container comes near this.
constexpr uint32_t kLargestBlock = 256u << 20;

using moxtest::Get32;
using moxtest::Put32;

enum class Engine { None, Zlib, Ppm, Bzip2 };

// Engine and strength parameter of a level byte.
Engine EngineOf(uint8_t level, int* parameter) {
    // Levels 1, 2 and 5 give zlib at 1, 5 and 9; levels 3, 4 and 6 give PPM at 2, 3 and 1; levels
    // 7, 8 and 9 give bzip2 at 2, 6 and 9. Any other byte gives None, for which Compress and
    // Decompress return nothing.
    switch (level) {
        case 1: *parameter = 1; return Engine::Zlib;
        case 2: *parameter = 5; return Engine::Zlib;
        case 5: *parameter = 9; return Engine::Zlib;
        case 3: *parameter = 2; return Engine::Ppm;
        case 4: *parameter = 3; return Engine::Ppm;
        case 6: *parameter = 1; return Engine::Ppm;
        case 7: *parameter = 2; return Engine::Bzip2;
        case 8: *parameter = 6; return Engine::Bzip2;
        case 9: *parameter = 9; return Engine::Bzip2;
        default: *parameter = 0; return Engine::None;
    }
}

// A None level yields nullopt, which PackBlock turns into an invalid_argument. The PPM output
// buffer comes from the library, is copied into a vector and is then released with FreeMem.
std::optional<Bytes> Compress(const Bytes& plain, uint8_t level) {
    int parameter = 0;
    switch (EngineOf(level, &parameter)) {
        case Engine::Zlib: return moxtest::TryZlib(plain, parameter);
        case Engine::Bzip2: return moxtest::TryBzip2(plain, parameter);
        case Engine::Ppm: {
            void* out = nullptr;
            int32_t n = 0;
            mox::PPMCompressBuf(plain.data(), static_cast<int32_t>(plain.size()), out, n, parameter);
            Bytes packed(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + n);
            mox::FreeMem(out);
            return packed;
        }
        case Engine::None: break;
    }
    return std::nullopt;
}

// trueSize is the size every engine must reproduce. The PPM path maps an exception, a negative
// count or any other length to nullopt, so ReadContainer reports such a block as damaged.
std::optional<Bytes> Decompress(const Bytes& packed, uint8_t level, uint32_t trueSize) {
    int parameter = 0;
    switch (EngineOf(level, &parameter)) {
        case Engine::Zlib: return moxtest::TryUnzlib(packed, trueSize);
        case Engine::Bzip2: return moxtest::TryUnbzip2(packed, trueSize);
        case Engine::Ppm: {
            void* out = nullptr;
            int32_t n = static_cast<int32_t>(trueSize);
            try {
                mox::PPMDecompressBuf(packed.data(), static_cast<int32_t>(packed.size()), out, n);
            } catch (const mox::Exception&) {
                return std::nullopt;
            }
            Bytes plain(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + (n > 0 ? n : 0));
            mox::FreeMem(out);
            if (plain.size() != trueSize) return std::nullopt;
            return plain;
        }
        case Engine::None: break;
    }
    return std::nullopt;
}

// The model's own check pattern; readers compare only the CRC of what they decrypt.
Bytes CheckPattern() {
    // 100 bytes, the length of the check block from offset 28 to 128; the uint8_t cast wraps 0x3C
    // + 5 * i past 255.
    Bytes p(100);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(0x3C + 5 * i);
    return p;
}

// Keeps the stored bits, so a stored 0xFFFFFFFF reads as -1 and trips the negative-value checks
// below.
int32_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

// Takes the chain by value, so a refusal keeps the header and the records gathered before it,
// which CutShort and DumpChain rely on.
Chain Refuse(Chain c, Outcome o, std::string why) {
    c.outcome = o;
    c.why = std::move(why);
    return c;
}

}  // namespace

const char* OutcomeName(Outcome o) {
    switch (o) {
        case Outcome::Content: return "content";
        case Outcome::Raw: return "raw";
        case Outcome::NoPassword: return "no password";
        case Outcome::InvalidPassword: return "invalid password";
        case Outcome::DamagedHeader: return "damaged header";
        case Outcome::DamagedChain: return "damaged chain";
        case Outcome::DamagedBlock: return "damaged block";
        case Outcome::Interrupted: return "interrupted";
        case Outcome::CutShort: return "cut short";
        case Outcome::LoweredCount: return "lowered count";
    }
    return "?";
}

Chain WalkChain(const Bytes& s) {
    Chain c;
    // Here the header fields stay unread; DumpChain tells this case apart by the exact "no header"
    // reason.
    if (s.size() < kHeader || std::memcmp(s.data(), "QTZB", 4) != 0) return Refuse(c, Outcome::Raw, "no header");
    Header& h = c.header;
    h.blockSize = Signed(Get32(s, 4));
    h.checkValue = Get32(s, 8);
    h.numBlocks = Signed(Get32(s, 12));
    std::memcpy(h.version, s.data() + 16, 4);
    h.level = s[20];
    h.crcMode = s[21];
    h.encMethod = s[22];
    h.customHeaderSize = Signed(Get32(s, 23));
    h.reserved = s[27];
    h.checkBlock.assign(s.begin() + 28, s.begin() + 128);
    // A level byte of 0 still leaves the parsed header in the chain for DumpChain to print.
    if (h.level == 0) return Refuse(c, Outcome::Raw, "level byte 0");

    if (h.blockSize < 1) return Refuse(c, Outcome::DamagedHeader, "block size below 1");
    if (h.customHeaderSize < 0) return Refuse(c, Outcome::DamagedHeader, "negative gap");
    if (kHeader + uint64_t(h.customHeaderSize) > kInt32Max) return Refuse(c, Outcome::DamagedHeader, "gap past 2 GiB");
    if (h.numBlocks < 0) return Refuse(c, Outcome::DamagedHeader, "negative block count");
    // Checked after the damage rules, so a damaged header outranks the in-progress mark, and no
    // record is walked once it is set.
    if (h.reserved != 0) return Refuse(c, Outcome::Interrupted, "marked as being written");

    const uint64_t size = s.size();
    // A record at p: 0 when it does not fit at all, else its fields.
    auto recordAt = [&](uint64_t p, Record& r) {
        // Testing p > size first keeps size - p from wrapping around.
        if (p > size || size - p < kRecord) return false;
        r.offset = p;
        r.packedSize = Get32(s, p);
        r.trueSize = Get32(s, p + 4);
        r.crc = Get32(s, p + 8);
        r.next = Get32(s, p + 12);
        return true;
    };
    // Only the last block of a chain may hold fewer than blockSize bytes.
    const auto full = [&](const Record& r) { return r.trueSize == uint32_t(h.blockSize); };
    uint64_t p = kHeader + uint64_t(h.customHeaderSize);
    for (int32_t i = 0; i < h.numBlocks; ++i) {
        const std::string at = "record " + std::to_string(i) + " at " + std::to_string(p) + ": ";
        // Checked when the next record is due, so a short last block passes; e.g. blocks of 1000,
        // 1000 and 500 with a count of 4 are refused at record 3.
        if (!c.records.empty() && !full(c.records.back()))
            return Refuse(c, Outcome::DamagedChain, at + "a short block before it");
        Record r;
        if (!recordAt(p, r)) return Refuse(c, Outcome::CutShort, at + "the stream ends there");
        // Done in 64 bits, so a packed size near 4 GiB cannot wrap.
        const uint64_t end = p + kRecord + r.packedSize;
        if (r.packedSize < 1) return Refuse(c, Outcome::DamagedChain, at + "no stored bytes");
        // next equal to end means the next record follows at once; a larger next leaves bytes that
        // are skipped.
        if (r.next < end) return Refuse(c, Outcome::DamagedChain, at + "next record inside this one");
        if (r.trueSize < 1 || r.trueSize > uint32_t(h.blockSize))
            return Refuse(c, Outcome::DamagedChain, at + "true size outside 1 to the block size");
        if (end > size) return Refuse(c, Outcome::CutShort, at + "stored bytes past the end");
        // For earlier records a next past the end shows up as CutShort when the following record
        // does not fit.
        if (r.next > size && i == h.numBlocks - 1)
            return Refuse(c, Outcome::DamagedChain, at + "last record's end past the end");
        c.trueSize += r.trueSize;
        // e.g. three blocks of 1 GiB reach 3 GiB and are refused at the third.
        if (c.trueSize > kInt32Max) return Refuse(c, Outcome::DamagedChain, at + "content past 2 GiB");
        c.records.push_back(r);
        p = r.next;
    }
    // Sound blocks right behind the counted chain, as long as the one before is full.
    bool more = c.records.empty() || full(c.records.back());
    // Keeps walking while each record fits and obeys the same rules, stopping after a short block;
    // with blocks of 1000, 1000 and 500 and a count of 2, exactly one block lies behind.
    for (Record r; more && recordAt(p, r); p = r.next, more = full(r)) {
        const uint64_t end = p + kRecord + r.packedSize;
        if (r.packedSize < 1 || r.trueSize < 1 || r.trueSize > uint32_t(h.blockSize) || end > size || r.next < end ||
            r.next > size)
            break;
        ++c.behind;
    }
    // The counted records stay in the chain for RefusalFor's message.
    if (c.behind > 0) return Refuse(c, Outcome::LoweredCount, std::to_string(c.behind) + " blocks behind the count");
    c.outcome = Outcome::Content;
    return c;
}

std::string DumpChain(const Bytes& stream) {
    const Chain c = WalkChain(stream);
    std::ostringstream out;
    out << "stream of " << stream.size() << " bytes: " << OutcomeName(c.outcome);
    if (!c.why.empty()) out << " (" << c.why << ")";
    // A level-0 Raw stream still prints its header, because those fields were read.
    if (c.outcome == Outcome::Raw && c.why == "no header") return out.str() + "\n";
    const Header& h = c.header;
    out << "\n  block size " << h.blockSize << ", blocks " << h.numBlocks << ", level " << int(h.level)
        << ", encryption " << int(h.encMethod) << ", gap " << h.customHeaderSize << ", check " << std::hex
        << h.checkValue << std::dec << "\n";
    for (size_t i = 0; i < c.records.size(); ++i) {
        const Record& r = c.records[i];
        out << "  #" << i << " at " << r.offset << ": packed " << r.packedSize << ", true " << r.trueSize
            << ", crc " << std::hex << r.crc << std::dec << ", next " << r.next << "\n";
    }
    return out.str();
}

ReadResult ReadContainer(const Bytes& s, const std::string& password) {
    ReadResult result;
    result.chain = WalkChain(s);
    const Chain& c = result.chain;
    result.outcome = c.outcome;
    result.why = c.why;
    // For Raw, the stream itself is the content.
    if (c.outcome == Outcome::Raw) {
        result.content = s;
        return result;
    }
    // Only a damaged header skips the password check. Every other refusal is replaced by
    // NoPassword or InvalidPassword when those apply, while why still holds the chain's reason.
    if (c.outcome == Outcome::DamagedHeader) return result;
    const bool encrypted = c.header.encMethod != 0;
    if (encrypted) {
        // The password is checked before any record is looked at.
        if (password.empty()) {
            result.outcome = Outcome::NoPassword;
            return result;
        }
        // The stored check block is decrypted with this password, and its CRC must equal the
        // header's check value.
        if (moxtest::PlainCrc(moxtest::Code(password, c.header.checkBlock, false)) != c.header.checkValue) {
            result.outcome = Outcome::InvalidPassword;
            return result;
        }
    }
    if (c.outcome != Outcome::Content) return result;

    for (size_t i = 0; i < c.records.size(); ++i) {
        const Record& r = c.records[i];
        // Clears the content, so a read that fails part way never returns a prefix.
        auto fail = [&](const std::string& why) {
            result.outcome = Outcome::DamagedBlock;
            result.why = "block " + std::to_string(i) + ": " + why;
            result.content.clear();
            return result;
        };
        if (r.trueSize > kLargestBlock) return fail("too large for the model");
        // WalkChain has already checked that offset + 16 + packedSize lies within the stream.
        Bytes stored(s.begin() + static_cast<ptrdiff_t>(r.offset + kRecord),
                     s.begin() + static_cast<ptrdiff_t>(r.offset + kRecord + r.packedSize));
        // Decrypting before decompressing reverses the order PackBlock stores in.
        if (encrypted) stored = moxtest::Code(password, stored, false);
        const auto plain = Decompress(stored, c.header.level, r.trueSize);
        if (!plain) return fail("does not decode to its true size");
        if (moxtest::PlainCrc(*plain) != r.crc) return fail("CRC differs");
        result.content.insert(result.content.end(), plain->begin(), plain->end());
    }
    return result;
}

Bytes PackBlock(const Bytes& plain, uint8_t level, const std::string& password) {
    auto packed = Compress(plain, level);
    // Empty output is refused as well, because WalkChain rejects a record with no stored bytes.
    if (!packed || packed->empty()) throw std::invalid_argument("the model cannot pack at this level");
    if (!password.empty()) *packed = moxtest::Code(password, *packed, true);
    return *packed;
}

Bytes HeaderBytes(uint8_t level, const std::string& password, int32_t blockSize, int32_t customHeaderSize,
                  int32_t numBlocks) {
    // With no password, the check value, the encryption byte and the check block stay zero; the
    // checksum mode and reserved bytes always do.
    Bytes h(kHeader, 0);
    std::memcpy(h.data(), "QTZB", 4);
    Put32(h, 4, static_cast<uint32_t>(blockSize));
    Put32(h, 12, static_cast<uint32_t>(numBlocks));
    const uint8_t version[4] = {0x8F, 0xC2, 0xBD, 0x40};  // 5.93 as a 32-bit float
    std::memcpy(h.data() + 16, version, 4);
    h[20] = level;
    Put32(h, 23, static_cast<uint32_t>(customHeaderSize));
    if (!password.empty()) {
        const Bytes pattern = CheckPattern();
        Put32(h, 8, moxtest::PlainCrc(pattern));
        h[22] = 1;
        const Bytes stored = moxtest::Code(password, pattern, true);
        std::copy(stored.begin(), stored.end(), h.begin() + 28);
    }
    return h;
}

Bytes WriteContainer(const Bytes& content, uint8_t level, const std::string& password, int32_t blockSize,
                     int32_t customHeaderSize, const Bytes& gapBytes, const WriteExtras& extras) {
    if (level == 0) return content;
    if (blockSize < 1 || customHeaderSize < 0 || gapBytes.size() > size_t(customHeaderSize))
        throw std::invalid_argument("the model writes only sound containers");
    const size_t bs = static_cast<size_t>(blockSize);
    // Rounds up: 4500 bytes in blocks of 1024 give 5 blocks, and empty content gives 0 blocks,
    // leaving only the header and the gap.
    const int32_t blocks = static_cast<int32_t>((content.size() + bs - 1) / bs);
    Bytes s = HeaderBytes(level, password, blockSize, customHeaderSize, blocks);
    if (extras.check) {
        // Copied over the check block from offset 28 as given, with no check of its length.
        Put32(s, 8, extras.check->first);
        std::copy(extras.check->second.begin(), extras.check->second.end(), s.begin() + 28);
    }
    Bytes gap = gapBytes;
    gap.resize(size_t(customHeaderSize), 0);
    s.insert(s.end(), gap.begin(), gap.end());
    for (size_t from = 0; from < content.size(); from += bs) {
        const Bytes plain(content.begin() + static_cast<ptrdiff_t>(from),
                          content.begin() + static_cast<ptrdiff_t>(std::min(content.size(), from + bs)));
        const Bytes stored = PackBlock(plain, level, password);
        const size_t at = s.size();
        s.resize(at + kRecord);
        Put32(s, at, static_cast<uint32_t>(stored.size()));
        Put32(s, at + 4, static_cast<uint32_t>(plain.size()));
        Put32(s, at + 8, moxtest::PlainCrc(plain));
        // next points past the stored bytes plus the leftovers, so readers jump over the
        // leftovers.
        Put32(s, at + 12, static_cast<uint32_t>(at + kRecord + stored.size() + extras.leftovers));
        s.insert(s.end(), stored.begin(), stored.end());
        for (uint32_t i = 0; i < extras.leftovers; ++i) s.push_back(static_cast<uint8_t>(0xA7 ^ i));
    }
    // Not counted in the header; WalkChain's walk behind the count may still look at these bytes
    // as a record.
    s.insert(s.end(), extras.tail.begin(), extras.tail.end());
    return s;
}

}  // namespace plainmodel
