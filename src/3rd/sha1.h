// SHA-1 message digest (FIPS 180-1, RFC 3174).
#pragma once

#include <cstdint>

typedef struct {
    uint32_t state[5];       // chaining values H0..H4
    uint32_t count[2];       // message length in bits, low word first
    unsigned char buffer[64];  // bytes of the incomplete block
} SHA1_CTX;

// Compresses one 64-byte block into state; block is left unchanged.
void SHA1Transform(uint32_t state[5], const unsigned char buffer[64]);
void SHA1Init(SHA1_CTX* context);
void SHA1Update(SHA1_CTX* context, const unsigned char* data, uint32_t len);
// Pads, writes the 20-byte digest and wipes the context.
void SHA1Final(unsigned char digest[20], SHA1_CTX* context);

// Digest of len bytes of str: 20 bytes and a terminating zero byte, so
// hash_out must hold 21 bytes.
void SHA1(char* hash_out, const char* str, int len);
