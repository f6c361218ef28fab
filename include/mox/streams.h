// mox streams: the stream container, a stream whose content is compressed (and, under a
// password, encrypted) block by block inside another stream, and the stream classes over it.
//
// Stored layout of a stream container (all integers little-endian):
//
//   offset 0      128-byte header (TMOXStreamHeader): "QTZB", block size, password check
//                 value, block count, format version 5.93, level, checksum mode, encryption
//                 flag, custom header size, the mark (below), the 100-byte check block
//   offset 128    CustomHeaderSize bytes that belong to the program (its own header)
//   then          a chain of blocks: a 16-byte record (TMOXHeader) followed at once by the
//                 block's stored bytes; each record gives the offset of the next one
//
// Every block but the last holds exactly the block size of uncompressed bytes, so position p
// of the content lies in block p / BlockSize. Blocks are compressed and encrypted one by
// one, so reading or rewriting the middle touches only the blocks involved.
//
// The mark: the header byte at offset 27 is nonzero while a store that may leave the chain
// inconsistent is under way, and 0 once it has ended; every completed operation leaves 0.
// While a store runs, the data stream also holds, behind the container, a copy of the stored
// bytes the store overwrites and a trailer that says how to read them (private to the
// library); the mark is 2 from the moment the first trailer is whole until the new chain is
// whole, then 3, with the new block count, while the store cuts the copy off, and 1 otherwise
// (before the first trailer, and in every header of a store that overwrites nothing). Only
// under 2 do the store's own trailers end the data stream, so only then does a salvage look
// for one. A container the library completed holds exactly its counted blocks: every store that writes the last
// block, and every shrink, ends the data stream right behind the last block. An open that
// finds, right behind a full last block, a sound block record whose block decodes to its size
// and checksum, in one stream that ends exactly at its stored size (a PPM stream has no end
// of its own: there, one whose decoder reads every stored byte), refuses the container as a
// lowered block count (see TMOXStream); anything else behind the last block (left-overs of an
// older writer) is passed over.
//
// Limits: positions, sizes and offsets of these streams are 32-bit signed values, so a
// container, its content and its data stream stay below 2 GiB. The 64-bit arguments of the
// TStream interface are accepted; values that would pass INT32_MAX are refused with an
// exception and change nothing.
//
// Encryption: as for the other containers (containers.h): one fresh cipher per block from the
// password, no salt, a fixed starting vector, checksums of the plain data stored in the
// clear. It hides data; it does not authenticate it.
//
// Threads: an object is used by one thread at a time, and its data stream must not be used
// by anyone else while an operation runs (the stream moves its position freely). Different
// objects over different data streams may work at once in different threads.
#ifndef MOX_STREAMS_H
#define MOX_STREAMS_H

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mox/containers.h"
#include "mox/rtl.h"

namespace mox {

// ---------------------------------------------------------------------------------------
// Progress

// Reports the progress of a long operation: Sender is the stream that runs it, PercentDone
// goes from 0 to 100. Called synchronously on the calling thread, in the middle of the
// operation. An empty function reports nothing. What a handler that raises does to each
// operation is stated with the operation.
//
// An object at work: while any operation of a stream object runs (any class), code outside
// the library runs in the middle of it at three kinds of places: the object's progress
// handler; a stream that the operation reads or writes (the Stream of SaveToStream and
// LoadFromStream, the Source of CopyFrom: its Read, Write and Seek, and the progress handler
// of a stream container there); and a TMOXStream's data stream. Whatever that code calls on
// the object (or, for the wrappers, on the wrapper or any inner container it reaches as a
// Sender) is held to these rules:
//   - Looking works: GetSize, Position, PackedSize, CompressionRate, Encrypted, Header(),
//     CustomHeaderSize, Read, Seek, SaveToStream and SaveToFile. They do not move the
//     running operation, which reads and writes at positions of its own; after a progress
//     handler returns, the object's position is put back, so a handler's Seek has no lasting
//     effect (a seek from the other places lasts until the operation sets the position it
//     ends with). Reports of what such a call runs on the object do not reach a handler.
//   - Every call that would change the object is refused before anything changes: Write,
//     SetSize (to the size it has too), LoadFromStream, LoadFromFile, CopyFrom,
//     SetCompressionLevel, SetEncrypted, SetPassword, TMOXMemoryStream::Clear, and a Write,
//     SetSize, LoadFromStream, LoadFromFile or CopyFrom through CompressedDataStream(); a
//     refused load or copy leaves its source where it was. The message names the call:
//     "<Class>.<Call> - an operation on the stream is running; nothing can change the stream
//     until it ends." (Class: TMOXStream, TMOXAdvCompressedStream, TMOXBaseCompressedStream
//     for SetPassword and for TMOXStream's SetCompressionLevel and SetEncrypted,
//     TMOXBaseStream for the data stream), or the wrappers' messages of a replacement under
//     way or refused (see TMOXAdvCompressedStream).
//   - A TMOXStream's data stream is in the middle of the operation's own reads and writes:
//     from inside one of its calls, reads and seeks of the TMOXStream and of its
//     CompressedDataStream() are refused too (Read, Seek and so Position, SaveToStream,
//     SaveToFile): "<Class>.<Call> - the stream is in the middle of a call to its data
//     stream, which cannot call it back." (Class: TMOXStream, or TMOXBaseStream for the data
//     stream). The other looks answer without reading the stored headers again.
//   - A refusal that the calling code lets escape ends the running operation as any other
//     exception from there does; one it catches changes nothing, and the operation stores what
//     it was asked.
//   - A handler must not destroy the object it reports on (nor, for the wrappers, the
//     wrapper), and no code called from an operation may destroy the object: the running
//     operation goes on in it when that code returns.
// Threads are another matter: an object is used by one thread at a time (see the top); these
// rules are about calls back on the same thread.
// A store reports the blocks it stored only once they are all stored and the object's state
// is whole again, so a handler never sees a container half rewritten.
using TMOXProgressEvent = std::function<void(TObject* Sender, double PercentDone)>;

// ---------------------------------------------------------------------------------------
// TMOXBaseStream: a stream that wraps another stream.
//
// Read, Write, Seek and SetSize go to the wrapped stream; Write with a positive count and a
// SetSize that changes the size set Modified, which only SetModified clears. On top come
// whole-content operations that move the data in pieces of FBlockSize bytes (one work
// buffer of that size; memory does not grow with the content) and report progress through
// OnProgress. A save moves at most 4 MiB at a time, whatever the block size, and no loop
// commits memory for bytes that its source has not delivered.
//
// Ownership: the wrapped stream is borrowed. It must outlive this object, which never frees
// it. Positions and sizes are passed to it as they are.

class TMOXBaseStream : public TStream {
public:
    // Raises Exception "TMOXBaseStream.Create - Stream = nil." for a null Stream. The piece
    // size is DefaultMaxBlockSize as it is now; later changes of the variable do not reach
    // this object.
    explicit TMOXBaseStream(TStream* Stream);
    TMOXBaseStream(const TMOXBaseStream&) = delete;
    TMOXBaseStream& operator=(const TMOXBaseStream&) = delete;

    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;

    // Copies the whole content into Stream at Stream's position, reading this stream from
    // its start. Reports 0, then after each piece the share done, then 100. Both positions
    // are restored afterwards, also when it fails (bytes already written to Stream stay).
    // With IgnoreErrors, a block container hands back zero bytes for a block that cannot be
    // decompressed instead of raising. A short read or write raises EReadError/EWriteError.
    virtual void SaveToStream(TStream& Stream, bool IgnoreErrors = false);
    // Replaces the content by all of Stream (read from its start): empties this stream
    // first, then writes piece by piece. Reports 0, the share of Stream done after each
    // piece, then 100. Both positions are restored afterwards (this one may then lie past the
    // new end). On failure the content is emptied and partly refilled, and positions stay
    // where the failure left them; a stream container then stays marked as interrupted.
    virtual void LoadFromStream(TStream& Stream);
    // SaveToStream into a file created (or truncated) under FileName; the file keeps what was
    // written before a failure. Raises EFCreateError when the file cannot be created.
    virtual void SaveToFile(const UnicodeString& FileName);
    // LoadFromStream from the file FileName, opened for reading (others may read it, not
    // write it). Raises EFOpenError when it cannot be opened.
    virtual void LoadFromFile(const UnicodeString& FileName);

    // Writes Count bytes of Source, from its position, at this stream's position, in pieces,
    // reporting before each piece and 100 at the end. Count 0 copies all of Source from its
    // start. Returns the number of bytes copied. Raises EReadError when Source runs short
    // (earlier pieces stay written; a stream container stays marked as interrupted),
    // ERangeError for a negative Count, and Exception "TMOXBaseStream.CopyFrom - the source
    // is the stream itself." before anything for a Source that is this very object (it would
    // read what it has just written). Hides TStream::CopyFrom: a call through a TStream
    // reference copies without progress, and a container is not marked for the whole copy.
    int64_t CopyFrom(TStream& Source, int64_t Count);

    // Calls OnProgress with this object as Sender, unless it is empty, the object is in the
    // middle of one piece of a save, load or copy (then the outer operation reports), or
    // code outside the library called from one of its operations runs (see "Progress").
    void DoOnProgress(double PercentDone);

    bool GetModified() const noexcept { return FModified; }
    void SetModified(bool Value) noexcept { FModified = Value; }
    bool Modified() const noexcept { return FModified; }
    const TMOXProgressEvent& OnProgress() const noexcept { return FOnProgress; }
    void SetOnProgress(TMOXProgressEvent Value) { FOnProgress = std::move(Value); }

protected:
    // For subclasses that carry out every stream operation themselves: no wrapped stream.
    // Read, Write, Seek and SetSize of this class then raise EStreamError.
    TMOXBaseStream() noexcept;

