// Arbitrary bytes opened as a stream container on a memory stream and read whole, without a
// password and with one taken from the input. Bad input may be refused with an exception,
// never a crash; opening and reading never change the bytes, refused or not.
//
// With flag bit 5, a container that opened and read is then written (three bytes at a position
// up to 4,000 bytes or 8 blocks past the end, taken from the input) and must reopen holding them.
//
// With flag bit 6, the data stream is also salvaged by MOXDecompressStream with errors ignored,
// which reads an interrupted store through the view its trailer describes: it may raise only
// the library's exceptions, never writes its source, and writes at most 64 MiB (a destination
// that takes no more fails the salvage, which must then return false). With bit 7, the checksums
// of the two 128-byte trailer slots at the data stream's end are made to match their bytes
// first, so that trailers with any fields are read.
//
// Input: byte 0 holds the password length (its low 4 bits) and flags (bit 4: read through
// SaveToStream with errors ignored; bit 5: write after reading; bit 6: salvage; bit 7: sound
// trailer checksums), then the password bytes, then the data stream.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "mox/streams.h"

namespace {

std::vector<uint8_t> Bytes(mox::TStream& s) {
    std::vector<uint8_t> b(size_t(s.GetSize()));
    s.SetPosition(0);
    if (!b.empty()) s.ReadBuffer(b.data(), int32_t(b.size()));
    return b;
}

// Writes three bytes at `at` and reopens: the container must read whole and hold them there.
void WriteAndReopen(mox::TMemoryStream& data, mox::TMOXStream& s, const mox::UnicodeString& password, int64_t at) {
    const uint8_t bytes[3] = {0x55, 0xAA, 0x00};
    const int64_t size = s.GetSize();
    try {
        s.Seek(at, mox::soBeginning);
        if (s.Write(bytes, 3) != 3) __builtin_trap();
    } catch (const mox::Exception&) {
        return;  // a block that does not decode, a level without an engine
    }
    if (s.GetSize() != std::max<int64_t>(size, at + 3)) __builtin_trap();
    mox::TMOXStream again(&data, false, password, mox::moxNone, 0);
    if (again.GetSize() != s.GetSize()) __builtin_trap();
    std::vector<uint8_t> content(size_t(again.GetSize()));
    if (!content.empty()) again.ReadBuffer(content.data(), int32_t(content.size()));
    if (std::memcmp(content.data() + at, bytes, 3) != 0) __builtin_trap();
    for (int64_t i = size; i < at; ++i)
        if (content[size_t(i)] != 0) __builtin_trap();  // the gap reads as zeros
}

void OpenAndRead(const std::vector<uint8_t>& in, const mox::UnicodeString& password, bool save, int64_t writeAt) {
    mox::TMemoryStream data;
    if (!in.empty()) data.WriteBuffer(in.data(), int32_t(in.size()));
    data.SetPosition(0);
    std::unique_ptr<mox::TMOXStream> opened;
    bool readWhole = false;
    try {
        opened = std::make_unique<mox::TMOXStream>(&data, false, password, mox::moxNone, 0);
        mox::TMOXStream& s = *opened;
        const int64_t size = s.GetSize();
        if (size < 0 || size > INT32_MAX) __builtin_trap();
        (void)s.PackedSize();
        (void)s.CompressionRate();
        (void)s.Encrypted();
        (void)s.CustomHeaderSize();
        try {
            if (save) {
                mox::TMemoryStream out;
                s.SaveToStream(out, true);
                if (out.GetSize() > size) __builtin_trap();
            } else {
                std::vector<uint8_t> buf(4096);
                int64_t total = 0;
                for (;;) {
                    const int32_t n = s.Read(buf.data(), int32_t(buf.size()));
                    if (n < 0 || n > int32_t(buf.size())) __builtin_trap();
                    if (n == 0) break;
                    total += n;
                }
                if (total > size) __builtin_trap();
                readWhole = true;  // every block decodes (a salvaging save does not tell)
            }
        } catch (const mox::Exception&) {
            // a block that does not decode
        }
    } catch (const mox::Exception&) {
        // refused on opening
        if (Bytes(data) != in) __builtin_trap();
        return;
    }
    if (Bytes(data) != in) __builtin_trap();
    // Raw data streams take the bytes as they are; containers are checked on reopening. A
    // first block goes behind the gap, whose missing bytes are written as zeros: gaps of up
    // to 2 GiB are sound, but not for a fuzzer's memory.
    if (writeAt >= 0 && readWhole && opened->CompressionLevel() != mox::moxNone &&
        opened->CustomHeaderSize() <= (1 << 20))
        WriteAndReopen(data, *opened, password,
                       std::min<int64_t>(writeAt, opened->GetSize() + std::min(4000, 8 * opened->Header().BlockSize)));
}

// A destination that keeps nothing: it takes writes up to 64 MiB and refuses the rest.
class TBoundedSink final : public mox::TStream {
public:
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t count) override {
        if (count <= 0) return 0;
        if (FPosition + count > kLimit) {
            Refused = true;
            return 0;
        }
        FPosition += count;
        FSize = std::max(FSize, FPosition);
        return count;
    }
    int64_t Seek(int64_t offset, mox::TSeekOrigin origin) override {
        const int64_t base = origin == mox::soBeginning ? 0 : origin == mox::soCurrent ? FPosition : FSize;
        if (base + offset < 0) throw mox::EStreamError("negative position");
        return FPosition = base + offset;
    }
    int64_t GetSize() override { return FSize; }
    void SetSize(int64_t size) override { FSize = size; }
    static constexpr int64_t kLimit = 64 << 20;
    bool Refused = false;

private:
    int64_t FPosition = 0, FSize = 0;
};

