// Region coding and the password check block.
#include "containers/encryption.h"

#include <cstring>

#include "mox/containers.h"
#include "mox/toolkit.h"

namespace mox {

namespace {

// The one place where the containers meet the cipher: a fresh object per region, keyed from
// the password alone (mode cmCTS, default vector), released (and so wiped) on every path.
void CodeRegion(const AnsiString& password, const uint8_t* source, uint8_t* dest, int32_t size, bool encrypt) {
    Ref<TCipher_Rijndael> cipher(TCipher_Rijndael::Create(password));
    if (encrypt)
        cipher->EncodeBuffer(source, dest, size);
    else
        cipher->DecodeBuffer(source, dest, size);
}

// Stored check blocks hold this pattern encrypted; readers compare only its CRC.
void FillCheckPattern(uint8_t* block) noexcept {
    for (int32_t i = 0; i < CheckBlockSize; ++i) block[i] = static_cast<uint8_t>(i);
}

}  // namespace

void EncryptRegion(const AnsiString& password, uint8_t* region, int32_t size) {
    CodeRegion(password, region, region, size, true);
}

void DecryptRegion(const AnsiString& password, uint8_t* region, int32_t size) {
    CodeRegion(password, region, region, size, false);
}

void EncryptRegion(const AnsiString& password, const uint8_t* source, uint8_t* dest, int32_t size) {
    CodeRegion(password, source, dest, size, true);
}

void DecryptRegion(const AnsiString& password, const uint8_t* source, uint8_t* dest, int32_t size) {
    CodeRegion(password, source, dest, size, false);
}

void EncryptRegion(const UnicodeString& password, uint8_t* region, int32_t size) {
    const TWipedAnsi pw(password);
    CodeRegion(pw.Value(), region, region, size, true);
}

void DecryptRegion(const UnicodeString& password, uint8_t* region, int32_t size) {
    const TWipedAnsi pw(password);
    CodeRegion(pw.Value(), region, region, size, false);
}

void MakeCheckBlock(const AnsiString& password, uint8_t* block, uint32_t& check) {
    FillCheckPattern(block);
    check = CRC32(0, block, CheckBlockSize);
    EncryptRegion(password, block, CheckBlockSize);
}

bool CheckBlockMatches(const AnsiString& password, const uint8_t* block, uint32_t check) {
    uint8_t copy[CheckBlockSize];
    std::memcpy(copy, block, CheckBlockSize);
    struct TWipe {
        uint8_t* p;
        ~TWipe() { SecureZero(p, CheckBlockSize); }
    } wipe{copy};
    DecryptRegion(password, copy, CheckBlockSize);
    return CRC32(0, copy, CheckBlockSize) == check;
}

}  // namespace mox
