// mox containers: compression levels, the container checksum, the buffer, legacy and
// huge-file container formats with their public functions, and the string, text-encoding
// and detection functions.
#ifndef MOX_CONTAINERS_H
#define MOX_CONTAINERS_H

#include <cstdint>
#include <functional>

#include "mox/rtl.h"

namespace mox {

// ---------------------------------------------------------------------------------------
// Compression levels

// One byte, stored as is in every container header. The numbering is part of the stored
// format (3 and 4 are PPM levels while 5 is zlib). Bytes 10 to 255 have no name; every
// writer refuses them before it writes anything: the buffer and string functions return
// false (the strings' output emptied, as on every false), the stream containers' creates and
// level setters raise, MOXCompressStream returns false with Dest as it was, and
// MOXCompressHugeFile raises "Compression error." with outFile as it was. Readers accept
// such a byte in a stored header (a stream container opens); data coded under it fail to
// decompress.
enum TMOXCompressionLevel : uint8_t {
    moxNone = 0,      // stored
    zlibFastest = 1,  // zlib level 1
    zlibNormal = 2,   // zlib level 5
    ppmNormal = 3,    // PPM level 2
    ppmMax = 4,       // PPM level 3
    zlibMax = 5,      // zlib level 9
    ppmFastest = 6,   // PPM level 1
    bzipFastest = 7,  // bzip2 blocks of 200,000 bytes
    bzipNormal = 8,   // bzip2 blocks of 600,000 bytes
    bzipMax = 9,      // bzip2 blocks of 900,000 bytes
};

// Choosing a level. Packed size in % of the input and compression speed in MB/s, on 4 MiB
// of English prose and of C/C++ headers from the bench corpus (bench/make-corpus.sh), one
// call each, one x86-64 core at 2.1 GHz (engines_bench and ppm_bench, thread CPU time):
//
//   level        engine          prose  MB/s   source  MB/s
//   zlibFastest  zlib 1            39%    66      21%   151
//   zlibNormal   zlib 5            33%    27      16%    74
//   zlibMax      zlib 9            33%   7.8      16%    20
//   bzipFastest  bzip2 200k        27%    11      14%    15
//   bzipNormal   bzip2 600k        25%    11      13%    13
//   bzipMax      bzip2 900k        25%    11      12%    11
//   ppmFastest   PPM order 2       31%    28      25%    25
//   ppmNormal    PPM order 5       22%   9.9      14%    20
//   ppmMax       PPM order 13      21%   3.8     9.9%   8.1
//
// Decompression runs at 700-1,500 MB/s for zlib (libdeflate decodes what zlib wrote), 20-50
// for bzip2, and at about the compression speed for PPM. zlibFastest when speed matters;
// zlibNormal for a balance; ppmNormal for prose; ppmMax for the smallest output on source and other repetitive data
// (it needs about 60 MiB more memory). ppmFastest looks only two bytes back: it beats zlib
// on prose but loses to zlibFastest on source, where long repeats carry the gain. Huge-file
// chunks (0.5 to 1.5 MiB) are each compressed afresh, so sizes there come out larger.

// Random access. A stream container decodes every block a read touches, whole, so the block
// size sets what a small read at a random place costs. Measured with bgzf_bench on the prose
// and the source of the corpus at zlibNormal, files in the page cache, one core, the machine
// loaded (load average 8 to 11 on 8 cores): a 4 KiB read at a random offset costs
//
//   block size                 prose     source    stored: prose  source
//   65,280 bytes (64 KiB)      106 us     65 us              34.2%   19.2%
//   1,048,576 (the default)    1.4 ms    0.84 ms             33.0%   18.1%
//
// and sequential reads in 64 KiB pieces run at 640 and 1,040 MB/s at 64 KiB blocks. For
// random access set the level group's variable below to 65,280 (the payload of a BGZF block,
// whose random reads these match) before the container is created; a container keeps the
// block size it was created with. A wrapper's rewrite (a level or encryption change,
// streams.h) creates a new container, with the variable of the new level's group as it is
// then: set it to the stored block size around the call to keep that. Larger blocks pack a
// little better and suit reading and writing whole files.

// Uncompressed bytes per stream block or huge-file chunk, by level group. Process-wide and
// unsynchronised: set them before work starts. Read anew whenever a block size is needed.
extern int32_t BlockSizeForFastest;  // 524,288: levels 1, 6, 7
extern int32_t BlockSizeForNormal;   // 1,048,576: levels 2, 3, 8
extern int32_t BlockSizeForMax;      // 1,572,864: levels 4, 5, 9
extern int32_t DefaultMaxBlockSize;  // 1,048,576: level 0 and 10-255

// ---------------------------------------------------------------------------------------
// Checksum

// Continues a CRC over the reflected polynomial 0xEDB88320 from Start across Count bytes.
// Neither start nor result is inverted, so with Start 0 "123456789" gives 0x2DFD2D88 (the
// common CRC-32 would be 0xCBF43926). Chains: CRC32(CRC32(0, a), b) is the CRC of a then b.
// A Count of 0 returns Start. Thread-safe.
uint32_t CRC32(uint32_t Start, const void* Buf, uint32_t Count) noexcept;

// =======================================================================================
// Buffer container, legacy buffer format and huge-file container
//
// Ownership: every buffer these functions hand out comes from the library's allocator and
// belongs to the caller from a true result on; release it with mox::FreeMem. On a false
// result outBuf and outSize carry no result and the caller owns nothing new.
//
// Encryption: a password (bytes, used as they are; empty means none) keys a fresh
// TCipher_Rijndael for every encrypted region, from the digest of the password by the
// toolkit's default hash class (RIPEMD-128, so AES-128, unless a program changes that
// default, which makes earlier containers unreadable). The format has no salt and a fixed
// starting vector: equal data under equal passwords gives equal bytes, and the checksums of
// the plain data are stored in the clear. It hides data from a casual reader; it does not
// authenticate it.
//
// Threads: no state is kept between calls; calls may run at once in different threads.

// ---------------------------------------------------------------------------------------
// Buffer container: a 24-byte header ("QTZB", packed size, uncompressed size, CRC32 of the
// uncompressed data, level, checksum flag, encryption flag, a flag set with a password,
// extra size), then extraSize bytes that readers skip (0 as written), then the payload: the
// engine's output at the level, encrypted when a password is given.

// Compresses inSize bytes at inBuf at Level and, when Password is not empty, encrypts the
// payload; with NoCRC the checksum is left out (stored as 0). On true, outBuf holds a
// container of outSize = 24 + payload bytes. Returns false, leaving outBuf and outSize
// alone, for a null inBuf, an inSize of 0 or less, a level byte of 10 or more, and any
// failure of the engine or the cipher. Raises only EOutOfMemory when the final container
// cannot be allocated.
bool MOXCompressAndEncryptBuffer(const void* inBuf, int32_t inSize, void*& outBuf, int32_t& outSize,
                                 const AnsiString& Password, TMOXCompressionLevel Level, bool NoCRC);

// Reads a buffer container of exactly inSize bytes at inBuf; the input is never modified.
// On true, outBuf holds outSize uncompressed bytes (outBuf is nullptr when outSize is 0,
// possible only for a stored empty payload). Raises Exception "MOXDecompressAndDecryptBuffer
// error: Invalid length of compressed data" when the input begins with "QTZB" but its length
// is not 24 + extraSize + packedSize (shorter than 24 bytes included), and EOutOfMemory when
// the copy for decryption cannot be allocated. Returns false for a null inBuf, an inSize of 0
// or less, a missing signature, an encrypted payload with an empty Password, a level byte of
// 10 or more, an uncompressed size beyond INT32_MAX, a failed decryption or decompression, a
// PPM result that differs from the recorded size, and a checksum mismatch. A wrong password
// shows only as one of these failures; with moxNone and no checksum it goes unnoticed.
bool MOXDecompressAndDecryptBuffer(const void* inBuf, int32_t inSize, void*& outBuf,
                                   int32_t& outSize, const AnsiString& Password);

// True when inBuf begins with "QTZB" and its encryption flag (byte 18) is set. False for a
// null pointer. Precondition: whenever the buffer begins with "QTZB", 19 bytes are readable.
bool IsMOXBufferEncrypted(const void* inBuf);

// ---------------------------------------------------------------------------------------
// Legacy buffer format: the level byte, three zero bytes, the uncompressed size (signed
// 32-bit), then the engine's output. No signature, no checksum, no encryption: damage is
// noticed only when an engine fails, and never in stored (moxNone) data.

// Writes the legacy format at moxNone, zlibFastest, zlibNormal, ppmNormal or ppmMax; every
// other level gives false, as do an inSize of 0 or less and an engine failure. Raises
// Exception "MOXCompressBuffer - inBuf = nil" for a null inBuf (whatever inSize), and
// EOutOfMemory when the result cannot be allocated.
bool MOXCompressBuffer(const void* inBuf, int32_t inSize, void*& outBuf, int32_t& outSize,
                       TMOXCompressionLevel Level);

// Reads the legacy format at any level 0 to 9; the data part is everything after the first
// 8 bytes. At moxNone the result is the data part whatever positive size is recorded.
// Returns false for a null inBuf, an input shorter than 8 bytes, a recorded size of 0 or
// less, a level byte of 10 or more, an engine failure, and a PPM result that differs from
// the recorded size. Never raises on bad data.
bool MOXDecompressBuffer(const void* inBuf, int32_t inSize, void*& outBuf, int32_t& outSize);

// ---------------------------------------------------------------------------------------
// Huge-file container: a 128-byte header ("QTZH", format version 5.93, encryption flag,
// CRC32 of the plain password check block, level, custom header size, the encrypted
// 100-byte check block), a gap of custom header size bytes (0 as written), then one buffer
// container without checksum per chunk of the input, back to back. File positions are
// 64-bit; each chunk holds at most the block size of its level (the variable above that
// the level reads, at the moment compression starts), so memory use does not grow with the
// file. A reader needs no block-size setting: it grows its buffer to the largest chunk.

// File failures keep the messages below word for word and are raised as the platform
// layer's stream errors, all derived from Exception: EFOpenError ("Cannot open file"),
// EFCreateError ("Cannot create file"), EReadError ("Cannot read ... from file"),
// EWriteError ("Cannot write to file"). Their OSErrorCode() is the system's errno where it
// gave one (ENOENT, EACCES, EISDIR, ENOSPC, EFBIG, EWOULDBLOCK for an output another stream
// holds ...), 0 where the refusal is the library's own (the output is the input, a file cut
// short). The other failures are raised as Exception.

// Progress of a long operation. Sender is nullptr from the huge-file functions; PercentDone
// is a whole number from 0 to 100; Cancel is false on entry, and setting it true stops the
// work after the chunk just finished (the function then returns normally).
using TMOXProgressWithCancelEvent = std::function<void(TObject* Sender, double PercentDone, bool& Cancel)>;

// Compresses the file inFile into the container file outFile (created or replaced) at
// Level, encrypting every chunk when Password is not empty, and reports progress after each
// chunk. Raises Exception with the file name in double quotes: "Cannot open file "...""
// (nothing is created), "Cannot create file "..."" (also when outFile is inFile itself, by
// name or link; nothing is changed), "Cannot read from file "..."" (also when inFile
// shrinks while it is read; bytes it gains meanwhile are left out), "Cannot write to
// file "...""; and "Compression error." for a level byte of 10 or more or a block size of 0
// or less for the level (both before anything is created, whatever the input holds, an
// empty one too) and when a chunk cannot be compressed. A failure never replaces an older
// outFile: it stays as it was and the partial output is deleted. Under a new name, once the
// header is written, what was written before the failure is kept (the header and the chunks
// finished before it: a container that reads as a prefix of the input); a failure before
// that leaves no file. A cancelled run is no failure: it leaves a valid container of
// the finished chunks under outFile, older file or not.
void MOXCompressHugeFile(const UnicodeString& inFile, const UnicodeString& outFile,
                         const AnsiString& Password, TMOXCompressionLevel Level,
                         const TMOXProgressWithCancelEvent& OnProgress);

// Decompresses the container file inFile into outFile (created or replaced), reporting
// progress after each chunk. The password is checked against the header's check block
// before any chunk is read; with an unencrypted container it is not used. Raises Exception
// with the file name in double quotes: "Cannot open file", "Cannot create file" (also when
// outFile is inFile itself), "Cannot read from file" (short header), "File "..." is not MOX
// Huge compressed file or has invalid header." (signature, or a custom header size outside
// the file), "Cannot decrypt file "...". Please specify password.", "Cannot decrypt file
// "...". Invalid password.", "Cannot read buffer header from file", "Cannot read buffer from
// file" (a chunk cut short or larger than the rest of the file), "Cannot write to file"; and
// "Decompression error." for a chunk that fails to decrypt or decompress. A failure leaves
// outFile as it was (no file, or an older one untouched). A cancelled run keeps the data
// written.
//
// The output of both functions is written to a new file in a directory of the process's
// own (mode 0700) made beside outFile (beside its final target when outFile is a symbolic
// link, which stays a link), named ".<name>.mox-output-XXXXXX", and only when the run ends
// as stated above is it flushed to the disk and renamed from there over outFile in one step,
// the directory removed and outFile's directory flushed. No other user can reach or rename
// the new file meanwhile, and the library never opens it by name again. So outFile holds the
// older file or the complete output at every moment, and a process that dies part way leaves
// at most that directory (with the unfinished output in it; it can be deleted), never a
// partial output under the name. Symbolic links in outFile, in its directories and at its end, are followed by the
// library itself, with the rule the system applies when its protection of shared
// directories is on, whatever its setting: a link that stands in a sticky, world-writable
// directory (such as /tmp) is followed only when it belongs to the caller's effective user
// or to the directory's owner. Another user's link there is refused before anything is
// created, with EFCreateError "Cannot create file "<outFile>": the symbolic link "<link>" in
// a sticky world-writable directory belongs to another user; it is not followed." (EACCES).
// An older outFile is opened as it stands at the final name (a link put there meanwhile is
// not followed: ELOOP), without waiting on a device or a pipe and without becoming a
// controlling terminal; it must be a regular file the caller may write, and not one a stream
// holds (EWOULDBLOCK); it is held against other streams until it is replaced; the output
// takes its owner, group and permission bits, and the run is refused ("Cannot create
// file", EPERM) before anything is written where the process cannot give them. Other hard
// links of an older outFile keep its old content. A new outFile is no more open than
// inFile: it gets mode 0666 less the umask less every permission bit inFile's mode lacks
// (a private 0600 container decrypts to a 0600 file). Failures of the final flush or rename raise "Cannot write to file "..."" with the
// system's reason (the older file then stays); so does a file that another program saved
// under outFile during the run (EEXIST; that file stays); a directory that cannot be
// flushed raises it too, with the output already in place.
void MOXDecompressHugeFile(const UnicodeString& inFile, const UnicodeString& outFile,
                           const AnsiString& Password, const TMOXProgressWithCancelEvent& OnProgress);

// =======================================================================================
// Strings, text encodings and detection
//
// Container text is a buffer container held in a string: either its bytes (byte form) or
// its bytes as upper-case hexadecimal, two digits per byte (hexadecimal form). A reader
// takes text that begins with "QTZB" (case-sensitive) as the byte form and anything else as
// hexadecimal, in either case and with the separators the hexadecimal format skips.
//
// UTF-16 overloads: the data of a UTF-16 string is its code units, two bytes each, low byte
// first, no terminator (n characters are compressed as 2n bytes). Container text and
// passwords cross between UTF-16 and bytes through the ANSI code page (AnsiToUnicode,
// UnicodeToAnsi): all 256 byte values survive the round trip, so both forms read back; a
// password character outside the code page keys as '?', so passwords that differ only in
// such characters are the same password. Converted passwords are wiped after use.
//
// Every function here may alias its output with an input: the result is assigned last.
// No state is kept between calls.

// Compresses inStr at Level into a buffer container (encrypted when Password is not
// empty, without checksum when NoCRC) and returns it in outStr as container text: the
// hexadecimal form when HexOutput, else the byte form. Returns false with outStr empty in
// every case in which MOXCompressAndEncryptBuffer does (an empty inStr among them) and for
// data of more than INT32_MAX bytes. Raises only EOutOfMemory.
bool MOXCompressAndEncryptString(const AnsiString& inStr, AnsiString& outStr, const AnsiString& Password,
                                 TMOXCompressionLevel Level, bool NoCRC, bool HexOutput);
bool MOXCompressAndEncryptString(const UnicodeString& inStr, UnicodeString& outStr,
                                 const UnicodeString& Password, TMOXCompressionLevel Level, bool NoCRC,
                                 bool HexOutput);

// Reads container text (either form) with Password into outStr. The UTF-16 overload gives
// the data as UTF-16 code units, low byte first; an odd last byte is dropped. Returns false
// with outStr empty in every case in which MOXDecompressAndDecryptBuffer does (a decoded
// text that does not begin with "QTZB" among them) and for text of more than INT32_MAX
// bytes. Raises EStringFormat for text that does not begin with "QTZB" and holds a
// character outside the hexadecimal alphabet, and Exception "MOXDecompressAndDecryptBuffer
// error: Invalid length of compressed data" for a container of the wrong length (also when
// hexadecimal text decodes to such a container); outStr is then empty.
bool MOXDecompressAndDecryptString(const AnsiString& inStr, AnsiString& outStr, const AnsiString& Password);
bool MOXDecompressAndDecryptString(const UnicodeString& inStr, UnicodeString& outStr,
                                   const UnicodeString& Password);

// True when s is container text of an encrypted buffer container: at least 19 bytes that
// begin with "QTZB" and have a nonzero encryption flag (byte 18), in byte form or, for text
// that does not begin with "QTZB", once decoded from hexadecimal (either case). False for
// an empty string and for a string that begins with "QTZB" but is shorter or unencrypted.
// Raises EStringFormat for text that does not begin with "QTZB" and holds a character
// outside the hexadecimal alphabet: most plain text raises rather than answering false.
bool IsMOXStringEncrypted(const AnsiString& s);
bool IsMOXStringEncrypted(const UnicodeString& s);

// True when FileName holds a stream container ("QTZB") whose header byte 22 (the
// encryption flag) is nonzero, or a huge-file container ("QTZH") whose header byte 8 is
// nonzero; both headers are 128 bytes and no more is read. False for a missing file, a
// file shorter than 4 bytes, a container file shorter than 128 bytes and any other
// signature. A buffer container file begins with "QTZB" as well: it is judged by its byte
// 22, which its header leaves 0 as written, so it reads as not encrypted. Raises EFOpenError
// for a directory and for a file that cannot be opened, and the stream's read error when
// the file shrinks while it is read.
bool IsMOXFileEncrypted(const UnicodeString& FileName);

// Text encodings: bytes to text (MOXStringTo...) and text to bytes (...ToString) through
// StrToFormat and FormatToStr with the format identifiers 4196 (MIME Base64), 21845 (UU),
// 22616 (XX), 16 (upper-case hexadecimal) and 1016 (lower-case hexadecimal). An empty
// string gives an empty one. Every error of the conversion passes on: EStringFormat for
// invalid text, and Exception "Not implemented 3" (1016), "Not implemented 5" (21845) and
// "Not implemented 6" (22616) for any non-empty string in either direction, as those three
// formats are registered without character tables. Raises Exception for a string of more
// than INT32_MAX bytes.
AnsiString MOXStringToMIMEBase64(const AnsiString& s);
AnsiString MOXMIMEBase64ToString(const AnsiString& s);
AnsiString MOXStringToUUEncode(const AnsiString& s);
AnsiString MOXUUEncodeToString(const AnsiString& s);
AnsiString MOXStringToXXEncode(const AnsiString& s);
AnsiString MOXXXEncodeToString(const AnsiString& s);
AnsiString MOXStringToHEXUpper(const AnsiString& s);
AnsiString MOXHEXUpperToString(const AnsiString& s);
AnsiString MOXStringToHEXLower(const AnsiString& s);
AnsiString MOXHEXLowerToString(const AnsiString& s);

// Empty at load; the library neither sets nor reads it.
extern UnicodeString internalCurrentVersionText;

}  // namespace mox

#endif  // MOX_CONTAINERS_H
