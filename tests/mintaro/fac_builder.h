#ifndef TESTS_MINTARO_FAC_BUILDER_H
#define TESTS_MINTARO_FAC_BUILDER_H

// Test-side writer of .fac packages and reader of the encrypted fixtures in
// tests/mintaro/data (made by the openssl command-line tool, see make_data.sh).

#include "FacCrypto.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace fac_test {

using Bytes = std::vector<unsigned char>;

// The package writer's scramble constants.
constexpr uint8_t kEven = 0x37;
constexpr uint8_t kOdd = 0x59;

inline Bytes ReadData(const std::string& name)
{
    std::ifstream in(std::string(ZV_SOURCE_DIR) + "/tests/mintaro/data/" + name, std::ios::binary);
    if (!in)
        throw std::runtime_error("missing fixture " + name);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string AsString(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

inline void PutU32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

struct Part {
    std::string name;
    Bytes data;
};

// Where each length field of a written package lies (file offsets).
struct Layout {
    std::vector<size_t> lengthFields;
    std::vector<size_t> entryEnds; // ends of the common block and of every entry
};

inline Bytes MakeFac(const std::string& code, const Bytes& common, const std::vector<Part>& entries,
                     Layout* layout = nullptr, uint8_t even = kEven, uint8_t odd = kOdd)
{
    Bytes out = {'Z', 'Y', 'L', '_', 'H', 'E', 'A', 'D'};
    Layout l;
    auto block = [&](const std::string& text, const Bytes& data) {
        l.lengthFields.push_back(out.size());
        PutU32(out, static_cast<uint32_t>(text.size()));
        out.insert(out.end(), text.begin(), text.end());
        l.lengthFields.push_back(out.size());
        PutU32(out, static_cast<uint32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
        l.entryEnds.push_back(out.size());
    };
    block(code, common);
    for (const Part& p : entries)
        block(p.name, p.data);
    for (size_t i = 8; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(out[i] - (((i - 8) % 2 == 0) ? even : odd));
    if (layout != nullptr)
        *layout = l;
    return out;
}

// Overwrites the u32 at a file offset of a scrambled package.
inline void SetScrambledU32(Bytes& fac, size_t at, uint32_t v)
{
    for (size_t i = 0; i < 4; ++i) {
        size_t pos = at + i;
        unsigned char plain = static_cast<unsigned char>(v >> (8 * i));
        fac[pos] = static_cast<unsigned char>(plain - (((pos - 8) % 2 == 0) ? kEven : kOdd));
    }
}

// DES-CBC with the package writer's default key and IV texts, for blocks the
// fixtures do not hold (generated text, pictures).
inline Bytes Encrypt(const Bytes& plain)
{
    static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    (void)legacy;
    (void)standard;
    const FAC_CIPHER_SETTINGS cipher;
    Bytes out(plain.size() + 16);
    int n = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx, EVP_des_cbc(), nullptr, reinterpret_cast<const unsigned char*>(cipher.keyText.data()),
                                  reinterpret_cast<const unsigned char*>(cipher.ivText.data())) == 1 &&
        EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("DES encryption is not available");
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

} // namespace fac_test

#endif // TESTS_MINTARO_FAC_BUILDER_H
