// Stream container: one block in and out (checksum, level, cipher), the one-block cache and
// the check of a password changed on an open stream.
#include <cstring>

#include "containers/encryption.h"
#include "containers/level_dispatch.h"
#include "containers/records.h"
#include "mox/streams.h"

namespace mox {

void TMOXStream::DropCachedBlock() noexcept { FCacheIndex = -1; }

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

const uint8_t* TMOXStream::LoadBlock(int32_t k) {
    if (k < 0 || k >= headers->ItemCount) return nullptr;
    RequireCheckedPassword();
    if (FCacheIndex == k) return FCachePtr;
    DropCachedBlock();

    const TMOXHeader& r = headers->Items[size_t(k)];
    const int64_t n = r.packedSize;
    const int64_t start = int64_t(uint32_t(headers->Positions[size_t(k)])) + MOXBlockRecordSize;
    // Stored bytes cut short by the end of the data stream: no block, and nothing allocated
    // for a size that is not there.
    if (n == 0 || n > INT32_MAX || start + n > FFile->GetSize()) return nullptr;
    if (FStored.size() < size_t(n)) FStored.resize(size_t(n));
    FFile->Seek(start, soBeginning);
    if (FFile->Read(FStored.data(), int32_t(n)) != n) return nullptr;
    if (FHeader.EncMethod != 0) {
        const TWipedAnsi pw(FPassword);
        DecryptRegion(pw.Value(), FStored.data(), int32_t(n));
    }
    // Salvage hands back exactly the block's size in zeros, never partial engine output; it
    // is not kept as the block, so that a later read without salvage raises. A salvage open
    // (MOXDecompressStream) treats a size or checksum that disagrees the same way: a block
    // torn by an interrupted store must not stop the blocks behind it.
    auto zeros = [&]() {
        ++FSalvageFlaws;
        FCache.assign(r.trueSize, 0);
        FCachePtr = FCache.data();
        return FCachePtr;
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
    return FCachePtr;
}

}  // namespace mox