    // Called by LoadFromStream and CopyFrom around their loop (Begin before the first change,
    // End with Completed false when the loop fails, then the failure passes on), so that a
    // subclass can tell a store cut short from a finished one. A CopyFrom from a progress
    // handler calls them first, before its source moves, for the subclass's refusal. Nothing
    // here.
    virtual void BeginWholeStore() {}
    virtual void EndWholeStore(bool Completed) { (void)Completed; }

    // Refuses a call that would change the object while calls out of it run (see
    // CallsOut): raises Exception "<Class>.<Method> - an operation on the stream is running;
    // nothing can change the stream until it ends.".
    void RequireIdle(const char* Class, const char* Method);
    // Calls out of the object now running: to a progress handler, to a stream that a save,
    // load or copy reads or writes, and to the wrapped stream. Code outside the library runs
    // then and may call the object back in the middle of an operation: a change is refused,
    // reports are silent, and a container does not read its stored headers again. The count
    // is kept by the object an operation runs for: a container's wrapper over its data
    // stream counts with the container, a file or memory wrapper's inner containers with the
    // wrapper (FGuard), so that a call from outside is refused whichever of them it reaches.
    int32_t& CallsOut() noexcept;

    int32_t FBlockSize;  // piece size of the save, load and copy loops; they refuse < 1
    TMOXProgressEvent FOnProgress;
    TStream* FStream;  // borrowed
    bool FModified;
    bool FIgnoreErrors;  // true only while SaveToStream runs with IgnoreErrors
    bool FNoProgress;    // true only while the inner reads and writes of one piece run
    TMOXBaseStream* FGuard = this;  // the object whose CallsOut this one shares

private:
    void LoadPieces(TStream& Stream);
    int32_t FCallsOut = 0;
};

// ---------------------------------------------------------------------------------------
// TMOXBaseCompressedStream: the vocabulary of a compressed stream, with neutral defaults
// that subclasses replace: packed size, compression rate, level, encryption, password and
// the stream that holds the compressed data.

class TMOXBaseCompressedStream : public TMOXBaseStream {
public:
    using TMOXBaseStream::TMOXBaseStream;
    ~TMOXBaseCompressedStream() override;  // wipes the password

    virtual int32_t GetPackedSize();        // default: FPackedSize
    virtual double GetCompressionRate();    // default: FCompressionRate
    // Default: stores the byte in FCompressionLevel and does nothing else.
    virtual void SetCompressionLevel(TMOXCompressionLevel Value);
    virtual bool GetEncrypted();            // default: false
    virtual void SetEncrypted(bool Value);  // default: nothing
    // The stream that holds the compressed bytes; default nullptr. Borrowed from this object.
    virtual TMOXBaseStream* GetCompressedDataStream();

    int32_t PackedSize() { return GetPackedSize(); }
    double CompressionRate() { return GetCompressionRate(); }
    TMOXCompressionLevel CompressionLevel() const noexcept { return FCompressionLevel; }
    bool Encrypted() { return GetEncrypted(); }
    TMOXBaseStream* CompressedDataStream() { return GetCompressedDataStream(); }
    // Empty means none. Assigning runs no code here; see TMOXStream for what it means there.
    const UnicodeString& Password() const noexcept { return FPassword; }
    // Refused from a progress handler of this object (the running operation codes its blocks
    // under the password it started with).
    void SetPassword(const UnicodeString& Value);

protected:
    int32_t FPackedSize = 0;
    TMOXCompressionLevel FCompressionLevel = moxNone;
    double FCompressionRate = 0;
    UnicodeString FPassword;
};

// ---------------------------------------------------------------------------------------
// Stored records of the stream container, as fields (the bytes are read and written field
// by field; this is not the stored layout).

// The 128-byte header at offset 0.
struct TMOXStreamHeader {
    uint8_t signature[4] = {};      // "QTZB"
    int32_t BlockSize = 0;          // uncompressed bytes per block, fixed for the container
    int32_t Crc32 = 0;              // CRC32 of the plain check block; 0 without password
    int32_t NumBlocks = 0;          // block records in the chain
    float version = 0;              // 5.93 as written; not read
    uint8_t compressionLevel = 0;   // a TMOXCompressionLevel byte; 0 means raw data
    uint8_t CrcMode = 0;            // 0 as written; not read
    uint8_t EncMethod = 0;          // nonzero: blocks and check block are encrypted
    int32_t CustomHeaderSize = 0;   // bytes of the program's gap after the header
    uint8_t reserved = 0;           // the mark: nonzero while a store is under way, else 0
    uint8_t controlBlock[100] = {}; // encrypted check block, or zeros without password
};

// The 16-byte record before each block.
struct TMOXHeader {
    uint32_t packedSize = 0;    // stored bytes that follow the record
    uint32_t trueSize = 0;      // uncompressed bytes of the block
    uint32_t Crc32 = 0;         // CRC32 (start 0) of the uncompressed bytes
    uint32_t nextHeaderNo = 0;  // offset of the next record; in the last, the end of its bytes
};

// ---------------------------------------------------------------------------------------
// TMOXHeadersArray: the in-memory index of the block records of an open container, in
// chain order, with the offset of each record. Its owner reads and writes Items, Positions
// and ItemCount directly.
//
// Capacity: growth reserves AllocBy more elements (doubled before each growth, at most
// MaxAllocBy); a shrink reallocates only when more than DeAllocBy elements would be spare
// (DeAllocBy then doubles, at most MaxAllocBy). Elements from ItemCount to AllocItemCount - 1
// are spare and keep what they held: write every field of a record, and its position,
// before relying on it. Elements a reallocation adds are zero. Not synchronised.

class TMOXHeadersArray : public TObject {
public:
    TMOXHeadersArray() = default;
    TMOXHeadersArray(const TMOXHeadersArray&) = delete;
    TMOXHeadersArray& operator=(const TMOXHeadersArray&) = delete;
    ~TMOXHeadersArray() override;

    // Makes ItemCount newSize under the capacity policy; 0 releases both arrays. Raises
    // ERangeError for a negative newSize.
    void SetSize(int32_t newSize);
    // Adds one record at the end, with the offset of the record in the data stream.
    void AppendItem(const TMOXHeader& value, uint32_t pos);
    // Index of the last record whose offset is at most pos (offsets compared unsigned);
    // 0 when pos lies below the first, or when the index is empty. Offsets must grow.
    int32_t FindPosition(uint32_t pos) const noexcept;

