// A plain reader and writer of the stream container, kept apart from the library's own
// container code: the bytes are taken apart and put together field by field here, and the
// engines, the checksum and the cipher are called directly (zlib, bzip2, the public PPM
// buffer functions, zlib's CRC-32, a Rijndael cipher object per region). The stream tests
// check the library against it in both directions.
//
// Layout, all integers little-endian:
//   0    128 bytes  header: "QTZB", block size, check value, block count, version 5.93,
//                   level, checksum mode, encryption flag, custom header size (offset 23),
//                   reserved, 100-byte password check block
//   128  gap        custom header size bytes, the program's own
//   then records    16 bytes each (packed size, true size, CRC of the plain block, offset of
//                   the next record), each followed at once by its stored bytes
#ifndef MOX_TESTS_STREAMS_PLAIN_MODEL_H
#define MOX_TESTS_STREAMS_PLAIN_MODEL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plainmodel {

using Bytes = std::vector<uint8_t>;

// What a reader makes of a data stream.
enum class Outcome {
    Content,          // a container, read whole
    Raw,              // no container (short, no signature, or level byte 0): the bytes are the content
    NoPassword,       // encrypted, and no password given
    InvalidPassword,  // the check block does not decrypt to its check value
    DamagedHeader,    // block size below 1, negative gap or block count, gap past 2 GiB
    DamagedChain,     // a record that does not fit the data stream or the block rules
    DamagedBlock,     // stored bytes that do not decode to their record's size and CRC
    Interrupted,      // the header's reserved byte is set: a store was under way
    CutShort,         // the data stream ends before the chain holds the header's block count
    LoweredCount,     // whole blocks go on behind the counted chain's end
};

const char* OutcomeName(Outcome o);

struct Record {
    uint64_t offset = 0;  // of the 16-byte record in the data stream
    uint32_t packedSize = 0, trueSize = 0, crc = 0, next = 0;
};

struct Header {
    int32_t blockSize = 0;
    uint32_t checkValue = 0;
    int32_t numBlocks = 0;
    uint8_t version[4] = {};
    uint8_t level = 0, crcMode = 0, encMethod = 0, reserved = 0;
    int32_t customHeaderSize = 0;
    Bytes checkBlock;  // 100 bytes as stored
};

// The header and the block records of a data stream, as a reader walks them.
struct Chain {
    Outcome outcome = Outcome::Raw;  // Content when the walk succeeded (blocks not decoded)
    std::string why;                 // what was wrong, for traces
    Header header;
    std::vector<Record> records;
    // CutShort: the records found before the end; LoweredCount: the sound blocks behind the
    // counted chain (each full but the last of them), in records.size() + behind.
    uint64_t behind = 0;
    uint64_t trueSize = 0;  // sum of the records' true sizes
};

Chain WalkChain(const Bytes& stream);

// Readable one-line-per-record form of WalkChain, for assertion messages.
std::string DumpChain(const Bytes& stream);

struct ReadResult {
    Outcome outcome = Outcome::Raw;
    std::string why;
    Bytes content;  // for Content and Raw
    Chain chain;
    bool ok() const { return outcome == Outcome::Content || outcome == Outcome::Raw; }
};

// Reads a whole data stream. password is the 8-bit form that keys the cipher.
ReadResult ReadContainer(const Bytes& stream, const std::string& password);

// Extras a writer may add that readers must pass over.
struct WriteExtras {
    uint32_t leftovers = 0;  // bytes of old stored data left after each block
    Bytes tail;              // bytes after the last block
    // Check value and stored check block to write instead of the model's own pattern,
    // so that a whole container can be compared with another writer's.
    std::optional<std::pair<uint32_t, Bytes>> check;
};

// A container holding content in blocks of blockSize at level (1-9; 0 gives the content
// itself, as a stream without a container). A non-empty password encrypts every block and
// the check block. The gap holds gapBytes, zero-padded to customHeaderSize.
Bytes WriteContainer(const Bytes& content, uint8_t level, const std::string& password, int32_t blockSize,
                     int32_t customHeaderSize, const Bytes& gapBytes = {}, const WriteExtras& extras = {});

// The stored form of one block at a level (compressed, then encrypted with a password).
Bytes PackBlock(const Bytes& plain, uint8_t level, const std::string& password);

// The 128 bytes of a new container's header.
Bytes HeaderBytes(uint8_t level, const std::string& password, int32_t blockSize, int32_t customHeaderSize,
                  int32_t numBlocks);

}  // namespace plainmodel

#endif  // MOX_TESTS_STREAMS_PLAIN_MODEL_H
