// The buffer container: one memory buffer as a 24-byte header and a payload.
#include <cstring>
#include <new>

#include "containers/encryption.h"
#include "containers/level_dispatch.h"
#include "containers/records.h"
#include "mox/containers.h"

namespace mox {

namespace {

constexpr char kInvalidLength[] = "MOXDecompressAndDecryptBuffer error: Invalid length of compressed data";

}  // namespace

// Builds the header, compresses by level and places the payload, encrypted or copied, right behind
// the 24-byte header. It returns false on empty input, failed compression, a total over INT32_MAX
// or a cipher error. On success the caller owns outBuf, which comes from GetMem.
bool MOXCompressAndEncryptBuffer(const void* inBuf, int32_t inSize, void*& outBuf, int32_t& outSize,
                                 const AnsiString& Password, TMOXCompressionLevel Level, bool NoCRC) {
    if (inSize <= 0 || inBuf == nullptr) return false;
    const auto* in = static_cast<const uint8_t*>(inBuf);

    TMOXBufferHeader header;
    header.trueSize = static_cast<uint32_t>(inSize);
    header.compressionLevel = Level;
    // Only a non-empty password sets the encryption and hash methods, so an empty password stores
    // the payload as plain bytes.
    if (!Password.empty()) {
        header.encMethod = 1;
        header.hashMethod = 1;
    }
    if (!NoCRC) {
        header.crcMode = 1;
        // The CRC covers the uncompressed input, and the reader compares it after decompressing.
        header.crc32 = CRC32(0, in, static_cast<uint32_t>(inSize));
    }

    // A PPM result of its 4-byte header word alone carries no data.
    const int32_t minSize = LevelInfo(Level).Engine == ekPPM ? 4 : 0;
    TEngineOutput payload;
    if (!CompressByLevel(Level, in, inSize, minSize, payload)) return false;

    // The sum is done in 64 bits, so a payload near INT32_MAX plus 24 cannot wrap before it is
    // checked and rejected.
    const int64_t total = int64_t{MOXBufferHeaderSize} + payload.size;
    if (total > INT32_MAX) return false;
    header.packedSize = static_cast<uint32_t>(payload.size);
    // TMemBlock frees this block on every false return below, and ownership passes to the caller
    // only at release.
    TMemBlock out(static_cast<uint8_t*>(GetMem(static_cast<size_t>(total))));
    StoreBufferHeader(header, out.get());
    uint8_t* const dest = out.get() + MOXBufferHeaderSize;
    if (header.encMethod != 0) {
        // Encrypted straight behind the header: the same bytes as encrypting in place.
        try {
            EncryptRegion(Password, payload.data.get(), dest, payload.size);
        } catch (const Exception&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    } else {
        std::memcpy(dest, payload.data.get(), static_cast<size_t>(payload.size));
    }
    outBuf = out.release();
    outSize = static_cast<int32_t>(total);
    return true;
}

// A missing signature returns false, meaning this is no container. A signature with bad lengths
// throws instead. On success the caller owns outBuf.
bool MOXDecompressAndDecryptBuffer(const void* inBuf, int32_t inSize, void*& outBuf,
                                   int32_t& outSize, const AnsiString& Password) {
    if (inSize <= 0 || inBuf == nullptr) return false;
    const auto* in = static_cast<const uint8_t*>(inBuf);
    if (!HasBufferSignature(in, inSize)) return false;
    if (inSize < MOXBufferHeaderSize) throw Exception(kInvalidLength);
    const TMOXBufferHeader header = LoadBufferHeader(in);
    // The length must match exactly: with extraSize 0 and packedSize 100, inSize must be 124. The
    // sum is done in 64 bits so that the two 32-bit fields cannot wrap.
    const uint64_t expected = uint64_t{MOXBufferHeaderSize} + header.extraSize + header.packedSize;
    if (expected != static_cast<uint64_t>(inSize)) throw Exception(kInvalidLength);

    // No container of ours records more than a signed 32-bit count, stored data included.
    if (header.trueSize > static_cast<uint32_t>(INT32_MAX)) return false;

    const uint8_t* payload = in + MOXBufferHeaderSize + header.extraSize;
    const auto packedSize = static_cast<int32_t>(header.packedSize);  // below inSize
    TMemBlock decrypted;
    if (header.encMethod != 0) {
        // An encrypted payload with no password returns false rather than throwing.
        if (Password.empty()) return false;
        // Decrypted into a buffer of its own: the caller's input stays as it was.
        decrypted.reset(static_cast<uint8_t*>(GetMem(static_cast<size_t>(packedSize))));
        try {
            DecryptRegion(Password, payload, decrypted.get(), packedSize);
        } catch (const Exception&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
        payload = decrypted.get();
    }

    TEngineOutput data;
    // The trueSize from the header is passed on as the expected size of the decompressed data.
    if (!DecompressByLevel(header.compressionLevel, payload, packedSize, header.trueSize, data))
        return false;
    decrypted.reset();

    // The CRC is checked only when crcMode is set, and buffers written with NoCRC skip it.
    if (header.crcMode != 0 &&
        CRC32(0, data.data.get(), static_cast<uint32_t>(data.size)) != header.crc32)
        return false;

    outBuf = data.data.release();
    outSize = data.size;
    return true;
}

// A nonzero byte at offset 18 counts as encrypted. Only the 4-byte signature is checked, so inBuf
// must hold at least 19 bytes.
bool IsMOXBufferEncrypted(const void* inBuf) {
    if (inBuf == nullptr) return false;
    const auto* in = static_cast<const uint8_t*>(inBuf);
    return HasBufferSignature(in, 4) && in[18] != 0;
}

}  // namespace mox
