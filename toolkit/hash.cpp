// The digest protocol, one-call digests, the hash coding hooks and the default hash class.
#include <algorithm>
#include <vector>

#include "mox/toolkit.h"

namespace mox {

constinit const THashClassOf<THash> THash::Descriptor{"THash", &TProtection::Descriptor, 0, nullptr};
constinit const THashClassOf<TChecksum> TChecksum::Descriptor{"TChecksum", &THash::Descriptor, 0, nullptr};

namespace {

constinit std::atomic<THashClass> GDefaultHashClass{&THash_RipeMD128::Descriptor};

constexpr int32_t CalcChunk = 4096;

AnsiString FormatDigest(THash& h, int32_t Format) {
    // DigestKey is called in a statement of its own because the order in which function arguments
    // are evaluated is unspecified, so placed inside the call it could run after DigestKeySize.
    void* digest = h.DigestKey();  // first: raises for classes without a digest
    return StrToFormat(digest, h.DigestKeySize(), Format);
}

}  // namespace

THashClass DefaultHashClass() noexcept { return GDefaultHashClass.load(std::memory_order_acquire); }

void SetDefaultHashClass(THashClass HashClass) noexcept {
    // A null class does not leave the default empty: it selects RipeMD256 instead. The release
    // store pairs with the acquire load in DefaultHashClass, so another thread sees the class
    // whole.
    GDefaultHashClass.store(HashClass ? HashClass : THash_RipeMD256::Class(), std::memory_order_release);
}

// ---------------------------------------------------------------------------------------
// Class level

const void* THashClassInfo::TestVector() const { return GetTestVector(); }

// Runs the test-vector check for its side effect and reports the InitTestIsOk flag it leaves
// behind.
bool THashClassInfo::SelfTest() const {
    GetTestVector();
    return InitTestIsOk;
}

THash* THashClassInfo::NewInstance(TProtection* AProtection) const { return new THash(this, AProtection); }

THash* THashClassInfo::Create(TProtection* AProtection) const { return NewInstance(AProtection); }

// Init, one Calc over the whole buffer and Done, then the finished digest formatted; Ref holds the
// instance for the call.
AnsiString THashClassInfo::CalcBuffer(const void* Buffer, int32_t BufferSize, TProtection* Protection,
                                      int32_t Format) const {
    Ref<THash> h(Create(Protection));
    h->Init();
    h->Calc(Buffer, BufferSize);
    h->Done();
    return FormatDigest(*h, Format);
}

AnsiString THashClassInfo::CalcString(const AnsiString& Data, TProtection* Protection, int32_t Format) const {
    Ref<THash> h(Create(Protection));
    h->Init();
    // Strings may outgrow one 32-bit count.
    for (size_t done = 0; done < Data.size();) {
        // Chunks of at most 2^30 bytes fit int32_t. A string of 3 GiB, for example, goes in as
        // three Calc calls of 2^30 bytes each.
        int32_t n = int32_t(std::min<size_t>(Data.size() - done, size_t(1) << 30));
        h->Calc(Data.data() + done, n);
        done += size_t(n);
    }
    h->Done();
    return FormatDigest(*h, Format);
}

AnsiString THashClassInfo::CalcStream(TStream* Stream, int64_t StreamSize, TProtection* Protection,
                                      int32_t Format) const {
    if (!Stream) throw EStreamError("No stream to digest");
    Ref<THash> h(Create(Protection));
    std::vector<uint8_t> buffer(CalcChunk);
    AnsiString result;
    try {
        h->Init();
        // A negative size means the whole stream: it rewinds and takes the full size. Otherwise
        // reading starts wherever the stream already stands.
        if (StreamSize < 0) {
            Stream->SetPosition(0);
            StreamSize = Stream->GetSize();
        }
        const int64_t total = StreamSize;
        int64_t wanted = total;
        DoProgress(h.get(), 0, total);
        for (;;) {
            // Never asks for more than CalcChunk bytes or more than is still wanted. Once wanted
            // reaches zero the request is for zero bytes, and the loop ends on the first read that
            // yields nothing. For a total of 10000, progress reports 4096, 8192 and then 10000.
            int32_t n = int32_t(std::min<int64_t>(wanted, CalcChunk));
            int32_t got = Stream->Read(buffer.data(), n);
            if (got <= 0) break;
            h->Calc(buffer.data(), got);
            wanted -= got;
            DoProgress(h.get(), total - wanted, total);
        }
        h->Done();
        result = FormatDigest(*h, Format);
    } catch (...) {
        // Progress (0, 0) closes the report on the failing path as well as on the normal one.
        DoProgress(h.get(), 0, 0);
        throw;
    }
    DoProgress(h.get(), 0, 0);
    return result;
}

AnsiString THashClassInfo::CalcFile(const UnicodeString& FileName, TProtection* Protection, int32_t Format) const {
    TFileStream file(FileName, fmOpenRead | fmShareDenyNone);
    return CalcStream(&file, file.GetSize(), Protection, Format);
}

// ---------------------------------------------------------------------------------------
// Objects

void THash::Init() { Protect(true); }

// The base Calc ignores its input; THash_MD4 overrides it.
void THash::Calc(const void*, int32_t) {}

void THash::Done() { Protect(false); }

void* THash::DigestKey() { return GetTestVector(); }

AnsiString THash::DigestStr(int32_t Format) { return FormatDigest(*this, Format); }

void THash::BeforeDestruction() {
    // Only a class with a digest wipes it. With a size of zero, DigestKey, which raises for such
    // classes, is never reached.
    if (int32_t n = DigestKeySize(); n > 0) SecureZero(DigestKey(), size_t(n));
    TProtection::BeforeDestruction();
}

void THash::CodeInit(TPAction action) {
    Init();
    // Init runs before the chain is initialised, and a wipe pass also calls RndTimeSeed.
    if (action == paWipe) RndTimeSeed();
    TProtection::CodeInit(action);
}

void THash::CodeDone(TPAction action) {
    // The chain closes first. A calc pass then finishes the digest for DigestKey, and any other
    // pass re-runs Init, so the object does not keep the state that the pass produced.
    TProtection::CodeDone(action);
    if (action == paCalc)
        Done();
    else
        Init();
}

void THash::CodeBuf(void* buffer, int32_t size, TPAction action) {
    // The chain codes before this object except on decode, where it codes after, so decoding
    // undoes the layers in the reverse order of encoding.
    if (action != paDecode) TProtection::CodeBuf(buffer, size, action);
    // This object acts only on actions enabled in Actions(); any other action passes through the
    // chain alone.
    if (Actions() & PActionBit(action)) {
        if (!buffer) return;
        uint8_t* data = static_cast<uint8_t*>(buffer);
        const int32_t ks = DigestKeySize();
        if (action == paCalc) {
            Calc(data, size);
        } else {
            if (ks <= 0) {
                // Pieces of no bytes would never end; a class without a digest says so
                // through DigestKey, any other is refused here.
                DigestKey();
                throw EProtection(std::string(ClassType()->ClassName()) + " has no digest to code with");
            }
            std::vector<uint8_t> previous(size_t(ks), 0);
            // Works in pieces of the digest size: with ks 16 and size 40 the pieces are 16, 16 and
            // 8 bytes, and the last piece takes only a prefix of the digest.
            for (int32_t off = 0; off < size; off += ks) {
                const int32_t n = std::min(ks, size - off);
                // Scramble and wipe replace each piece with the leading bytes of the digest taken
                // after that piece was absorbed.
                if (action == paScramble || action == paWipe) {
                    Calc(data + off, n);
                    Done();
                    std::memcpy(data + off, DigestKey(), size_t(n));
                } else {
                    // The digest is fed back from a copy: Calc may move the chaining words.
                    std::memcpy(previous.data(), DigestKey(), size_t(ks));
                    Calc(previous.data(), ks);
                    Done();
                    // Other actions XOR the piece with bytes derived only from the previous
                    // digest, never from the data, so the same steps both encode and decode.
                    XORBuffers(data + off, DigestKey(), n, data + off);
                }
            }
            // The digest copy is wiped before its buffer is freed.
            SecureZero(previous.data(), previous.size());
        }
    }
    if (action == paDecode) TProtection::CodeBuf(buffer, size, action);
}

}  // namespace mox
