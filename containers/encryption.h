// How every container encrypts: one fresh cipher per region, keyed from the password,
// coding the region in place and freed at once; and the 100-byte password check block of
// the stream and huge-file headers. Private to the containers.
#ifndef MOX_CONTAINERS_ENCRYPTION_H
#define MOX_CONTAINERS_ENCRYPTION_H

#include <cstdint>

#include "mox/rtl.h"

namespace mox {

// Encrypts or decrypts size bytes at region in place with a TCipher_Rijndael created for this
// call alone from the 8-bit password. No state passes from one region to the next, so
// regions decrypt independently and in any order. The password must not be empty. Cipher
// exceptions pass to the caller; the cipher is wiped and freed on every path.
void EncryptRegion(const AnsiString& password, uint8_t* region, int32_t size);
void DecryptRegion(const AnsiString& password, uint8_t* region, int32_t size);
// The same region coded from source into a separate, non-overlapping dest: the bytes that
// coding a copy of source in place would give, without the copy.
void EncryptRegion(const AnsiString& password, const uint8_t* source, uint8_t* dest, int32_t size);
void DecryptRegion(const AnsiString& password, const uint8_t* source, uint8_t* dest, int32_t size);

// The same for a UTF-16 password, converted to the ANSI code page for this call; the
// converted copy is wiped before it is released.
void EncryptRegion(const UnicodeString& password, uint8_t* region, int32_t size);
void DecryptRegion(const UnicodeString& password, uint8_t* region, int32_t size);

// Holds an 8-bit copy of a secret and wipes it when it goes.
class TWipedAnsi {
public:
    explicit TWipedAnsi(const UnicodeString& s) : FValue(UnicodeToAnsi(s)) {}
    ~TWipedAnsi() { SecureZero(FValue.data(), FValue.size()); }
    TWipedAnsi(const TWipedAnsi&) = delete;
    TWipedAnsi& operator=(const TWipedAnsi&) = delete;
    const AnsiString& Value() const noexcept { return FValue; }

private:
    AnsiString FValue;
};

constexpr int32_t CheckBlockSize = 100;

// Fills block with the plain check pattern (never all zeros, so that it differs from the
// block of a container without password), stores its CRC32 in check, then encrypts block in
// place as one region. The password must not be empty.
void MakeCheckBlock(const AnsiString& password, uint8_t* block, uint32_t& check);

// True when the stored (encrypted) block decrypts under password to bytes whose CRC32 is
// check. The stored bytes are not modified: a copy is decrypted and wiped. Only the CRC is
// compared, so a wrong password passes with probability 2^-32. Cipher exceptions pass on.
bool CheckBlockMatches(const AnsiString& password, const uint8_t* block, uint32_t check);

}  // namespace mox

#endif  // MOX_CONTAINERS_ENCRYPTION_H
