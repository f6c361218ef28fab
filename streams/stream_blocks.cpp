// Stream container: one block in and out (checksum, level, cipher), the one-block cache and
// the check of a password changed on an open stream.
#include <algorithm>
#include <cstring>

#include "containers/encryption.h"
#include "containers/level_dispatch.h"
#include "containers/records.h"
#include "mox/streams.h"

namespace mox {

void TMOXStream::DropCachedBlock() noexcept {
    FCacheIndex = -1;
    FZerosIndex = -1;
}

void TMOXStream::RequireCheckedPassword() {
    if (FPassword == FCheckedPassword) return;
    // Blocks coded under a password the check block does not vouch for could never be read
    // back all under one password.
    DropCachedBlock();
    if (!FRawMode && FHeader.EncMethod != 0) {
        if (FPassword.empty()) throw Exception("TMOXStream.LoadHeaders - no password specified.");
        const TWipedAnsi pw(FPassword);
        if (!CheckBlockMatches(pw.Value(), FHeader.controlBlock, static_cast<uint32_t>(FHeader.Crc32)))
            throw Exception("TMOXStream.LoadHeaders - invalid password.");
    }
    SecureZero(FCheckedPassword.data(), FCheckedPassword.size() * sizeof(char16_t));
    FCheckedPassword = FPassword;
}

void TMOXStream::PrepareBufferForWriting(const void* B, int32_t n, void*& S, TMOXHeader& R) {
    S = nullptr;
    const bool encrypted = FHeader.EncMethod != 0;
    if (encrypted) RequireCheckedPassword();
    R.trueSize = static_cast<uint32_t>(n);
    R.Crc32 = n > 0 ? CRC32(0, B, static_cast<uint32_t>(n)) : 0;
    TEngineOutput out;
    if (n <= 0 || !CompressByLevel(FHeader.compressionLevel, static_cast<const uint8_t*>(B), n, 0, out))
        throw Exception("TMOXStream.PrepareBufferForWriting - compression error in PrepareBuffer.");
    R.packedSize = static_cast<uint32_t>(out.size);
    if (encrypted) {
        const TWipedAnsi pw(FPassword);
        EncryptRegion(pw.Value(), out.data.get(), out.size);
    }
    S = out.data.release();
}

int64_t TMOXStream::ZerosFor(int32_t k) const noexcept {
    // Every block but the last is full, whatever its record says (a torn record may say
    // anything); the last holds its record's size, never more than a block.
    const int64_t bs = FHeader.BlockSize;
    if (k < headers->ItemCount - 1) return bs;
    return std::min<int64_t>(headers->Items[size_t(k)].trueSize, bs);
}

TMOXStream::TBlockBytes TMOXStream::FetchBlock(int32_t k) {
    if (k < 0 || k >= headers->ItemCount) return {};
    RequireCheckedPassword();
    const TMOXHeader& r = headers->Items[size_t(k)];
    if (FCacheIndex == k) return {FCachePtr, r.trueSize};
    // A block salvaged once is not decoded again for every piece of the same save.
    if (FZerosIndex == k && FIgnoreErrors) return {nullptr, ZerosFor(k)};
    DropCachedBlock();

    const int64_t n = r.packedSize;
    const int64_t start = int64_t(uint32_t(headers->Positions[size_t(k)])) + MOXBlockRecordSize;
    // Stored bytes cut short by the end of the data stream: no block, and nothing allocated
    // for a size that is not there. The size is asked only before the buffer grows (three
    // seeks on a file); otherwise the short read says the same.
    if (n == 0 || n > INT32_MAX) return {};
    if (FStored.size() < size_t(n)) {
        if (start + n > FFile->GetSize()) return {};
        FStored.resize(size_t(n));
    }
    FFile->Seek(start, soBeginning);
    if (FFile->Read(FStored.data(), int32_t(n)) != n) return {};
    if (FHeader.EncMethod != 0) {
        const TWipedAnsi pw(FPassword);
        DecryptRegion(pw.Value(), FStored.data(), int32_t(n));
    }
    // Salvage hands back zeros, never partial engine output, and not as the block: a later
    // read without salvage raises. Nothing is allocated for them (the block size is a stored
    // field). A salvage open (MOXDecompressStream) treats a size or checksum that disagrees
    // the same way: a block torn by an interrupted store must not stop the blocks behind it.
    auto zeros = [&]() {
        ++FSalvageFlaws;
        FZerosIndex = k;
        return TBlockBytes{nullptr, ZerosFor(k)};
    };
    TEngineOutput out;
    if (!DecompressByLevel(FHeader.compressionLevel, FStored.data(), int32_t(n), r.trueSize, out)) {
        if (!FIgnoreErrors) throw Exception("TMOXStream.LoadBlock - decompression error.");
        return zeros();
    }
    const bool salvage = FSalvage && FIgnoreErrors;
    if (uint32_t(out.size) != r.trueSize) {
        if (salvage) return zeros();
        throw Exception("TMOXStream.LoadBlock - decompression error, invalid size.");
    }
    if (CRC32(0, out.data.get(), r.trueSize) != r.Crc32) {
        if (salvage) return zeros();
        throw Exception("TMOXStream.LoadBlock - decompression crc error.");
    }
    // The engine's block is kept as it is; the one it replaces goes only now, so that the
    // allocator reuses rather than returns and refaults the memory.
    void* replaced = FCacheBlock;
    FCacheBlock = out.data.release();
    FreeMem(replaced);
    FCachePtr = static_cast<const uint8_t*>(FCacheBlock);
    FCacheIndex = k;
    return {FCachePtr, r.trueSize};
}

const uint8_t* TMOXStream::LoadBlock(int32_t k) {
    const TBlockBytes b = FetchBlock(k);
    if (b.data != nullptr || b.size == 0) return b.data;
    FCache.assign(size_t(b.size), 0);
    FCachePtr = FCache.data();
    return FCachePtr;
}

}  // namespace mox
