// DES-CBC block decryption of the Windows build, through the system's
// CryptoAPI (no crypto library ships with the program).
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>

#include "FacCrypto.h"

namespace {

// The layout that CryptoAPI reads as a plain-text key blob: the header, the key length in bytes,
// then the 8 key bytes.
struct DesKeyBlob {
    BLOBHEADER header;
    DWORD length;
    BYTE key[8];
};

}  // namespace

// Precondition: dst holds at least srcLen + 1 bytes. src and dst may overlap, since the ciphertext
// is moved with memmove. It returns dst, or nullptr with *outLen left at 0.
unsigned char* DecryptBlock(int* outLen, const unsigned char* src, unsigned char* dst, int srcLen,
                            const FAC_CIPHER_SETTINGS& cipher) {
    *outLen = 0;
    // Only the first 8 bytes of the key text and of the IV text are used.
    if (src == nullptr || dst == nullptr || srcLen < 0 || cipher.keyText.size() < 8 || cipher.ivText.size() < 8) {
        std::printf("ERROR in EVP_DecryptInit_ex \n");
        return nullptr;
    }
    HCRYPTPROV provider = 0;
    // CRYPT_VERIFYCONTEXT gives a temporary context with no stored key container.
    if (!::CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        std::printf("ERROR in EVP_DecryptInit_ex \n");
        return nullptr;
    }
    DesKeyBlob blob = {{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, CALG_DES}, 8, {}};
    std::memcpy(blob.key, cipher.keyText.data(), 8);
    HCRYPTKEY key = 0;
    DWORD mode = CRYPT_MODE_CBC;
    DWORD padding = PKCS5_PADDING;  // the same as PKCS#7 for 8-byte blocks
    // The && chain stops at the first failing step. The mode, padding and IV must all be set on
    // the imported key before CryptDecrypt.
    const bool ready = ::CryptImportKey(provider, reinterpret_cast<BYTE*>(&blob), sizeof(blob), 0, 0, &key) &&
                       ::CryptSetKeyParam(key, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0) &&
                       ::CryptSetKeyParam(key, KP_PADDING, reinterpret_cast<BYTE*>(&padding), 0) &&
                       ::CryptSetKeyParam(key, KP_IV, reinterpret_cast<const BYTE*>(cipher.ivText.data()), 0);
    unsigned char* result = nullptr;
    if (!ready) {
        std::printf("ERROR in EVP_DecryptInit_ex \n");
    } else if (srcLen == 0 || srcLen % 8 != 0) {
        // A well-formed block is whole cipher blocks with at least the padding.
        std::printf("ERROR in EVP_DecryptFinal_ex\n");
    } else {
        std::memmove(dst, src, static_cast<size_t>(srcLen));
        DWORD length = static_cast<DWORD>(srcLen);
        // Final = TRUE removes the padding, so length shrinks. For example, 16 ciphertext bytes
        // whose last block carries 3 padding bytes give 13.
        if (!::CryptDecrypt(key, 0, TRUE, 0, dst, &length)) {
            std::printf("ERROR in EVP_DecryptFinal_ex\n");
        } else {
            dst[length] = 0;
            *outLen = static_cast<int>(length);
            result = dst;
        }
    }
    // The key is destroyed before its provider is released.
    if (key) ::CryptDestroyKey(key);
    ::CryptReleaseContext(provider, 0);
    return result;
}
