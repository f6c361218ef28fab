#include <cstdio>
#include <cstring>

#include "mox/containers.h"
#include "mox/engines.h"
#include "mox/toolkit.h"

// Touches each public header's main road, so that a package whose headers or flags are
// incomplete fails to build or link here.
int main() {
    const char text[] = "123456789";
    void* packed = nullptr;
    int32_t packedBytes = 0;
    mox::ZLIBCompressBuf(text, 9, packed, packedBytes, 9);
    mox::FreeMem(packed);
    // RIPEMD-128("abc") from its published test vectors.
    const mox::AnsiString digest = mox::THash_RipeMD128::Class()->CalcString("abc", nullptr, mox::sfHEX);
    const bool hashOk = std::strcmp(digest.c_str(), "C14A12199C66E4BA84636B0F69144C77") == 0;
    const bool ok = mox::CRC32(0, text, 9) == 0x2DFD2D88u && packedBytes > 0 && hashOk;
    if (!ok) std::puts("consumer: wrong result");
    return ok ? 0 : 1;
}