void Salvage(const std::vector<uint8_t>& in, const mox::UnicodeString& password) {
    mox::TMemoryStream data;
    if (!in.empty()) data.WriteBuffer(in.data(), int32_t(in.size()));
    data.SetPosition(0);
    TBoundedSink out;
    bool whole = false;
    try {
        whole = mox::MOXDecompressStream(&data, &out, password, true);
    } catch (const mox::Exception&) {
        // a password or header error
    }
    if (Bytes(data) != in) __builtin_trap();
    if (whole && out.Refused) __builtin_trap();  // a full destination fails the salvage
}

// Both trailer slots at the end get the checksum of their first 116 bytes.
void SealTrailers(std::vector<uint8_t>& c) {
    if (c.size() < 256) return;
    for (size_t slot = c.size() - 256; slot < c.size(); slot += 128)
        mox::StoreLE32(c.data() + slot + 116, mox::CRC32(0, c.data() + slot, 116));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 20)) return 0;
    const size_t pwLength = data[0] & 0x0F;
    const bool save = (data[0] & 0x10) != 0;
    // The write position comes from the last two bytes.
    const int64_t writeAt = (data[0] & 0x20) && size >= 3 ? int64_t(data[size - 1]) << 8 | data[size - 2] : -1;
    const bool salvage = (data[0] & 0x40) != 0;
    if (size < 1 + pwLength) return 0;
    std::vector<uint8_t> container(data + 1 + pwLength, data + size);
    if (data[0] & 0x80) SealTrailers(container);
    // The block size bounds every block's buffer; keep the fuzzer's memory small.
    if (container.size() >= 8 && std::memcmp(container.data(), "QTZB", 4) == 0 &&
        mox::LoadLE32(container.data() + 4) > (16u << 20))
        return 0;
    OpenAndRead(container, u"", save, writeAt);
    if (salvage) Salvage(container, u"");
    if (pwLength > 0) {
        mox::UnicodeString password;
        for (size_t i = 0; i < pwLength; ++i) password.push_back(char16_t(data[1 + i]));
        OpenAndRead(container, password, save, writeAt);
        if (salvage) Salvage(container, password);
    }
    return 0;
}