    int32_t AllocBy = 100;
    int32_t DeAllocBy = 100;
    int32_t MaxAllocBy = 10000;
    int32_t AllocItemCount = 0;
    std::vector<TMOXHeader> Items;  // AllocItemCount elements
    std::vector<int32_t> Positions; // AllocItemCount elements
    int32_t ItemCount = 0;
};

// ---------------------------------------------------------------------------------------
// TMOXStream: a stream whose content is the uncompressed data of a stream container kept in
// a data stream that the program supplies.
//
// Modes, decided each time the stored headers are read:
//   container mode  the data stream holds at least 128 bytes beginning with "QTZB" and a
//                   level byte other than 0: reads, writes, seeks and resizes work on the
//                   uncompressed content, block by block;
//   raw mode        anything else (empty, shorter than 128 bytes, no signature, level byte
//                   0, or created at moxNone): everything passes to the data stream
//                   unchanged. A Write or SetSize that would make the data stream begin like
//                   a container (128 bytes or more, "QTZB" and a level byte other than 0 at
//                   offset 20, judged on the bytes as they would be afterwards) is refused
//                   and changes nothing: such data would be opened as a container from then
//                   on and read back as something else. Keep them at any other level.
//
// Ownership: the data stream is borrowed and must outlive this object; destroying the
// object leaves it untouched (every change has already reached it; nothing is flushed).
// CompressedDataStream() is a wrapper over it owned by this object.
//
// Writes by others: a program may read and write the data stream through
// CompressedDataStream() (for example its own header in the gap). Such a write makes the
// next operation of this object read the stored headers again. Writes that bypass that
// wrapper are not noticed.
//
// Level, block size, encryption and gap of an opened container come from its stored header,
// whatever Create was given. Blocks are always coded at the level in the header;
// SetCompressionLevel only stores the byte (CompressionLevel then reads it back) until the
// headers are read again.
//
// Password: kept as UTF-16 and converted to the ANSI code page for each block. An
// unencrypted container ignores it. Assigning a new password to an open encrypted container
// is allowed; before any block is coded with it, it is checked against the stored check
// block (the messages of LoadHeaders below; nothing is read or written then).
//
// Cost of operations, for a program that reads and writes in small pieces:
//   - Opening reads the header and one 16-byte record per block; no block is decoded.
//   - The last block decoded (or written) is kept in memory, one block per object: reads
//     and writes that stay inside it decode nothing more.
//   - Every Write re-packs (compresses, checksums, encrypts) each block it touches and stores
//     it, with its record and the header, before it returns: a program that writes many
//     small pieces into one block re-packs that block once per piece. Write in pieces of
//     the block size (FBlockSize, the stored block size) where you can.
//   - A block that comes to need more room moves every later block: their stored bytes are
//     copied as they are (not decoded), in pieces of about 256 KiB (one in memory at a time).
//   - A store that overwrites stored bytes first copies them behind the container (see
//     Failures): a rewrite in place writes the blocks' stored bytes twice, a move writes the
//     moved bytes twice, and the data stream needs room for that copy while the store runs
//     (the re-packed blocks' old stored bytes, and two pieces of a move).
//   - The bytes of a Write are re-packed in memory before the first byte is stored, so one
//     Write of n bytes holds about n compressed bytes at once.
//   - Memory of a read: every block is decoded whole, whatever part of it is read, so a
//     read (and a Write into an existing block, and a salvage, even into a destination that
//     keeps nothing) holds one whole block at a time: its stored bytes and its uncompressed
//     bytes, up to the block size the header states, which a container written with such
//     blocks may set near 2 GiB. A program that reads containers from outside bounds this
//     before it reads: opening decodes no block, so open, then refuse what it will not pay
//     for: the stored block size against its limit, with the data stream's size as the
//     bound of the stored bytes. The stored block size is, through a TMOXStream,
//     s.Header().BlockSize (exact once the open succeeded); through a file or memory
//     wrapper, the little-endian 32-bit value at offset 4 of its CompressedDataStream() (see
//     TMOXAdvCompressedStream); for a container an open refuses, and for MOXDecompressStream,
//     the same value at offset 4 of the data stream (as the repair there reads it).
//
// Failures. Every exception leaves the object safe to use and to destroy.
//   - Before its first byte reaches the data stream, a failed Write or SetSize (engine,
//     cipher, damaged block, out of memory, a progress handler that raises, the 2 GiB limit)
//     changes nothing: content, size and position are as before the call.
//   - Room first: a store that needs the data stream to grow for new blocks sets its size to
//     the new end before anything else (a file then reserves the disk room), and a store that
//     overwrites stored bytes writes the whole of its copy (below) before the first of them.
//     A refusal there (a full disk, a size limit, a read-only stream) gives the room back and
//     changes nothing. The copy counts against the 2 GiB limit too: a store whose copy would
//     pass it is refused ("... container size limit (2 GiB) exceeded.").
//   - A store that overwrites stored bytes, and every shrink, ends by setting the data
//     stream's size (its copy goes, and with a shrink the blocks dropped): a data stream that
//     cannot take a size (TStream's own SetSize raises) refuses it at the start, as it does
//     every growth, and nothing changes.
//   - Every store (a Write or a growth, appends included, and every shrink) sets the mark in
//     its first header write, keeping the old block count, and clears it in its last;
//     LoadFromStream, CopyFrom and MOXCompressStream keep it set from their start to their
//     end.
//   - Before a store overwrites a stored byte (a block rewritten in place, blocks that move,
//     the last block of a shrink), it writes a copy of what it overwrites behind the data
//     stream's new end, and a trailer saying how the content is read meanwhile, then sets
//     the mark to say so (a second header write); only then does it overwrite, step by step
//     (a move copies each piece before it moves it). At the end it writes the new block
//     count under the mark of a copy being cut (a third), cuts the copy off, and clears the
//     mark (a fourth). A pure append past the end overwrites nothing and needs only the mark
//     (and, when its block count carries into a higher byte, a one-byte write that first
//     raises the stored count past the new chain, so that a header torn inside the count is
//     read to the chain's end, never short of it).
//   - What a salvage reads of a container an interrupted store left marked depends only on
//     what the store wrote: under the mark of a copy behind, the content its last whole
//     trailer describes; under any other mark, the blocks the header counts and nothing
//     behind them. Stored content (which a program chooses, and which zlib stores as it is
//     when it does not compress) may be shaped like block records or like a trailer; it
//     never changes what a salvage gives.
//   - A failure part way: when no stored byte has changed yet, the old header and size are
//     put back and nothing has changed. Otherwise the data stream stays marked (with its
//     copy): this object and every later open refuse it as interrupted, and
//     MOXDecompressStream with IgnoreErrors gives back the content before or after.
//   - What a crash at any moment leaves (the process killed, any write torn): the content
//     before the operation, or the content after it, or a container refused as interrupted
//     whose salvage (MOXDecompressStream with IgnoreErrors) writes exactly the content before
//     or exactly the content after, and returns false. Nothing in between, for every Write,
//     SetSize, append and write past the end, at every block size.
//   - This covers a process that dies, not a power loss or a system crash: a TMOXStream does
//     not flush its data stream to the disk, so the disk may hold its writes in another
//     order. A program that needs a completed operation to survive one flushes the file once
//     the operation has returned: over its own TFileStream, fsync(stream.Handle()); under a
//     file wrapper, which gives no handle, through a descriptor of its own opened by the
//     file's name (see TMOXFileStream, "Flushing to the disk"); and the file's directory too
//     when the file is new. One that needs the old or the new content whatever happens
//     writes a new file, flushes it and renames it over the old one (as the file wrapper's
//     replacements and the repair at MOXDecompressStream do).
//   - Stays as it is: at moxNone the wrappers hold plain data, and a crash leaves what it
//     leaves in a plain file. A whole-content replacement on a TMOXStream over the program's
//     own data stream (LoadFromStream, CopyFrom, MOXCompressStream into an existing
//     container) gives up the old content when it starts, by the program's choice: stopped
//     part way, it is refused as interrupted and its salvage gives the part copied.
//   - No progress handler runs while the blocks are being stored: their reports come once
//     the store is done, and a handler that raises then is raised after it.
//   - A failed refresh (a damaged container, a wrong password, a mark) changes nothing and is
//     tried again, failing the same way, at the next operation.
//   - Left-overs: a block other than the last rewritten smaller in place leaves old stored
//     bytes behind it, unreferenced (not wiped). A store that writes the last block, and a
//     shrink, cut the data stream behind the last block.
//
// Opening refuses, with nothing written to the data stream (writable or not):
//   - a container marked as being written ("... interrupted while being written.");
//   - a chain that ends before its block count, at or just after a record boundary or
//     inside a block, as a copy or download cut short leaves it ("... cut short: ...");
//   - a block count lower than the chain: the last counted block is full and a sound block
//     record follows it whose block decodes to its size and checksum ("... block count lower
//     than the chain: ...").
// MOXDecompressStream with IgnoreErrors reads all of these (see there).
//
// Messages (raised as Exception unless stated):
//   "TMOXStream.Create - data stream = nil."
//   "TMOXStream.Create - error writing to data stream. May be data stream in read only mode."
//                                                        EWriteError, with the data stream's
//                                                        OSErrorCode() when it gave one
//   "TMOXStream.Create - invalid compression level."     a create at a level byte of 10 or
//                                                        more, which no engine codes (also
//                                                        the file wrapper's create modes and
//                                                        the memory wrapper)
//   "TMOXStream.Create - invalid custom header size."   negative, or header and gap past 2 GiB
//   "TMOXStream.Create - invalid block size."           the level's block size is below 1
//   "TMOXStream.LoadHeaders - no password specified."   encrypted container, empty password
//   "TMOXStream.LoadHeaders - invalid password."        the check block does not match
//   "TMOXStream.LoadHeaders - invalid container header." block size below 1, negative gap
//                                                        or block count, gap past 2 GiB
//   "TMOXStream.LoadHeaders - damaged block chain."      sizes or offsets that break the
//                                                        chain's rules, the last record's end
//                                                        past the data stream's end
//   "TMOXStream.LoadHeaders - container was interrupted while being written."   the mark
//   "TMOXStream.LoadHeaders - container cut short: <n> of <count> blocks present."
//                                                        the data stream ends before record n
//                                                        is whole with its stored bytes
//   "TMOXStream.LoadHeaders - block count lower than the chain: <count> of <n> blocks counted."
//                                                        n sound blocks in the chain
//   "TMOXStream.PrepareBufferForWriting - compression error in PrepareBuffer."
//   "TMOXStream.LoadBlock - decompression error."
//   "TMOXStream.LoadBlock - decompression error, invalid size."
//   "TMOXStream.LoadBlock - decompression crc error."
//   "TMOXStream.Write - container size limit (2 GiB) exceeded."
//   "TMOXStream.SetSize - container size limit (2 GiB) exceeded."   a shrink whose copy
//                                                        would pass the limit
//   "TMOXStream.SetSize - error extending file. NewSize = <n>, extSize = <x>"   a growth that
//                                                        would pass INT32_MAX (container mode)
//   "TMOXStream.Write - the content begins like a container and cannot be kept as plain data."
//   "TMOXStream.SetSize - the content begins like a container and cannot be kept as plain data."
//                                                        raw mode: data that would open as a
//                                                        container afterwards
//   ERangeError: a negative size, a seek offset outside 32 bits, a position past INT32_MAX,
//               or "TMOXStream.LoadHeaders - data stream of 2 GiB or more." (both modes).
//   EReadError: a block whose stored bytes are missing (the data stream was cut behind the
//               object's back) when a Write or SetSize needs it.
// Errors of the data stream itself pass unchanged.

class TMOXStream : public TMOXBaseCompressedStream {
public:
    // Opens (bCreate false) or creates (bCreate true) a container over dataStream.
    // Creating at moxNone empties the data stream and gives raw mode (Password is ignored:
    // plain data are stored in the clear). Creating at any other level writes a new 128-byte
    // header (block size of the level, CustomHeaderSize as given, a password check block when
    // Password is not empty) over the start of the data stream, then cuts it after the
    // header. Over 128 stored bytes or more it goes in an order in which a crash, or a write
    // torn after any byte, leaves the old bytes or the new header, marked and refused as
    // interrupted until the old bytes are cut off, with a salvage of no bytes under any
    // password: over a container, the old header is first marked as being written, alone (one
    // byte), and changed field by field (the old container is refused as interrupted and
    // salvaged to its content under its password meanwhile); over plain data, the header's
    // other fields go first, marked, then its signature and level byte, then its password
    // flag (plain data keep what reached them, as after any write over plain data). A
    // container that an interrupted store left marked is cut behind its header first (its
    // content was only what a salvage rebuilt from the store's copy): stopped after that, it
    // salvages to nothing. Otherwise a failed header write raises before anything is cut, and
    // a data stream that cannot take a size (TStream's own SetSize raises) refuses a create
    // over 128 bytes or more before anything changes. A level byte of 10 or more is refused
    // before the data stream is touched ("TMOXStream.Create - invalid compression level."):
    // no engine could code a block of it.
    // Opening ignores compressLevel and CustomHeaderSize, reads the stored header and writes
    // nothing; it refuses what "Opening refuses" above lists. A container stored with a level
    // byte of 10 or more opens (CompressionLevel gives the byte); its blocks fail only when
    // read ("TMOXStream.LoadBlock - decompression error.") or written (the
    // PrepareBufferForWriting message).
    TMOXStream(TStream* dataStream, bool bCreate, const UnicodeString& Password,
               TMOXCompressionLevel compressLevel, int32_t CustomHeaderSize);
    ~TMOXStream() override;

