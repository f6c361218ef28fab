// mox compression engines: zlib, bzip2 and the library's own PPM compressor, each as a
// pair of one-call buffer functions.
//
// Convention shared by all six functions: one input buffer in, one newly allocated output
// block out. The caller owns the block and releases it with mox::FreeMem. Every function
// keeps its state per call, so any number of calls may run at once in different threads.
#ifndef MOX_ENGINES_H
#define MOX_ENGINES_H

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>

#include "mox/rtl.h"

namespace mox {

// ---------------------------------------------------------------------------------------
// zlib

// zlib's own stream record; the library's functions take it where zlib's take z_stream.
using TZStreamRec = z_stream;
using TAlloc = void* (*)(void* appData, int32_t items, int32_t size);
using TFree = void (*)(void* appData, void* block);

class EZlibError : public Exception {
public:
    using Exception::Exception;
};
class ECompressionError : public EZlibError {
public:
    using EZlibError::EZlibError;
};
class EDecompressionError : public EZlibError {
public:
    using EZlibError::EZlibError;
};

// Compresses InBytes bytes at InBuf into a zlib-format stream (RFC 1950: header, deflate
// data, Adler-32) at zlib level Level (0 stores, 1-9 compress) with zlib's defaults
// otherwise. On return OutBuf holds exactly OutBytes bytes; empty input gives the empty
// stream (8 bytes, 11 at level 0).
// Raises ECompressionError "error <code>" for a negative zlib code: "error -2" for Level
// above 9 or a negative InBytes, "error -5" for a stream that would pass INT32_MAX bytes.
// Running out of memory raises EOutOfMemory. On any exception OutBuf is nullptr, OutBytes
// 0, and nothing is left allocated.
void ZLIBCompressBuf(const void* InBuf, int32_t InBytes, void*& OutBuf, int32_t& OutBytes,
                     uint8_t Level);

// Decompresses the zlib stream at InBuf. OutEstimate is the expected size (0 when
// unknown); with the exact size the output is allocated once, a short estimate grows it,
// and an estimate beyond what the input can inflate to is not allocated up front. Bytes
// after the stream end are ignored. On success OutBuf holds exactly OutBytes bytes.
// Failure is OutBuf nullptr and OutBytes 0, never an exception: damaged, truncated or
// empty input, a stream that needs a preset dictionary, a negative size, a result beyond
// INT32_MAX bytes. A stream that holds no data looks the same. Only running out of memory
// raises (EOutOfMemory).
// The data are decoded by libdeflate, with zlib deciding wherever libdeflate does not
// succeed, so results are zlib's; except that six invalid constructs no encoder writes are
// read as libdeflate reads them when the stream's Adler-32 matches that reading, where zlib
// refuses the stream:
// - a dynamic header declaring more than 286 length or 30 distance codes;
// - a code-length repeat running past the count (the lengths beyond it are dropped);
// - length symbols 286-287 in a fixed block (length 258);
// - distance symbols 30-31 in a fixed block (read as symbol 29);
// - the unused code word of a one-symbol code (read as that symbol);
// - a distance code word in a block whose distance code has no symbols (one bit, read as
//   distance 1).
void ZLIBDecompressBuf(const void* InBuf, int32_t InBytes, int32_t OutEstimate, void*& OutBuf,
                       int32_t& OutBytes);

// The adapter's two message texts, string resources 65520 and 65521 of the library's
// message table. No operation raises them.
extern const TResStringRec _sTargetBufferTooSmall;  // "ZLib error: target buffer may be too small"
extern const TResStringRec _sInvalidStreamOp;        // "Invalid stream operation"

// Return Code when it is 0 or more; a negative code raises ECompressionError
// "error <code>" respectively EDecompressionError "error".
int32_t CCheck(int32_t Code);
int32_t DCheck(int32_t Code);
// Diagnostic hook; does nothing.
void debugStr(const char* text);

// zlib's callback shapes over the library's allocator, for callers that drive zlib
// themselves. ZlibAllocMem gives a zero-filled block of Items x Size bytes, or nullptr
// when that product is not a positive 32-bit size or memory runs out (zlib's convention).
void* ZlibAllocMem(void* AppData, int32_t Items, int32_t Size);
void ZlibFreeMem(void* AppData, void* Block);
void ZlibFillMem(void* Dest, uint8_t Fill, int32_t Count);
void ZlibCopyMem(void* Dest, const void* Source, int32_t Count);

// ---------------------------------------------------------------------------------------
// bzip2

class EBZip2Error : public Exception {
public:
    using Exception::Exception;
};
class EBZCompressionError : public EBZip2Error {
public:
    using EBZip2Error::EBZip2Error;
};
class EBZDecompressionError : public EBZip2Error {
public:
    using EBZip2Error::EBZip2Error;
};

// bzip2's stream record, as libbz2 declares it.
using TBZStreamRec = bz_stream;
enum TBlockSize100k : uint8_t { bs1, bs2, bs3, bs4, bs5, bs6, bs7, bs8, bs9 };

// Compresses into a bzip2 stream with blocks of BlockSize100k x 100,000 bytes (1-9).
// OutBuf receives a block whose first OutBytes bytes are the stream; the block may be
// larger (it is not trimmed). Raises EBZCompressionError "error <code>" for a negative
// bzip2 result (-2 for a bad block size or a negative InBytes, -8 for a stream that would
// pass INT32_MAX bytes); running out of memory
// raises EOutOfMemory. On any exception OutBuf is nullptr, OutBytes 0, nothing is left
// allocated.
void BZCompressBuf(const void* InBuf, int32_t InBytes, void*& OutBuf, int32_t& OutBytes,
                   int32_t BlockSize100k);

// Decompresses a bzip2 stream. OutEstimate is the expected size (0 when unknown); a short
// estimate grows the output and decodes again. OutBuf receives a block whose first OutBytes
// bytes are the data (not trimmed). Raises EBZDecompressionError "error <code>": -2 for
// empty input without estimate or a negative size, -4 damaged data, -5 not a bzip2 stream,
// -7 truncated input, -8 when the result would pass INT32_MAX; OutBuf is then nullptr,
// OutBytes 0, nothing is left allocated. A short estimate costs a full decoding pass per
// round (the output at least doubles each round); the estimate is allocated as given, so
// a caller that takes it from stored data bounds it first. Bytes after the stream end are
// ignored.
void BZDecompressBuf(const void* InBuf, int32_t InBytes, int32_t OutEstimate, void*& OutBuf,
                     int32_t& OutBytes);

// Raises EBZip2Error "Compression Error <code>". The system libbz2 cannot route its
// internal consistency failures here (it reports them itself and ends the process); the
// routine and the class are kept for callers that report such codes. Never returns.
[[noreturn]] void BZInternalError(int32_t Code);

// Memory routines in bzip2's shapes over the library's allocator: BZGetMem gives an
// uninitialised block (nullptr for a size below 1; raises EOutOfMemory), BZFreeMem
// accepts nullptr; fill and copy do nothing for a count below 1.
void* BZGetMem(int32_t Size);
void BZFreeMem(void* Block);
void BZFillMem(void* Dest, uint8_t Fill, int32_t Count);
void BZCopyMem(void* Dest, const void* Source, int32_t Count);

// ---------------------------------------------------------------------------------------
// PPM

// The library's own context-modelling compressor. A stream is a 4-byte little-endian
// header word (model order - 1 in bits 0-3, model memory in MiB - 1 in bits 4-11, 6 in bits
// 12-15) followed by the range coder's bytes; it depends only on the input, the model
// order and the model memory, so every delivery writes and reads the same bytes. Each
// call owns its whole model (allocated once per call, released before it returns), so
// calls in different threads run at once.

// Model order (2-16) and model memory in MiB (1-255) of the three levels, indexed 1 to 3
// (index 0 is unused); defaults {2, 5, 13} and {10, 25, 100}. Read once at the start of
// each compression; decompression takes both from the stream. Set them before any PPM
// call runs: they are plain bytes without synchronisation.
extern uint8_t PPM_MO[4];
extern uint8_t PPM_SA[4];

// Compresses InBytes bytes (0 or more) at Level 1-3 (below 1 counts as 1, above 3 as 3)
// with the order and memory of PPM_MO[Level] and PPM_SA[Level]. On return OutBuf holds
// exactly OutBytes bytes from GetMem (the caller frees it with FreeMem); the output grows
// as needed, so incompressible input never fails. Raises Exception "PPM Compression error"
// for a negative InBytes, a null InBuf with data, table entries outside the ranges above
// or model memory that cannot be had; OutBuf is then nullptr and nothing stays allocated.
// Model memory is PPM_SA[Level] MiB of accounting, of which 60% is resident at most.
void PPMCompressBuf(const void* InBuf, int32_t InBytes, void*& OutBuf, int32_t& OutBytes,
                    int32_t Level);

// Decompresses a PPM stream of InBytes bytes. On entry OutBytes is the number of bytes the
// stream decodes to (at least 1); OutBuf receives a zero-filled block of that size from
// GetMem (caller frees it with FreeMem) and OutBytes the number of bytes decoded, which is
// smaller only for a stream that ends early (damaged, or a preset above the real size).
// Nothing is ever read past InBytes or written past the preset size. Raises Exception
// "PPM DecpmpressBuf: OutSize must be set" for OutBytes below 1 (before anything is read)
// and "PPM Decompression error" for a header word outside $6000-$6FFF or with order 1,
// fewer than 4 bytes, a stream that decodes to nothing or to more than the preset size,
// or model memory that cannot be had; OutBuf is then nullptr. The header decides the model
// memory: up to 256 MiB of accounting for any stream.
void PPMDecompressBuf(const void* InBuf, int32_t InBytes, void*& OutBuf, int32_t& OutBytes);

}  // namespace mox

#endif  // MOX_ENGINES_H
