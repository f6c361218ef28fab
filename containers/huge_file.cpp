// The huge-file container: a file of any size, chunk by chunk, into buffer containers.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "containers/encryption.h"
#include "containers/level_dispatch.h"
#include "containers/levels.h"
#include "containers/records.h"
#include "mox/containers.h"
#include "rtl/huge_file_io.h"

namespace mox {

namespace {

[[noreturn]] void RaiseFileError(const char* before, const UnicodeString& name, const char* after = "") {
    throw Exception(std::string(before) + "\"" + UnicodeToUtf8(name) + "\"" + after);
}

// A file that could not be opened, created, read or written: the message callers compare
// stays as it is; the class says which, and the system's reason rides along.
template <class E>
[[noreturn]] void RaiseFileError(const char* before, const UnicodeString& name, int reason) {
    throw E(std::string(before) + "\"" + UnicodeToUtf8(name) + "\"", reason);
}

// errno when a huge-file call failed (a negative result), 0 when it only came up short.
int Reason(int64_t result) noexcept { return result < 0 ? errno : 0; }

// Both files are closed on every way out; an output never published is deleted.
struct TFilePair {
    TFilePair() = default;
    ~TFilePair() { HugeFileClose(in); }
    TFilePair(const TFilePair&) = delete;
    TFilePair& operator=(const TFilePair&) = delete;
    int32_t in = -1;
    THugeFileOutput out;
    int64_t kept = 0;  // a compression's output that holds a container: header and finished chunks
};

void CreateOutput(TFilePair& files, const UnicodeString& outFile) {
    if (files.out.Create(outFile, files.in)) return;
    const int reason = errno;
    if (!files.out.RefusedLink().empty())
        throw EFCreateError("Cannot create file \"" + UnicodeToUtf8(outFile) + "\": " + RefusedLinkText(files.out.RefusedLink()),
                            reason);
    RaiseFileError<EFCreateError>("Cannot create file ", outFile, reason);
}

void PublishOutput(TFilePair& files, const UnicodeString& outFile) {
    if (int err = files.out.Publish()) RaiseFileError<EWriteError>("Cannot write to file ", outFile, err);
}

// Reports after a chunk; true when the caller asked to stop.
bool ReportProgress(const TMOXProgressWithCancelEvent& onProgress, int64_t position, int64_t total) {
    bool cancel = false;
    if (onProgress) {
        // Whole percent, halves to the even neighbour (the default rounding mode).
        const double percent = std::nearbyint(static_cast<double>(position * 100) / static_cast<double>(total));
        onProgress(nullptr, percent, cancel);
    }
    return cancel;
}

int64_t FileSize(int32_t handle) {
    const int64_t end = HugeFileSeek(handle, 0, 2);
    if (end < 0) return -1;
    return end;
}

void Compress(TFilePair& files, const UnicodeString& inFile, const UnicodeString& outFile,
              const AnsiString& password, TMOXCompressionLevel level, int32_t blockSize,
              const TMOXProgressWithCancelEvent& onProgress) {
    TMOXHugeFileHeader header;
    header.compressionLevel = level;
    if (!password.empty()) {
        header.EncMethod = 1;
        MakeCheckBlock(password, header.controlBlock, header.crc32);
    }
    uint8_t headerBytes[MOXHugeFileHeaderSize];
    StoreHugeFileHeader(header, headerBytes);
    if (const int32_t n = files.out.Write(headerBytes, MOXHugeFileHeaderSize); n != MOXHugeFileHeaderSize)
        RaiseFileError<EWriteError>("Cannot write to file ", outFile, Reason(n));
    files.kept = MOXHugeFileHeaderSize;

    const int64_t total = FileSize(files.in);
    if (total < 0) RaiseFileError<EReadError>("Cannot read from file ", inFile, Reason(total));
    int64_t position = HugeFileSeek(files.in, 0, 0);
    if (position != 0) RaiseFileError<EReadError>("Cannot read from file ", inFile, Reason(position));

    TMemBlock chunk(static_cast<uint8_t*>(GetMem(static_cast<size_t>(blockSize))));
    while (position < total) {
        // Never more than is left, so a file that shrinks under us ends in a read error.
        const auto want = static_cast<int32_t>(std::min<int64_t>(blockSize, total - position));
        const int32_t n = HugeFileRead(files.in, chunk.get(), want);
        if (n != want) RaiseFileError<EReadError>("Cannot read from file ", inFile, Reason(n));
        position += n;

        void* container = nullptr;
        int32_t containerSize = 0;
        if (!MOXCompressAndEncryptBuffer(chunk.get(), n, container, containerSize, password, level, true))
            throw Exception("Compression error.");
        const TMemBlock owned(static_cast<uint8_t*>(container));
        if (const int32_t w = files.out.Write(owned.get(), containerSize); w != containerSize)
            RaiseFileError<EWriteError>("Cannot write to file ", outFile, Reason(w));
        files.kept += containerSize;

        if (ReportProgress(onProgress, position, total)) break;
    }
}

void Decompress(TFilePair& files, const UnicodeString& inFile, const UnicodeString& outFile,
                const AnsiString& password, const TMOXProgressWithCancelEvent& onProgress) {
    uint8_t headerBytes[MOXHugeFileHeaderSize];
    if (const int32_t n = HugeFileRead(files.in, headerBytes, MOXHugeFileHeaderSize); n != MOXHugeFileHeaderSize)
        RaiseFileError<EReadError>("Cannot read from file ", inFile, Reason(n));
    if (!HasHugeFileSignature(headerBytes, MOXHugeFileHeaderSize))
        RaiseFileError("File ", inFile, " is not MOX Huge compressed file or has invalid header.");
    const TMOXHugeFileHeader header = LoadHugeFileHeader(headerBytes);

    if (header.EncMethod != 0) {
        if (password.empty()) RaiseFileError("Cannot decrypt file ", inFile, ". Please specify password.");
        if (!CheckBlockMatches(password, header.controlBlock, header.crc32))
            RaiseFileError("Cannot decrypt file ", inFile, ". Invalid password.");
    }

    const int64_t total = FileSize(files.in);
    if (total < 0) RaiseFileError<EReadError>("Cannot read from file ", inFile, Reason(total));
    // A gap that is negative or runs past the end is no container of ours.
    if (header.CustomHeaderSize < 0 || MOXHugeFileHeaderSize + int64_t{header.CustomHeaderSize} > total)
        RaiseFileError("File ", inFile, " is not MOX Huge compressed file or has invalid header.");
    int64_t position = HugeFileSeek(files.in, MOXHugeFileHeaderSize + int64_t{header.CustomHeaderSize}, 0);
    if (position != MOXHugeFileHeaderSize + int64_t{header.CustomHeaderSize})
        RaiseFileError<EReadError>("Cannot read from file ", inFile, Reason(position));

    // The block size only sizes the first buffer; it never drops below one chunk header.
    int32_t capacity = std::max(BlockSizeForLevel(static_cast<TMOXCompressionLevel>(header.compressionLevel)),
                                MOXBufferHeaderSize);
    TMemBlock buffer(static_cast<uint8_t*>(GetMem(static_cast<size_t>(capacity))));
    while (position < total) {
        if (const int32_t n = HugeFileRead(files.in, buffer.get(), MOXBufferHeaderSize); n != MOXBufferHeaderSize)
            RaiseFileError<EReadError>("Cannot read buffer header from file ", inFile, Reason(n));
        position += MOXBufferHeaderSize;

        const uint32_t packedSize = LoadLE32(buffer.get() + 4);
        if (packedSize > static_cast<uint64_t>(total - position) ||
            packedSize > static_cast<uint32_t>(INT32_MAX - MOXBufferHeaderSize))
            RaiseFileError<EReadError>("Cannot read buffer from file ", inFile, 0);
        const int32_t chunkSize = MOXBufferHeaderSize + static_cast<int32_t>(packedSize);
        if (chunkSize > capacity) {
            TMemBlock larger(static_cast<uint8_t*>(GetMem(static_cast<size_t>(chunkSize))));
            std::memcpy(larger.get(), buffer.get(), MOXBufferHeaderSize);
            buffer = std::move(larger);
            capacity = chunkSize;
        }
        if (const int32_t n = HugeFileRead(files.in, buffer.get() + MOXBufferHeaderSize, static_cast<int32_t>(packedSize));
            n != static_cast<int32_t>(packedSize))
            RaiseFileError<EReadError>("Cannot read buffer from file ", inFile, Reason(n));
        position += packedSize;

        void* data = nullptr;
        int32_t dataSize = 0;
        if (!MOXDecompressAndDecryptBuffer(buffer.get(), chunkSize, data, dataSize, password))
            throw Exception("Decompression error.");
        const TMemBlock owned(static_cast<uint8_t*>(data));
        if (const int32_t w = files.out.Write(owned.get(), dataSize); w != dataSize)
            RaiseFileError<EWriteError>("Cannot write to file ", outFile, Reason(w));

        if (ReportProgress(onProgress, position, total)) break;
    }
}

}  // namespace

void MOXCompressHugeFile(const UnicodeString& inFile, const UnicodeString& outFile,
                         const AnsiString& Password, TMOXCompressionLevel Level,
                         const TMOXProgressWithCancelEvent& OnProgress) {
    TFilePair files;
    files.in = HugeFileOpen(inFile);
    if (files.in < 0) RaiseFileError<EFOpenError>("Cannot open file ", inFile, Reason(files.in));
    // Read once, before anything is created: a size of 0 or less cannot hold a chunk, and an
    // unknown level fails at the first chunk (with an empty input never) behind a header
    // that a new name would keep.
    const int32_t blockSize = BlockSizeForLevel(Level);
    if (!IsKnownLevel(Level) || blockSize <= 0) throw Exception("Compression error.");
    CreateOutput(files, outFile);
    try {
        Compress(files, inFile, outFile, Password, Level, blockSize, OnProgress);
    } catch (...) {
        // A complete older file is worth more than a part of the new one: it stays, and the
        // partial output goes. Under a new name the container written so far is kept (the
        // failure is reported, not the output lost), without the chunk the failure tore.
        if (!files.out.ReplacesAFile() && files.kept > 0 && files.out.CutTo(files.kept) == 0)
            (void)files.out.Publish();
        throw;
    }
    PublishOutput(files, outFile);
}

void MOXDecompressHugeFile(const UnicodeString& inFile, const UnicodeString& outFile,
                           const AnsiString& Password, const TMOXProgressWithCancelEvent& OnProgress) {
    TFilePair files;
    files.in = HugeFileOpen(inFile);
    if (files.in < 0) RaiseFileError<EFOpenError>("Cannot open file ", inFile, Reason(files.in));
    CreateOutput(files, outFile);
    // A failed run publishes nothing: an older file of that name stays as it was.
    Decompress(files, inFile, outFile, Password, OnProgress);
    PublishOutput(files, outFile);
}

}  // namespace mox
