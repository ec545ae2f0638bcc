// Decodes arbitrary bytes as AMF0 values, from a block of exactly their size.
#include <cstdint>
#include <cstring>
#include <memory>

#include "codec/AMF.h"
#include "quiet.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    std::unique_ptr<char[]> copy(new char[size == 0 ? 1 : size]);
    if (size > 0) memcpy(copy.get(), data, size);
    for (int count : {-1, 1, 2}) {
        orv::AmfDecoder decoder;
        int used = decoder.decode(copy.get(), static_cast<int>(size), count);
        if (used < 0 || used > static_cast<int>(size)) __builtin_trap();
    }
    return 0;
}
