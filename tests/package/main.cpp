#include <cstdio>

#include "mox/containers.h"
#include "mox/engines.h"

int main() {
    const char text[] = "123456789";
    void* packed = nullptr;
    int32_t packedBytes = 0;
    mox::ZLIBCompressBuf(text, 9, packed, packedBytes, 9);
    mox::FreeMem(packed);
    return mox::CRC32(0, text, 9) == 0x2DFD2D88u && packedBytes > 0 ? 0 : 1;
}
