/*
 * Encodes bytes as base64 in pieces: a state holds the current step and the leftover bits of a
 * partial byte group between update calls. Final flushes that partial group with '=' padding and
 * resets the state, so the order is init, any number of updates, then final.
 */
#include "3rd/base64encode.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void base64_encode_init(base64_encodestate* S) {
    S->step = step_A;
    S->result = 0;
}

char base64_encode_value(uint8_t value) {
    return kAlphabet[value & 0x3F];
}

ptrdiff_t base64_encode_update(base64_encodestate* S, const uint8_t* data, uint64_t datalen, char* encoded) {
    char* out = encoded;
    for (uint64_t i = 0; i < datalen; ++i) {
        const uint8_t byte = data[i];
        switch (S->step) {
        case step_A:
            *out++ = base64_encode_value(byte >> 2);
            // Example: 0x4D gives 0x4D >> 2 = 19, i.e. 'T', and carries its low two bits shifted
            // up as 0x10.
            S->result = static_cast<char>((byte & 0x03) << 4);
            S->step = step_B;
            break;
        case step_B:
            *out++ = base64_encode_value(static_cast<uint8_t>(S->result | (byte >> 4)));
            S->result = static_cast<char>((byte & 0x0F) << 2);
            S->step = step_C;
            break;
        case step_C:
            *out++ = base64_encode_value(static_cast<uint8_t>(S->result | (byte >> 6)));
            *out++ = base64_encode_value(byte);
            S->result = 0;
            S->step = step_A;
            break;
        }
    }
    // Returns the count of characters written, four per three input bytes, with no padding and no
    // terminator.
    return out - encoded;
}

ptrdiff_t base64_encode_final(base64_encodestate* S, char* encoded) {
    char* out = encoded;
    switch (S->step) {
    case step_A:
        break;
    case step_B:
        *out++ = base64_encode_value(static_cast<uint8_t>(S->result));
        *out++ = '=';
        *out++ = '=';
        break;
    case step_C:
        *out++ = base64_encode_value(static_cast<uint8_t>(S->result));
        *out++ = '=';
        break;
    }
    base64_encode_init(S);
    return out - encoded;
}

ptrdiff_t base64_encode(const uint8_t* data, uint64_t datalen, char* encoded) {
    base64_encodestate state;
    base64_encode_init(&state);
    const ptrdiff_t written = base64_encode_update(&state, data, datalen, encoded);
    // The output buffer must hold 4 * ceil(datalen / 3) characters, and no NUL is appended.
    return written + base64_encode_final(&state, encoded + written);
}