    // Reads up to Count bytes of the content at the position; returns how many (0 at or past
    // the end). Reports 0, one step per block, then 100. Raises the LoadBlock messages for a
    // damaged block; the position has then advanced over the bytes delivered.
    int32_t Read(void* Buffer, int32_t Count) override;
    // Writes Count bytes at the position, filling any gap past the end with zeros (the gap
    // and the bytes are one store); returns Count (0 for Count 0 or less, with nothing
    // changed). Reports 0, one step per block re-packed or moved, then (once all are stored)
    // one per block stored, then 100. See "Failures" above.
    int32_t Write(const void* Buffer, int32_t Count) override;
    // Positions may lie past the end; a result below 0 becomes 0. An unknown origin leaves
    // the position unchanged. Raises ERangeError for an offset outside 32 bits or a result
    // past INT32_MAX.
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t GetSize() override;
    // Grows the content with zero bytes (position then at the new end) or cuts it (position
    // moved to the new end only when it lay beyond); neither reports progress. Cutting to a
    // multiple of the block size re-packs nothing; every cut shortens the data stream to the
    // end of the last block kept (to the header and gap when none is).
    void SetSize(int64_t NewSize) override;

    void SaveToStream(TStream& Stream, bool IgnoreErrors = false) override;
    void LoadFromStream(TStream& Stream) override;
    void SaveToFile(const UnicodeString& FileName) override;
    void LoadFromFile(const UnicodeString& FileName) override;

    // The data stream's size: header, gap, records, blocks and left-overs.
    int32_t GetPackedSize() override;
    // Percentage saved: 1 - (128 + stored block bytes) / content size, times 100; 0 for an
    // empty content or in raw mode; negative when the stored form is larger.
    double GetCompressionRate() override;
    // Container mode with a nonzero encryption flag.
    bool GetEncrypted() override;
    // The owned wrapper over the data stream (no refresh).
    TMOXBaseStream* GetCompressedDataStream() override;
    // The gap after the header in container mode; 0 in raw mode.
    int32_t GetCustomHeaderSize();
    int32_t CustomHeaderSize() { return GetCustomHeaderSize(); }
    // The header as last read or written (no refresh); in raw mode its fields mean nothing.
    const TMOXStreamHeader& Header() const noexcept { return FHeader; }

protected:
    // Reads the stored header and walks the chain, checking every record against the data
    // stream; commits the new state only when all of it is sound. Leaves the data stream's
    // position as it was.
    void LoadHeaders();
    // Writes the 128 bytes of FHeader at offset 0, marked while a whole-content store runs.
    void SaveHeader();
    // Sets FPackedSize and FCompressionRate from the index.
    void CalculateRate();
    // Checksums, compresses (at the stored level) and, in an encrypted container, encrypts
    // n bytes at B. Fills R's trueSize, Crc32 and packedSize (not nextHeaderNo); S receives
    // the stored bytes, a block from the library's allocator that the caller frees with
    // FreeMem.
    void PrepareBufferForWriting(const void* B, int32_t n, void*& S, TMOXHeader& R);
    // Block k's trueSize uncompressed bytes, held by this object until the next block
    // operation; nullptr when its stored bytes lie past the end of the data stream. While
    // errors are ignored (SaveToStream), a block that fails to decompress reads as zeros (see
    // MOXDecompressStream for how many); Read writes those into its buffer, but this call
    // holds them in memory.
    const uint8_t* LoadBlock(int32_t k);
    // The mark of a whole-content store: set before its first change, kept through every
    // header it writes, cleared when it ends.
    void BeginWholeStore() override;
    void EndWholeStore(bool Completed) override;
    // The wrappers' copy loop marks their inner container.
    friend class TMOXAdvCompressedStream;

    std::unique_ptr<TMOXBaseStream> FFile;
    std::unique_ptr<TMOXHeadersArray> headers;
    int32_t FTrueSize = 0;
    int32_t FCurrentHeader = 0;
    int32_t FCurrentPos = 0;
    TMOXStreamHeader FHeader;

private:
    // Normal: refuses what is not a whole container. Marked: creates the container marked as
    // being written (the whole-content store that follows clears it). Salvage: opens what
    // the chain still holds (see MOXDecompressStream).
    enum class TOpenAs : uint8_t { Normal, Marked, Salvage };
    TMOXStream(TStream* dataStream, bool bCreate, const UnicodeString& Password,
               TMOXCompressionLevel compressLevel, int32_t CustomHeaderSize, TOpenAs As);
    friend bool MOXCompressStream(TStream* Source, TStream* Dest, const UnicodeString& Password,
                                  TMOXCompressionLevel CompressionLevel);
    friend bool MOXDecompressStream(TStream* Source, TStream* Dest, const UnicodeString& Password,
                                    bool IgnoreErrors);

    // Writes the header of a new container (Next, with the mark when Marked) at the start of
    // the data stream and cuts the data stream behind it, in an order that a crash at any
    // byte leaves readable or refused as interrupted.
    void WriteNewHeader(const TMOXStreamHeader& Next, bool Marked);
    struct TPlacedBlock;
    class TRoom;
    void Refresh();
    void RequireCheckedPassword();
    void DropCachedBlock() noexcept;
    // Block k as a read sees it: data holds size bytes; data null with size above 0 means
    // size zero bytes (a block salvaged while errors are ignored); size 0, no block.
    struct TBlockBytes {
        const uint8_t* data = nullptr;
        int64_t size = 0;
    };
    TBlockBytes FetchBlock(int32_t k);
    // How many zeros stand for block k when it cannot be read.
    int64_t ZerosFor(int32_t k) const noexcept;
    // Writes Count bytes of Data (zeros when Data is null) at Start, zeros between the old
    // end and Start; commits the new state only when everything is stored.
    int32_t WriteRange(const uint8_t* Data, int64_t Start, int64_t Count, std::exception_ptr& Held);
    // Stores the planned blocks (moving the others in a safe order, keeping a copy of every
    // stored byte overwritten until the store is done), the header with NewCount blocks, and
    // leaves the data stream NewEnd bytes long. Reports nothing: no handler may run while the
    // chain is half rewritten. Operation names the call in a size-limit error.
    void StoreBlocks(std::vector<TPlacedBlock>& Blocks, int32_t NewCount, int64_t NewEnd, const char* Operation);
    // Block record r at offset p of the data stream holds a block that decodes to its size
    // and checksum, in one stream that ends exactly at its stored size (under header h,
    // before it is taken in).
    bool BlockSound(int64_t p, const TMOXHeader& r, const TMOXStreamHeader& h);
    void Shrink(int32_t NewSize);
    // Raw mode: refuses Count bytes of Data written at At, leaving NewSize bytes, when the
    // data stream would then begin like a container.
    void RequirePlainLook(const char* Operation, int64_t At, const void* Data, int64_t Count, int64_t NewSize);
    void FailedStore() noexcept;
    // Writes FHeader at offset 0 with Count blocks and the mark byte Mark (0, or one of the
    // marks of a store under way).
    void StoreHeader(int32_t Count, uint8_t Mark);
    // The mark a store's last header keeps: set while a whole-content store runs.
    uint8_t HeldMark() const noexcept;

