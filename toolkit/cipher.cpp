// The cipher base: its memory blocks and wipe, the keying protocol, password keying
// through a hash, and the coding hooks. The modes are in cipher_modes.cpp.
#include <algorithm>
#include <cstring>

#include "mox/toolkit.h"

namespace mox {

constinit const TCipherClassOf<TCipher> TCipher::Descriptor{"TCipher", &TProtection::Descriptor, 0, 0, 0, nullptr};

std::atomic<bool> CheckCipherKeySize{false};

namespace {

// A fill the optimiser may not drop although the memory is freed or unread afterwards.
void WipeFill(void* p, uint8_t value, size_t n) noexcept {
    if (!n) return;
    std::memset(p, value, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Class level

void TCipherClassInfo::GetContext(int32_t& BufSize, int32_t& KeySize, int32_t& UserSize) const {
    BufSize = 0;
    KeySize = 0;
    UserSize = 0;
}

const void* TCipherClassInfo::TestVector() const { return GetTestVector(); }

int32_t TCipherClassInfo::MaxKeySize() const {
    int32_t buf, key, user;
    GetContext(buf, key, user);
    return key;
}

TCipher* TCipherClassInfo::NewInstance(TProtection* AProtection) const { return new TCipher(this, AProtection); }

TCipher* TCipherClassInfo::Create(const AnsiString& Password, TProtection* AProtection) const {
    // Built first, keyed second: keying runs the concrete class's Init and Encode, which a
    // constructor of the base could not reach.
    TCipher* cipher = NewInstance(AProtection);
    if (!Password.empty()) {
        try {
            cipher->InitKey(Password, nullptr);
        } catch (...) {
            try {
                TProtection::Free(cipher);
            } catch (...) {
                // The keying error is the one to report.
            }
            throw;
        }
    }
    return cipher;
}

bool TCipherClassInfo::SelfTest() const {
    const bool savedCheck = CheckCipherKeySize.load();
    struct Restore {
        bool value;
        ~Restore() { CheckCipherKeySize.store(value); }
    } restore{savedCheck};
    Ref<TCipher> cipher(Create());
    CheckCipherKeySize.store(false);
    cipher->SetMode(cmCTS);
    const AnsiString name = ClassName();
    cipher->Init(name.data(), int32_t(name.size()), nullptr);
    GetTestVector();
    return InitTestIsOk;
}

// ---------------------------------------------------------------------------------------
// Construction and wipe

TCipher::TCipher(TCipherClass cls, TProtection* AProtection)
    : TProtection(cls, AProtection), FHashClass(DefaultHashClass()) {
    // The class is known here, as the object's own descriptor: its sizes are the
    // concrete cipher's.
    ClassType()->GetContext(FBufSize, FKeySize, FUserSize);
    FBufSize = std::max(FBufSize, 0);
    FKeySize = std::max(FKeySize, 0);
    FUserSize = std::max(FUserSize, 0);
    const size_t bs = size_t(FBufSize);
    const size_t total = 3 * bs + size_t(FUserSize);
    if (total) FMemory.reset(static_cast<uint8_t*>(GetMem(total)));
    uint8_t* p = FMemory.get();
    FVector = p;
    FFeedback = p + bs;
    FBuffer = p + 2 * bs;
    FUser = p + 3 * bs;
    Protect();
}

TCipher::~TCipher() {
    // Normally wiped already by BeforeDestruction; this covers a constructor that raised.
    if (FMemory) SecureZero(FMemory.get(), 3 * size_t(FBufSize) + size_t(FUserSize));
}

void TCipher::BeforeDestruction() {
    Protect();
    ReleaseHash();
    TProtection::BeforeDestruction();
}

void TCipher::Protect() {
    SetFlag(0, false);
    SetFlag(1, false);
    const size_t bs = size_t(FBufSize), us = size_t(FUserSize);
    for (uint8_t fill : {uint8_t(0xAA), uint8_t(0x55)}) {
        WipeFill(FVector, fill, bs);
        WipeFill(FFeedback, fill, bs);
        WipeFill(FBuffer, fill, bs);
        WipeFill(FUser, fill, us);
    }
    WipeFill(FVector, VectorWipeByte, bs);
    WipeFill(FFeedback, VectorWipeByte, bs);
    WipeFill(FBuffer, 0, bs);
    WipeFill(FUser, 0, us);
}

void TCipher::SetFlag(int32_t Index, bool Value) {
    if (Index < 0 || Index >= 32) return;
    if (Value)
        FFlags |= 1u << Index;
    else
        FFlags &= ~(1u << Index);
}

// ---------------------------------------------------------------------------------------
// Keying

void TCipher::Init(const void*, int32_t, const void*) {}

void TCipher::InitBegin(int32_t& Size) {
    SetFlag(1, false);
    Protect();
    if (Size < 0) Size = 0;
    if (Size > FKeySize) {
        if (CheckCipherKeySize.load())
            throw ECipherException(ceInvalidKeySize,
                                   ResourceMessage(_sInvalidKeySize, {ClassType()->ClassName(), 0, FKeySize}));
        Size = FKeySize;
    }
}

void TCipher::InitEnd(const void* IVector) {
    const size_t bs = size_t(FBufSize);
    if (IVector)
        std::memcpy(FVector, IVector, bs);
    else if (bs)
        Encode(FVector);  // the wiped vector: VectorWipeByte in every byte
    std::memcpy(FFeedback, FVector, bs);
    SetFlag(1, true);
}

void TCipher::InitKey(const AnsiString& Key, const void* IVector) {
    THash* h = Hash();
    h->Init();
    for (size_t done = 0; done < Key.size();) {
        int32_t n = int32_t(std::min<size_t>(Key.size() - done, size_t(1) << 30));
        h->Calc(Key.data() + done, n);
        done += size_t(n);
    }
    h->Done();
    const int32_t digestSize = h->DigestKeySize();
    Init(h->DigestKey(), std::min(digestSize, FKeySize), IVector);
    // Scrub the hash's copy of the key: encrypted in place, then the feedback it moved
    // is put back. cmECB codes whole blocks only; a digest's odd tail is zeroed instead.
    int32_t scrub = digestSize;
    if (FMode == cmECB && FBufSize > 0 && scrub > 0) {
        scrub -= digestSize % FBufSize;
        SecureZero(static_cast<uint8_t*>(h->DigestKey()) + scrub, size_t(digestSize - scrub));
    }
    EncodeBuffer(h->DigestKey(), h->DigestKey(), scrub);
    Done();
    SetFlag(0, true);
}

void TCipher::Done() {
    const size_t bs = size_t(FBufSize);
    if (bs && std::memcmp(FVector, FFeedback, bs) != 0) {
        std::memcpy(FBuffer, FFeedback, bs);
        std::memcpy(FFeedback, FVector, bs);
    }
}

THash* TCipher::Hash() {
    if (TProtection* p = FHash.Get(); p && IsObject(p, THash::Class())) return static_cast<THash*>(p);
    if (!FHashClass) FHashClass = DefaultHashClass();
    THash* h = FHashClass->Create(nullptr);
    TProtection::AddRef(h);
    FHash = TProtectionLink(h);
    return h;
}

void TCipher::ReleaseHash() {
    TProtection* p = FHash.Get();
    FHash = TProtectionLink();
    TProtection::Release(p);
}

void TCipher::SetHashClass(THashClass Value) {
    if (Value == FHashClass) return;
    ReleaseHash();
    FHashClass = Value ? Value : DefaultHashClass();
}

void TCipher::CheckInitialized() const {
    if (!Initialized())
        throw ECipherException(ceNotInitialized, ResourceMessage(_sNotInitialized, {ClassType()->ClassName()}));
}

// ---------------------------------------------------------------------------------------
// Coding hooks

void TCipher::CodeInit(TPAction action) {
    CheckInitialized();
    if (action == paWipe)
        RndTimeSeed();
    else if (action != paCalc)
        Done();
    TProtection::CodeInit(action);
}

void TCipher::CodeDone(TPAction action) {
    TProtection::CodeDone(action);
    if (action == paWipe)
        RndTimeSeed();
    else if (action != paCalc)
        Done();
}

void TCipher::CodeBuf(void* buffer, int32_t size, TPAction action) {
    if (action == paDecode) {
        if (Actions() & PActionBit(paDecode)) DecodeBuffer(buffer, buffer, size);
        TProtection::CodeBuf(buffer, size, action);
    } else {
        TProtection::CodeBuf(buffer, size, action);
        if (Actions() & PActionBit(action)) EncodeBuffer(buffer, buffer, size);
    }
}

}  // namespace mox
