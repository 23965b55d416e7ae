#ifndef MINTARO_FACCRYPTO_H
#define MINTARO_FACCRYPTO_H

// DES-CBC block decryption of the configuration package. Kept behind this one
// function so that a build without a crypto library can supply its own.

#include <string>

// Key and IV texts: the first 8 bytes of each are the DES key and the IV.
// They must equal the texts with which the packages were encrypted.
struct FAC_CIPHER_SETTINGS {
    std::string keyText = "qwhtrmzpxkvnjsly";
    std::string ivText = "mfoyzelgwtrucnvi";
};

// Decrypts srcLen bytes at src into dst, which holds at least srcLen + 1
// bytes. On success writes the plaintext length into *outLen, a NUL behind the
// plaintext, and returns dst; on failure *outLen is 0 and it returns null.
unsigned char* DecryptBlock(int* outLen, const unsigned char* src, unsigned char* dst, int srcLen,
                            const FAC_CIPHER_SETTINGS& cipher);

#endif // MINTARO_FACCRYPTO_H