    bool FRawMode = true;
    int32_t FDataCalls = 0;    // calls into the data stream now running (CompressedDataStream())
    bool FHoldMark = false;    // a whole-content store runs: every header written keeps the mark
    bool FMarkStored = false;  // the stored header carries the mark (as last read or written)
    bool FSalvage = false;     // opened for salvage: never written
    int32_t FSalvageFlaws = 0; // blocks missing, replaced by zeros, or past the count; a mark
    UnicodeString FCheckedPassword;  // the password that last passed the check
    // Work memory kept from one operation to the next (fresh blocks of a megabyte cost page
    // faults each time): the last block decoded or written, the block being re-packed, and
    // the stored bytes being decoded. Each grows to the largest block met.
    const uint8_t* FCachePtr = nullptr;  // the bytes of block FCacheIndex, in one of:
    void* FCacheBlock = nullptr;         //   a decoded block as the engine gave it (FreeMem)
    std::vector<uint8_t> FCache;         //   or a block written or salvaged
    int32_t FCacheIndex = -1;            // -1 for none
    int32_t FZerosIndex = -1;            // the block last salvaged as zeros; -1 for none
    std::vector<uint8_t> FWork;
    std::vector<uint8_t> FStored;
};

// =======================================================================================
// file and memory wrappers, whole-stream functions
// =======================================================================================

class TCheckedFileStream;  // the library's checked file stream (private)

// ---------------------------------------------------------------------------------------
// TMOXAdvCompressedStream: the shared base of the file and memory wrappers. A wrapper owns a
// storage (a file or a block of memory) and a TMOXStream over it, and forwards every stream
// operation to that inner container; it is a TMOXBaseCompressedStream like the container
// itself, so a program can hand either to code that takes the base.
//
// Progress: the inner container reports to the wrapper's OnProgress as it is at that moment
// (handed over before Read, Write and the save and load operations), so the reports arrive
// with Sender = the inner TMOXStream (not the wrapper; during a rewrite or a file load, the
// new container being filled, which refuses changes as the wrapper does: the wrapper's level
// and encryption are always those of what it stores). CopyFrom reports with Sender = the
// wrapper, between the inner container's own reports of each piece it writes. A handler may
// seek and read the wrapper during any of its operations, a rewrite included (which reads the
// old content at a position of its own); what it may not do is under "Progress" at the top.
//
// Replacements under way: while a rewrite (CompressionLevel, Encrypted) or a load
// (LoadFromStream, LoadFromFile) runs, a Write or SetSize on the wrapper from its progress
// handler would be lost with the old content or mix into the load; it is refused and changes
// nothing, and the replacement stores what it would store without it:
//   "TMOXAdvCompressedStream.Write - the content is being replaced; nothing is written until
//    the replacement ends."                               (CopyFrom alike)
//   "TMOXAdvCompressedStream.SetSize - the content is being replaced; nothing is written
//    until the replacement ends."
// From a handler of any other operation (CopyFrom included), and from any other code outside
// the library that runs in the middle of an operation (see "Progress" at the top), a Write,
// SetSize or CopyFrom is refused with "TMOXAdvCompressedStream.<Call> - an operation on the
// stream is running; nothing can change the stream until it ends.". A second rewrite or load
// started from a progress handler of one is refused too (the file wrapper's message is with
// TMOXFileStream):
//   "TMOXAdvCompressedStream.LoadFromStream - the content is being replaced already."
//                                                        (LoadFromFile alike; memory)
//   "TMOXMemoryStream.SetCompressionLevel - the content is being replaced already."
//                                                        (SetEncrypted alike)
// And so is one started from a progress handler of a Read, Write, SetSize, SaveToStream,
// SaveToFile or CopyFrom, or from other code outside the library that one of them calls,
// which runs on the container the replacement would free or rewrite:
//   "TMOXAdvCompressedStream.LoadFromStream - the content cannot be replaced while another
//    operation on it runs."                              (LoadFromFile alike; memory)
//   "TMOXMemoryStream.SetCompressionLevel - the content cannot be replaced while another
//    operation on it runs."                              (SetEncrypted alike)
//   "TMOXFileStream.<operation> - the content of "<name>" cannot be replaced while another
//    operation on it runs."                              (every replacement, CopyFrom too)
//
// Read-only wrappers (a file opened without write access) raise Exception before anything
// is forwarded or read:
//   "TMOXAdvCompressedStream.SetSize - file is in read only mode."
//   "TMOXAdvCompressedStream.Write - file is in read only mode."     (also CopyFrom)
//   "TMOXAdvCompressedStream.LoadFromStream - file is in read only mode."
//   "TMOXAdvCompressedStream.LoadFromFile - file is in read only mode."   (before the file
//                                                        named is opened)
//
// Plain data (moxNone): a Write, SetSize, LoadFromStream or LoadFromFile (and so CopyFrom,
// piece by piece) that would leave stored bytes that begin like a container (at least 128
// bytes, "QTZB" and a level byte other than 0 at offset 20), judged on the bytes as they
// would be afterwards, is refused before anything is written: "TMOXAdvCompressedStream.<op>
// - the content begins like a container and cannot be kept as plain data." (<op> is Write
// for CopyFrom; its earlier pieces stay written). Such bytes would open as a container from
// then on; they can be kept in a container at any other level.
//
// Rewrites: setting CompressionLevel or Encrypted builds a new container with the whole
// content (see each class for where it lives meanwhile). The new container
//   - at a new level: in a file, encrypted when the old container was encrypted (plain data
//     and an unencrypted container stay unencrypted); in memory, encrypted exactly when a
//     password is set, whatever the old content was;
//   - when Encrypted is set: encrypted under the wrapper's password, or not at all;
//   - has the old custom header gap, with its bytes, unless the new level is moxNone (plain
//     data have no header);
//   - has the block size the new level's group variable holds then (BlockSizeForFastest,
//     BlockSizeForNormal, BlockSizeForMax: containers.h), not the old container's: a file
//     created at zlibNormal with 64 KiB blocks gets 1,572,864-byte blocks from
//     SetCompressionLevel(zlibMax) and 1,048,576-byte ones from SetEncrypted(false), and
//     each small write then re-packs a block 16 or 24 times larger. To keep the old block
//     size, set the new level's variable to it (read it as GetCompressedDataStream shows)
//     around the call and back; the variables are process-wide, so no other thread may
//     create containers meanwhile. Loads and copies keep the block size;
//   - is read from the start afterwards: the position is 0.
// Password: the wrapper's password is the one given to the constructor until SetPassword
// changes it. The open inner container keeps the password it was opened with, so reading
// and writing go on as before. A later rewrite writes the new container under the new
// password; a file wrapper must also open the old content with it, so its rewrite is refused
// before anything changes ("TMOXStream.LoadHeaders - invalid password.") until the password
// is set back, while a memory wrapper reads the old content through its open container, so
// its rewrite moves the content under the new password. Setting Encrypted to true without a
// password, on a moxNone stream, or on a container that is encrypted already (whatever the
// password: the setter sees no change) does nothing. So SetPassword followed by
// SetEncrypted(true) leaves a file under its old password; to change it, see TMOXFileStream.
//
// Errors of the inner container pass out of the forwarding operations unchanged.
// Threads: one thread at a time per object.

class TMOXAdvCompressedStream : public TMOXBaseCompressedStream {
public:
    ~TMOXAdvCompressedStream() override;

    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    int64_t GetSize() override;
    void SetSize(int64_t NewSize) override;

    void SaveToStream(TStream& Stream, bool IgnoreErrors = false) override;
    void LoadFromStream(TStream& Stream) override;
    void SaveToFile(const UnicodeString& FileName) override;
    void LoadFromFile(const UnicodeString& FileName) override;

    // The size of the stored form: header, gap, records, blocks and left-overs.
    int32_t GetPackedSize() override;
    double GetCompressionRate() override;
    // A level other than moxNone and an encrypted inner container.
    bool GetEncrypted() override;
    // The inner container's wrapper over the storage, owned by the inner container: valid
    // until the next rewrite, the next LoadFromStream, LoadFromFile or CopyFrom of a file
    // wrapper (which replace the file), or the wrapper's destruction. The stored block size,
    // which no accessor gives, is read through it (not at moxNone, where it holds the data):
    //   mox::TMOXBaseStream& stored = *w.CompressedDataStream();
    //   uint8_t bytes[4];
    //   stored.Seek(4, mox::soBeginning);
    //   stored.ReadBuffer(bytes, sizeof bytes);
    //   const int32_t blockSize = int32_t(mox::LoadLE32(bytes));
    // In container mode its position is not the wrapper's: reading it leaves the wrapper's
    // position and content as they were. At moxNone they are one and the same.
    TMOXBaseStream* GetCompressedDataStream() override;
    // The inner container's gap after the header (0 for plain data).
    int32_t GetCustomHeaderSize();
    int32_t CustomHeaderSize() { return GetCustomHeaderSize(); }

protected:
    TMOXAdvCompressedStream() noexcept;
    void RequireWritable(const char* Method) const;
    // Refusals of plain data that would begin like a container: Count bytes of Data written
    // at At, leaving NewSize bytes; the whole of Source; the content as it stands (for a
    // level change to moxNone, named Class.Method).
    void RequirePlainLook(const char* Method, int64_t At, const void* Data, int64_t Count, int64_t NewSize);
    void RequirePlainSource(const char* Method, TStream& Source);
    void RequirePlainContent(const char* Class, const char* Method);
    // CopyFrom's loop runs here and writes through the inner container, which it marks.
    void BeginWholeStore() override;
    void EndWholeStore(bool Completed) override;
    // LoadFromStream and LoadFromFile, once the wrapper is known to be writable and the
    // source is open: here, the inner container loads Source in place.
    virtual void ReplaceContent(const char* Method, TStream& Source);
    // Refuses a load while another replacement, a forwarded call or a call out runs, before
    // the source is opened or read; each class with its own message.
    virtual void RequireLoadable(const char* Method);

    bool bReadOnly = false;
    std::unique_ptr<TMOXStream> cStream;  // always set

