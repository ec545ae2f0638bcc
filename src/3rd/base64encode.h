// Base64 encoder (RFC 4648, section 4: standard alphabet, "=" padding, no
// line breaks, no terminating zero). Input may be fed in pieces.
#pragma once

#include <cstddef>
#include <cstdint>

typedef enum { step_A = 0, step_B = 1, step_C = 2 } base64_encodestep;

typedef struct {
    base64_encodestep step;  // input bytes seen of the current 3-byte group
    char result;             // bits of the pending output character known so far
} base64_encodestate;

void base64_encode_init(base64_encodestate* S);
// The alphabet character of the low 6 bits of value.
char base64_encode_value(uint8_t value);
// Writes one character per complete 6-bit group; returns the characters written.
ptrdiff_t base64_encode_update(base64_encodestate* S, const uint8_t* data, uint64_t datalen, char* encoded);
// Flushes the pending group with its padding; returns the characters written (0, 2 or 3).
ptrdiff_t base64_encode_final(base64_encodestate* S, char* encoded);
// Encodes in one call; encoded needs 4 characters for every started group of 3 bytes.
ptrdiff_t base64_encode(const uint8_t* data, uint64_t datalen, char* encoded);
