// TCipher_Rijndael: keying and block operations over the Rijndael engine in use.
#include <cstring>

#include "mox/toolkit.h"
#include "toolkit/rijndael_core.h"

namespace mox {

constinit const TCipherClassOf<TCipher_Rijndael> TCipher_Rijndael::Descriptor{
    "TCipher_Rijndael",          &TCipher::Descriptor,          detail::RijndaelBlockSize,
    detail::RijndaelMaxKeySize,  detail::RijndaelScheduleSize,  "TCipher_Rijndael.TestVector not implemented 20"};

// The descriptor is typed for this class, so the cast matches what it creates.
TCipher_Rijndael* TCipher_Rijndael::Create(const AnsiString& Password, TProtection* AProtection) {
    return static_cast<TCipher_Rijndael*>(Descriptor.Create(Password, AProtection));
}

void TCipher_Rijndael::Init(const void* Key, int32_t Size, const void* IVector) {
    InitBegin(Size);
    // The round count depends on the key size; InitBegin has already run with that same size.
    FRounds = detail::RijndaelRounds(Size);
    // The key is copied into a zero-filled buffer of the largest key size, so the expansion always
    // reads a full buffer whatever Size is. The copy is wiped before InitEnd.
    uint8_t key[detail::RijndaelMaxKeySize] = {};
    if (Size > 0) std::memcpy(key, Key, size_t(Size));
    detail::RijndaelExpandKey(key, FRounds, User());
    SecureZero(key, sizeof key);
    InitEnd(IVector);
}

// Works on one block in place with the rounds set by Init.
void TCipher_Rijndael::Encode(void* Data) {
    detail::RijndaelEngine().encrypt(User(), FRounds, static_cast<uint8_t*>(Data));
}

void TCipher_Rijndael::Decode(void* Data) {
    detail::RijndaelEngine().decrypt(User(), FRounds, static_cast<uint8_t*>(Data));
}

// Maps each run kind to its engine routine: the chained modes also receive FeedbackBlock(), while
// ECB does not. Zero blocks do nothing.
void TCipher_Rijndael::CodeBlocks(TBlockRun run, const uint8_t* src, uint8_t* dst, size_t blocks) {
    if (!blocks) return;
    const detail::TRijndaelEngine& e = detail::RijndaelEngine();
    uint8_t* const f = FeedbackBlock();
    switch (run) {
        case brEncodeCTS: e.encryptCTS(User(), FRounds, src, dst, blocks, f); break;
        case brDecodeCTS: e.decryptCTS(User(), FRounds, src, dst, blocks, f); break;
        case brEncodeCBC: e.encryptCBC(User(), FRounds, src, dst, blocks, f); break;
        case brDecodeCBC: e.decryptCBC(User(), FRounds, src, dst, blocks, f); break;
        case brEncodeECB: e.encryptECB(User(), FRounds, src, dst, blocks); break;
        case brDecodeECB: e.decryptECB(User(), FRounds, src, dst, blocks); break;
    }
}

}  // namespace mox