    // A replacement frees or rewrites the inner container: refused while another runs (or
    // Busy) and while a forwarded call or a progress handler runs on it, with Class.Method -
    // Text ... .
    void RequireReplaceable(const char* Class, const char* Method, const std::string& Text, bool Busy);
    // A handler that reports to the wrapper's OnProgress, for the containers a rewrite or a
    // load fills.
    TMOXProgressEvent Forwarder();
    // Every inner container the wrapper makes (its own, and those a rewrite or a load fills)
    // shares the wrapper's count of calls out: a call from outside is refused whichever of
    // them it reaches.
    TMOXStream& Adopt(TMOXStream& Inner) noexcept;

private:
    struct TForwarder;
    // A rewrite or a load runs (not a CopyFrom, whose pieces are the wrapper's own writes): a
    // Write or SetSize from its progress handler would be lost, and another replacement
    // would pull the content from under it. Both subclasses set it around theirs.
    void RequireNotReplacing(const char* Method) const;
    // Makes the inner container report to the wrapper's handler, whatever it is then.
    void ForwardProgress();
    void ForwardReport(TObject* Sender, double PercentDone);
    bool FReplacing = false;
    int32_t FCallsRunning = 0;  // forwarded calls under way that report progress
    friend class TMOXFileStream;
    friend class TMOXMemoryStream;
};

// ---------------------------------------------------------------------------------------
// TMOXFileStream: a stream container in a file (or plain data, read and written as they
// are, when the file holds no container).
//
// Mode is a TFileStream mode word (rtl.h):
//   (Mode & $FF00) == fmCreate    fmCreate ($FF00), alone or with sharing bits ($FF10,
//                                 $FF20, ...): a new file (an existing one is emptied) holding
//                                 a new empty container at compressLevel, with Password and a
//                                 gap of CustomHeaderSize bytes (at moxNone plain data: both
//                                 ignored, the data stored in the clear); the sharing bits
//                                 take their lock as for any other mode. A level byte of 10
//                                 or more is refused before the file is opened, so that an
//                                 existing file keeps its bytes ("TMOXStream.Create -
//                                 invalid compression level.");
//   any other mode                the file is opened and whatever it holds is read: level,
//                                 block size, encryption and gap come from the file (the
//                                 level given is not looked at), and a file without a
//                                 container is plain data at moxNone;
//   (Mode & $FF03) == 0           read-only: fmOpenRead with any sharing bits.
// Raises EFOpenError or EFCreateError naming the file and the reason (rtl.h: among them "Is
// a directory" for a directory, read-only too, and "The file is in use by another opener."
// where another stream's sharing excludes this one), and the TMOXStream messages (a missing
// or wrong password, a damaged container); no object is left behind then.
//
//   fmOpenWrite                   refused before the file is opened, whatever it holds (a
//                                 container cannot be changed without reading it, and an
//                                 empty or plain file cannot be told from one unread):
//                                 EFOpenError "Cannot open file "<name>" for writing only: a
//                                 compressed stream must read its container."
//
// Replacements: the rewrites (CompressionLevel, Encrypted; nothing happens on a read-only
// wrapper, or when the value does not change; a level byte of 10 or more is refused before
// anything, on every wrapper: "TMOXFileStream.SetCompressionLevel - invalid compression
// level.") and the whole-content operations
// (LoadFromStream, LoadFromFile, CopyFrom) replace the file in one step, so that at every
// moment the name holds the complete old file or the complete new one, whatever stops the
// process, at every level (plain data too):
//   1. Checks, before anything is written: the file is a regular file (a device is opened
//      and written in place, but its content is never replaced: "TMOXFileStream.<operation>
//      - the file "<name>" is not a regular file; its content cannot be replaced."; a pipe
//      cannot be opened, since it cannot seek: the open refuses it at once, naming it, with
//      EFOpenError or EFCreateError as TFileStream does), the name still shows the file the wrapper
//      holds, the directory accepts new files (so a file in a directory that does not is no
//      longer loaded or copied into either), and for a rewrite the wrapper's password opens the
//      content. The name is resolved again, its links followed as the huge-file functions
//      follow them (containers.h): another user's link in a sticky, world-writable
//      directory is refused ("TMOXFileStream.<operation> - the symbolic link "<link>" in a
//      sticky world-writable directory belongs to another user; it is not followed."),
//      whether or not the system let the wrapper open through it.
//   2. A directory of the process's own (mode 0700) is made beside the file (beside the
//      final target when the name is a symbolic link), named ".<name>.mox-rewrite-XXXXXX",
//      and the new file is created in it under the file's name. From then on the library
//      reaches the new file only through its descriptor and the two directories through
//      theirs: no other user can enter that directory, nor, in a sticky directory, rename
//      or remove it, so no name the replacement uses can be turned into another user's file
//      or link before the rename. The new file is given the old file's owner, group and
//      permission bits (setuid, setgid and sticky included) at once, again once it is
//      written, and is flushed to the disk. Where the process cannot give it that owner,
//      group or mode, the rewrite is refused at once. A rewrite decodes the old content and
//      codes it anew; LoadFromStream and LoadFromFile start the new file from the old
//      header (level, block size, encryption) and gap with no blocks, and load the source
//      there; CopyFrom starts it as a copy of every stored byte and copies into that. So a
//      completed load or copy stores exactly what the same operation stores in place, and a
//      copy costs writing the whole file, however few bytes it copies. One exception: a
//      load whose source is the wrapper itself reads the old file while it writes the new
//      one, so the content stays as it was (in place it would be emptied first).
//   3. The descriptor the new file was written through becomes the wrapper's and takes the
//      lock of Mode's sharing bits (a create mode counts as read and write access with the
//      same sharing; nothing is emptied again), the name is checked once more to show the
//      file the wrapper holds (a file another program saved under it meanwhile is left
//      alone: refused), then the new file is renamed from its directory over the file in
//      one step, its directory is removed (one that cannot be removed stays, empty), and the
//      file's directory is flushed. The old file is never renamed away. The wrapper keeps its
//      open file, and the lock its sharing bits take, until the rename.
// Every refusal or failure up to the rename (including a failed rename, a source that runs
// short or fails to read, and a progress handler that raises) deletes the new file and its
// directory and leaves the wrapper exactly as it was, open on the old file, which is
// unchanged, at the same position. The one failure after it, a directory that cannot be
// flushed, leaves the replacement done and the wrapper open on the new file, and raises to
// say that the rename may not survive a power loss. Afterwards the position is 0 after a
// rewrite, where it was before a load (even past the new end), and behind the bytes copied
// after a CopyFrom; level, password, gap and sharing stay the wrapper's. One replacement runs
// at a time: one started from a progress handler of another is refused ("TMOXFileStream.
// <operation> - the content of "<name>" is being replaced already."), and so are a Write and
// a SetSize from a progress handler of a rewrite or a load (see TMOXAdvCompressedStream, and
// "Progress" at the top). Messages name the file and the system's reason
// (<operation> is the setter, LoadFromStream, LoadFromFile or CopyFrom): "TMOXFileStream.
// <operation> - cannot create files beside "<name>". ...", "... - cannot give a new file
// the owner, group and mode of "<name>". ...", "... - the file "<name>" was moved or
// replaced since it was opened.", "... - cannot lock the new file beside "<name>". ...",
// "... - cannot rename the new file over "<name>". ...", "... - the file "<name>" is
// rewritten, but its directory could not be flushed to the disk. ...", and EWriteError
// "Cannot flush file "<name>". ...".
// What a process killed part way leaves beside the file, which stays whole under its name:
//   - killed after the directory is made, before the new file is: the empty directory
//     ".<name>.mox-rewrite-XXXXXX", the process's user's, mode 0700;
//   - killed while the new file is made, written or flushed: that directory holding the
//     unfinished new file under the file's name; the new file has the process's user and
//     mode 0600 less the umask until it is given the old owner, group and mode right after
//     it is made (the writes of a process without the privilege may clear its setuid and
//     setgid bits again until the last step before the rename);
//   - killed after the rename: the new file, complete, with the old owner, group and mode,
//     under the name; beside it at most the empty directory.
// Nothing else: the directory, and what it holds, can be deleted.
// What a replacement does not carry over: other hard links of the file keep the old content (the
// name gets a new file); a link's target changes, the link stays; access control lists and
// extended attributes are not copied; a program or stream that holds the old file open
// keeps the old file: it reads the old content, and what it writes there afterwards is not in
// the file under the name (open with a sharing mode that denies writing to keep writers out
// while a wrapper may rewrite).
// Plain data (moxNone) that begin like a container (the signature and a level byte other
// than 0, in 128 bytes or more) would be read as a container when the file is opened again:
// such a content is refused at moxNone before anything changes, by the level change
// ("TMOXFileStream.SetCompressionLevel - the content begins like a container and cannot be
// kept as plain data.") and by every write of plain data (see TMOXAdvCompressedStream).
// In-place changes (Write, SetSize) are the inner container's (see TMOXStream, "Failures");
// on plain data they are those of a plain file, and a crash leaves what it would leave there.
// Sharing: the sharing bits become advisory locks between streams and processes (rtl.h).
//
// A reader beside a writer. The sharing table lets a wrapper opened with fmShareDenyNone
// read a file that another wrapper or stream, in this process or another, holds for writing
// (with fmShareDenyNone or fmShareDenyWrite). It reads the container as it was when it was
// opened: the index of the blocks is read then, and the writes of other objects are not
// noticed. Its size stays the size at its open; the blocks the writer has not touched read
// as they were, and so does the block it decoded last (held in memory); a block the writer
// has rewritten or moved since (an append rewrites a last block that is not full, a change
// rewrites the blocks it reaches, a block that grows moves those behind it) raises a
// LoadBlock error there, most often "TMOXStream.LoadBlock - decompression error." or "...
// decompression crc error."; a block the writer's shrink cut away reads short (Read returns
// fewer bytes than the reader's size counts, ReadBuffer raises EReadError). Beside a writer
// such errors say that the file changed, not
// that it is damaged: to see the new content, open the file again. A replacement by the
// writer (a level change, a load, a copy) leaves the reader on the old file, which it goes
// on reading whole. To keep writers out while reading, open with fmShareDenyWrite (other
// readers may still join) or fmShareExclusive: a writer's open is then refused ("The file
// is in use by another opener."), and so is such a reader's open while a writer holds the
// file. A writer that opens with fmShareDenyRead or fmShareExclusive keeps readers out.
//
// Flushing to the disk. A replacement flushes the new file and the directory itself (see
// above). Otherwise a wrapper gives no handle and no flush, and its destruction flushes the
// file but reports no error. A program that must know that its Writes and SetSizes reached
// the disk opens the file by its name (which shows the wrapper's file unless another was
// renamed over it) read-only with open(2), flushes that descriptor and closes it: fsync
// flushes the file whatever descriptor it is given, the wrapper's writes too, and the
// wrapper's sharing locks belong to its own open file, so closing another one leaves them.
// open(2) takes no lock and the sharing never refuses it; a TFileStream opened for this
// (fmOpenRead | fmShareDenyNone) is refused where the wrapper's sharing denies reading
// (fmShareExclusive, fmShareDenyRead, and modes without sharing bits). A file the wrapper
// created (fmCreate) needs its directory flushed once too, opened with O_RDONLY |
// O_DIRECTORY and flushed alike:
//
//   const int fd = open("data.mox", O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never waits on a pipe
//   const bool flushed = fd >= 0 && fsync(fd) == 0;
//   if (fd >= 0) close(fd);
//
// Changing the password of an encrypted file. SetPassword alone changes no stored byte, and
// then neither SetEncrypted(true) (the content is encrypted already) nor a level change (it
// opens the old content with the new password and is refused) changes it; SetEncrypted(false),
// SetPassword and SetEncrypted(true) do, but write the whole content to the disk unencrypted
// in between. A way that never does: a new file under the new password, filled from the old
// file read under the old one, with TNewFile, CreateLike and PutInPlace of the repair at
// MOXDecompressStream (level, block size and gap kept; owner, group and mode too; no file
// or link touched but its own; a name that is a symbolic link changes the file it leads to,
// and stays a link), every wrapper on the file closed. An earlier "data.mox.old" is refused
// before any work, as in the repair. A failure up to the rename leaves the file as it was
// (after it, a directory that cannot be flushed leaves the new file under the name and the
// old one as "data.mox.old"), and fresh,
// destroyed as the exception leaves the block, removes the new file and its directory;
// after success, the closing brace removes the emptied directory:
//
//   {
//       const std::string name = std::filesystem::canonical("data.mox");  // links followed
//       mox::TFileStream old(mox::Utf8ToUnicode(name), mox::fmOpenRead | mox::fmShareExclusive);
//       mox::TMOXStream content(&old, false, oldPassword, mox::zlibFastest, 0);  // writes nothing
//       TNewFile fresh(name);
//       auto created = CreateLike(old, *fresh.file, newPassword);
//       created->LoadFromStream(content);
//       created.reset();
//       PutInPlace(fresh, name);
//       unlink((name + ".old").c_str());  // the old file, under the old password
//   }

class TMOXFileStream : public TMOXAdvCompressedStream {
public:
    TMOXFileStream(const UnicodeString& FileName, uint16_t Mode, const UnicodeString& Password,
                   TMOXCompressionLevel compressLevel, int32_t CustomHeaderSize);
    ~TMOXFileStream() override;

