/* MD5 message digest (RFC 1321) and its lower-case hex forms.
 * Plain C declarations, usable from C and C++. */
#ifndef OUR_MD5_H
#define OUR_MD5_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MD5Context_S {
    uint32_t state[4];         /* A, B, C, D */
    uint32_t count[2];         /* number of bits, modulo 2^64, low word first */
    unsigned char buffer[64];  /* input waiting for a whole block */
} MD5Context_S;

/* Length of a hex digest text, its NUL included. */
#define OUR_MD5_HEX_LEN 33

void our_MD5Init(MD5Context_S* context);
void our_MD5Update(MD5Context_S* context, const void* input, size_t inputLen);
/* Writes the 16-byte digest and clears the whole context. */
void our_MD5Final(unsigned char digest[16], MD5Context_S* context);

/* Finishes the digest and writes it as 32 lower-case hex digits and a NUL
 * (33 bytes) into buf, or into 33 bytes from malloc when buf is NULL (the
 * caller frees them). Returns the text, or NULL when that allocation fails
 * (the context is then left unfinished). */
char* our_MD5End(MD5Context_S* context, char* buf);
/* Hex digest of a file's content; NULL when the file cannot be opened. */
char* our_MD5File(const char* filename, char* buf);
/* Hex digest of a memory block. */
char* our_MD5Data(const void* data, size_t len, char* buf);

#ifdef __cplusplus
}
#endif

#endif /* OUR_MD5_H */
