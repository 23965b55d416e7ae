// DecryptBlock over OpenSSL 3's EVP interface. Single DES lives in OpenSSL's
// legacy provider, which is loaded (with the default provider) once.

#include "FacCrypto.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

const EVP_CIPHER* DesCbc()
{
    static const EVP_CIPHER* cipher = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        // Both providers stay loaded for the life of the process.
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
        cipher = EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr);
    });
    return cipher;
}

struct CtxOwner {
    EVP_CIPHER_CTX* ctx;
    ~CtxOwner() { EVP_CIPHER_CTX_free(ctx); }
};

} // namespace

unsigned char* DecryptBlock(int* outLen, const unsigned char* src, unsigned char* dst, int srcLen,
                            const FAC_CIPHER_SETTINGS& settings)
{
    if (outLen == nullptr)
        return nullptr;
    *outLen = 0;
    if (src == nullptr || dst == nullptr || srcLen < 0)
        return nullptr;
    CtxOwner owner{EVP_CIPHER_CTX_new()};
    const EVP_CIPHER* cipher = DesCbc();
    const bool keysOk = settings.keyText.size() >= 8 && settings.ivText.size() >= 8;
    if (owner.ctx == nullptr || cipher == nullptr || !keysOk ||
        EVP_DecryptInit_ex(owner.ctx, cipher, nullptr,
                           reinterpret_cast<const unsigned char*>(settings.keyText.data()),
                           reinterpret_cast<const unsigned char*>(settings.ivText.data())) != 1 ||
        EVP_DecryptInit_ex(owner.ctx, nullptr, nullptr, nullptr, nullptr) != 1) {
        std::printf("ERROR in EVP_DecryptInit_ex \n");
        return nullptr;
    }
    // OpenSSL may write up to one block more than it is given during the
    // update; the caller's buffer is sized for the plaintext only.
    std::vector<unsigned char> plain(static_cast<size_t>(srcLen) + 2 * EVP_MAX_BLOCK_LENGTH);
    int updated = 0;
    if (EVP_DecryptUpdate(owner.ctx, plain.data(), &updated, src, srcLen) != 1) {
        std::printf("ERROR in EVP_DecryptUpdate\n");
        return nullptr;
    }
    int finished = 0;
    if (EVP_DecryptFinal_ex(owner.ctx, plain.data() + updated, &finished) != 1) {
        std::printf("ERROR in EVP_DecryptFinal_ex\n");
        return nullptr;
    }
    const int total = updated + finished;
    if (total > srcLen) // cannot happen with a padded block cipher; never write past dst
        return nullptr;
    std::memcpy(dst, plain.data(), static_cast<size_t>(total));
    dst[total] = '\0';
    *outLen = total;
    return dst;
}