    void SetCompressionLevel(TMOXCompressionLevel Value) override;
    void SetEncrypted(bool Value) override;

protected:
    // The whole-content operations replace the file (see above).
    void ReplaceContent(const char* Method, TStream& Source) override;
    void RequireLoadable(const char* Method) override;
    void BeginWholeStore() override;
    void EndWholeStore(bool Completed) override;

private:
    struct TPending;
    // A level or encryption change.
    void Recode(const char* Method, TMOXCompressionLevel Level, const UnicodeString& NewPassword);
    // Checks, a new file beside the file, Fill writing the whole new file into it (and
    // returning the position the wrapper takes), then Commit; the new container is opened
    // with Password.
    void Replace(const char* Method, const UnicodeString& Password,
                 const std::function<int64_t(TStream& NewFile)>& Fill);
    std::unique_ptr<TPending> Prepare(const char* Method);
    void Commit(TPending& Pending, int64_t Position);
    void RequireNameShowsHeld(const TPending& Pending) const;

    std::unique_ptr<TCheckedFileStream> fStream;
    uint16_t FMode = 0;
    UnicodeString FFileName;
    std::unique_ptr<TPending> FPending;  // a CopyFrom under way
};

// ---------------------------------------------------------------------------------------
// TMOXMemoryStream: a stream container in memory, created empty (plain data at moxNone, where
// the password and the gap are ignored and the data kept in the clear; a level byte of 10 or
// more is refused: "TMOXStream.Create - invalid compression level.").
// Never read-only. Rewrites build the new container in new memory beside the old one (twice
// the stored size at the peak) and swap only when it is complete: a failed rewrite leaves the
// wrapper as it was and passes the exception on. A level byte of 10 or more is refused before
// anything ("TMOXMemoryStream.SetCompressionLevel - invalid compression level."), level,
// content and position kept. A level change to moxNone refuses a content that begins like a
// container, as the file wrapper's does ("TMOXMemoryStream.SetCompressionLevel - the content
// begins like a container and cannot be kept as plain data."). A load runs in place, through the inner container. While any operation runs, a
// change from its progress handler is refused (see TMOXAdvCompressedStream, and "Progress" at
// the top).

class TMOXMemoryStream : public TMOXAdvCompressedStream {
public:
    TMOXMemoryStream(const UnicodeString& Password, TMOXCompressionLevel compressLevel,
                     int32_t CustomHeaderSize);
    ~TMOXMemoryStream() override;

    // Size 0 and position 0; the next write starts a new content.
    void Clear();
    void SetCompressionLevel(TMOXCompressionLevel Value) override;
    void SetEncrypted(bool Value) override;

private:
    void Rebuild(const char* Method, TMOXCompressionLevel Level, const UnicodeString& NewPassword);

    std::unique_ptr<TMemoryStream> mStream;
};

// ---------------------------------------------------------------------------------------
// Whole-stream functions. Neither takes ownership of the streams; both stay open and belong
// to the caller, who must not use them elsewhere during the call. They report no progress.
// The password is converted to the ANSI code page as for the stream classes. Any thread may
// call them, on different streams.

// Replaces the whole content of Dest by a new container holding all of Source (read from its
// start; Source's position is restored), in blocks of the size its level group's variable
// holds (containers.h). At moxNone Dest becomes a plain copy, without header or encryption:
// the password is ignored and the data are stored in the clear. The new header goes first,
// marked as being written, over the start of Dest (in the order of TMOXStream's constructor,
// so that a torn header is refused as interrupted, never opened as a container nor refused
// for its password; the rest is cut behind it), and the mark is cleared when the last block
// is stored: a copy that fails or is killed part way leaves a container refused as
// interrupted, whose salvage gives the part copied.
//
// Returns false, touching nothing (Dest neither written nor resized, its position kept), when
// Source or Dest is null, when both are the same object, for a level byte of 10 or more
// (which no engine codes), and at moxNone for a Source that begins like a container (128
// bytes or more, "QTZB" and a level byte other than 0 at offset 20), since its copy would be
// read back as that container's content (keep it at any other level). Returns false, once
// the header is written, when the copy fails: Source fails or runs short, Dest refuses a
// write or the room for one (a full disk), the engine or the cipher fails, memory runs out,
// or the content passes 2 GiB; Dest then holds a container refused as interrupted (at
// moxNone, the part copied as it is). Raised instead, before any
// block: errors of writing the new header, among them "TMOXStream.Create - error writing to
// data stream. May be data stream in read only mode." (an EWriteError with Dest's
// OSErrorCode()), errors of cutting Dest behind it or, at moxNone, of emptying it (Dest's own
// SetSize error), "TMOXStream.Create - invalid block size." (the level's variable below 1),
// and, at moxNone, errors of reading Source's size and first bytes.
bool MOXCompressStream(TStream* Source, TStream* Dest, const UnicodeString& Password,
                       TMOXCompressionLevel CompressionLevel);

// Writes the whole uncompressed content of the container in Source into Dest at Dest's
// position, whose bytes outside the written range are kept and which is restored afterwards.
// Source is only read, never written. A Source that holds no container is copied as it is.
// Returns false when a stream is null or the copy fails (Dest then holds what was written).
//
// Without IgnoreErrors, a container that an open refuses raises (the messages of TMOXStream:
// no or a wrong password, a damaged header or chain, interrupted, cut short, a lowered
// count), as do errors of reading Source.
//
// With IgnoreErrors it salvages: password and header errors still raise, and everything else
// is read as far as it goes. What it reads of a container a store left marked depends only on
// what the store wrote (see TMOXStream, Failures), never on what stored content looks like:
// under the mark of a copy behind, with a sound trailer of that store ending the data stream,
// it reads through a view of Source with the copy put back in place, exactly as the trailer
// describes it (Source itself is never written); under any other mark, the blocks the header
// counts and nothing behind them. An unmarked container's chain is followed past its stored
// count too, while whole blocks follow that decode to their size and checksum, each in one
// stream that ends exactly at its stored size (a lowered count). The walk stops at the first
// record that does not fit (a short block before it that decodes, sizes that break the rules,
// the data stream's end). A short block that does not decode, with a sound record behind it,
// was torn and is read as a full block. Every block reached is written: its bytes, or zeros
// when it does not decode or its size or checksum disagree: the block size of them when blocks
// follow it, its record's size (at most the block size) when it is the last, whatever a torn
// record claims; a block whose stored bytes are missing is not written. The zeros come from a
// small buffer: Dest grows by them, memory does not (a block that decodes costs a whole block:
// see TMOXStream, Cost of operations). So it gives:
//   - interrupted: exactly the content before the store or exactly the content after it
//     (a whole-content replacement over the program's own stream: the part copied);
//   - cut short: every block whose record and stored bytes are whole;
//   - a lowered count: every block of the sound chain, counted or not;
//   - broken part way: the blocks in front of the break.
//
// What the result tells: true only when the container was whole and every block decoded, so
// Dest holds the content exactly. False when it was marked, cut short, counted low or broken
// part way, or a block was replaced by zeros; it does not say which, nor whether what Dest
// holds is exact. The open's refusal says which: a container refused as "interrupted while
// being written" salvages to exactly the content before or exactly the content after the
// store (which of the two is not told: compare with what the program knows of its data);
// after any other refusal the salvage is what the damage left, with blocks missing or zeros.
//
// Repairing a container file that an open refuses as "interrupted while being written", and
// only that refusal: its salvage is exactly the content before or after the store. After any
// other refusal the salvage is partial: keep the file, and read what the salvage gives as a
// damaged copy. The refusal does not prove that the file holds a container (other data may
// begin with the same bytes), so the repair keeps the old file under name + ".old" until the
// program has checked the repaired content, and never holds more than the program allows.
// It touches no file it did not make: the new file is created in a directory of its own,
// made beside the file, so that no file or link already there (name + ".new" and any other
// name) is opened, emptied, followed or removed; and a name that is a symbolic link is
// repaired at the file the link leads to (the directory, name + ".old" and the rename are
// beside that file), the link staying a link:
//
//   #include <fcntl.h>
//   #include <sys/stat.h>
//   #include <unistd.h>
//   #include <cerrno>
//   #include <cstdlib>
//   #include <filesystem>
//   #include <stdexcept>
//   #include <system_error>
//
//   [[noreturn]] void Fail(const std::string& what) {
//       throw std::system_error(errno, std::generic_category(), what);
//   }
//
//   // The file that is to replace the file `name`, created exclusively in a directory of its
//   // own that mkdtemp makes beside name (a new name, mode 0700): no file or link that is there
//   // already is opened, emptied, followed or removed for it. Until PutInPlace moves it over
//   // name, destruction removes the two, and nothing else. PutInPlace keeps the old file as
//   // name + ".old": an earlier one, which waits for the program's check, is refused here,
//   // before any work.
//   struct TNewFile {
//       std::string dir, path;
//       std::unique_ptr<mox::THandleStream> file;
//       explicit TNewFile(const std::string& name) : dir(name + ".new-XXXXXX") {
//           struct stat st;
//           if (lstat((name + ".old").c_str(), &st) == 0) {
//               errno = EEXIST;
//               Fail(name + ".old waits for its check: delete it, or rename it over the file, first");
//           }
//           if (mkdtemp(dir.data()) == nullptr) Fail(dir);
//           path = dir + "/file";
//           const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
//           if (fd < 0) {
//               const int error = errno;
//               rmdir(dir.c_str());
//               errno = error;
//               Fail(path);
//           }
//           file = std::make_unique<mox::THandleStream>(fd);
//       }
//       ~TNewFile() {
//           if (!path.empty()) unlink(path.c_str());
//           rmdir(dir.c_str());
//       }
//   };
//
//   // A new, empty container in the file `to`, with the owner, group and mode of the file
//   // `from` and the level, block size and gap (its bytes too) of the container in it.
//   std::unique_ptr<mox::TMOXStream> CreateLike(mox::THandleStream& from, mox::THandleStream& to,
//                                               const mox::UnicodeString& password) {
//       struct stat st;
//       if (fstat(from.Handle(), &st) != 0 || fchown(to.Handle(), st.st_uid, st.st_gid) != 0 ||
//           fchmod(to.Handle(), st.st_mode & 07777) != 0)
//           Fail("owner and mode");
//       uint8_t head[128];
//       from.Seek(0, mox::soBeginning);
//       from.ReadBuffer(head, sizeof head);
//       const auto level = mox::TMOXCompressionLevel(head[20]);
//       const int32_t gap = int32_t(mox::LoadLE32(head + 23));
//       int32_t& group = level == mox::zlibFastest || level == mox::ppmFastest || level == mox::bzipFastest
//                            ? mox::BlockSizeForFastest
//                            : level == mox::zlibNormal || level == mox::ppmNormal || level == mox::bzipNormal
//                                  ? mox::BlockSizeForNormal : mox::BlockSizeForMax;
//       std::unique_ptr<mox::TMOXStream> fresh;
//       {   // a new container takes its block size from the level group's variable
//           struct TRestore { int32_t& Value; const int32_t Saved; ~TRestore() { Value = Saved; } };
//           const TRestore restore{group, group};
//           group = int32_t(mox::LoadLE32(head + 4));
//           fresh = std::make_unique<mox::TMOXStream>(&to, true, password, level, gap);
//       }
//       if (gap > 0) {  // the program's own header
//           mox::TMOXBaseStream& stored = *fresh->CompressedDataStream();
//           from.Seek(128, mox::soBeginning);
//           stored.Seek(128, mox::soBeginning);
//           stored.CopyFrom(from, gap);
//       }
//       return fresh;
//   }
//
//   // Flushes the new file to the disk, keeps the file `name` as name + ".old" (a second name
//   // of it), renames the new file over name and flushes the directory: at every moment name
//   // holds the old file or the new one, and the old one stays.
//   void PutInPlace(TNewFile& fresh, const std::string& name) {
//       const std::string kept = name + ".old", dir = std::filesystem::path(name).parent_path().string();
//       if (fsync(fresh.file->Handle()) != 0) Fail(fresh.path);
//       if (link(name.c_str(), kept.c_str()) != 0) Fail(kept);
//       if (rename(fresh.path.c_str(), name.c_str()) != 0) Fail(name);
//       fresh.path.clear();  // it is name now
//       const int d = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
//       const bool synced = d >= 0 && fsync(d) == 0;
//       if (d >= 0) close(d);
//       if (!synced) Fail(dir);
//   }
//
//   // Raised by Repair when the salvage could take more memory than the program allows.
//   struct TOverLimit : std::runtime_error {
//       using std::runtime_error::runtime_error;
//   };
//
//   // False, with nothing changed, when the container opens: nothing to repair. True when the
//   // file holds the repaired container: name, or the file a symbolic link name leads to (the
//   // link stays). Raised, with nothing changed: TOverLimit when the salvage could take more
//   // than limit bytes of memory, an earlier name + ".old", the other refusals of the open, and
//   // failures up to the rename (a failed rename leaves name + ".old" beside it).
//   bool Repair(const std::string& name, const mox::UnicodeString& password, int64_t limit) {
//       const std::string target = std::filesystem::canonical(name);  // links followed
//       mox::TFileStream old(mox::Utf8ToUnicode(target), mox::fmOpenRead | mox::fmShareExclusive);
//       try {
//           mox::TMOXStream probe(&old, false, password, mox::zlibFastest, 0);  // writes nothing
//           return false;
//       } catch (const mox::Exception& e) {
//           if (e.Message() != "TMOXStream.LoadHeaders - container was interrupted while being written.")
//               throw;  // another refusal: keep the file
//       }
//       // Decoding one block and packing one at a time takes up to about eight times the
//       // stored block size, and a block's stored bytes take at most the file's size (the
//       // engines' work memory comes on top: containers.h).
//       uint8_t head[8];
//       old.Seek(0, mox::soBeginning);
//       old.ReadBuffer(head, sizeof head);
//       if (10 * int64_t(mox::LoadLE32(head + 4)) + old.GetSize() > limit)
//           throw TOverLimit("repairing " + target + " could take more than " + std::to_string(limit) +
//                            " bytes of memory");
//       TNewFile fresh(target);
//       auto repaired = CreateLike(old, *fresh.file, password);
//       // False: it was not whole. A copy that failed (a full disk, a read error) gives false
//       // too, with the content short: the program's check tells.
//       mox::MOXDecompressStream(&old, repaired.get(), password, true);
//       repaired.reset();
//       PutInPlace(fresh, target);
//       return true;
//   }
//
// Then the program checks the repaired content against what it knows of its data (it is the
// content before the store or after it, which of the two is not told) and deletes name +
// ".old" (beside the file a link leads to); when the check fails, renaming name + ".old"
// over name puts the old file back. Until then a second repair is refused before any work,
// with nothing changed: std::system_error (EEXIST) "<name>.old waits for its check: delete
// it, or rename it over the file, first: File exists". TOverLimit tells the program that the
// repair would pass its memory limit, where false tells it that there is nothing to repair.
// A process killed part way leaves the file whole under its name and, beside it, at most
// the directory name + ".new-XXXXXX" (six characters of its own; empty, or holding the
// unfinished new file), which can be deleted, and name + ".old": killed before the rename, a
// second name of the file itself (ls -i shows one inode), which can be deleted; after it,
// the old file, which waits for the check as above. The salvage writes straight into the new
// container: the content is never held whole, in memory or on the disk, nor written in the
// clear. CreateLike changes a block size variable, which is process-wide: no other thread
// may create containers meanwhile.
bool MOXDecompressStream(TStream* Source, TStream* Dest, const UnicodeString& Password,
                         bool IgnoreErrors);

}  // namespace mox

#endif  // MOX_STREAMS_H
