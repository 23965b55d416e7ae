/*
 * Maps each algorithm id to a factory and applies that algorithm to a byte range in place.
 * EncryptById creates a fresh encryptor for every call, runs its Encrypt and destroys it, so no
 * state survives between calls. The XOR transform repeats the key cyclically over the data.
 */
#include "Encrypt.h"

#include "zv_port.h"

#include <map>
#include <memory>

namespace {

using Factory = CEncrypt* (*)();

std::map<uint32_t, Factory>& Registry()
{
    // Built on the first call; ENCRYPT_ID_XOR is the one entry listed here.
    static std::map<uint32_t, Factory> registry{
        {ENCRYPT_ID_XOR, []() -> CEncrypt* { return new CEncryptXOR; }},
    };
    return registry;
}

} // namespace

void CEncrypt::Encrypt(ByteRange, ByteRange)
{
    port::MessageBoxOk(L"CEncrypt");
}

void CEncrypt::Decrypt(ByteRange, ByteRange) {}

void CEncryptXOR::Encrypt(ByteRange data, ByteRange key)
{
    // An empty key leaves the data unchanged.
    if (key.first == key.last)
        return;
    const unsigned char* k = key.first;
    // The key wraps: with a 3-byte key, data byte 4 is XORed with key byte 1 again.
    for (unsigned char* p = data.first; p != data.last; ++p) {
        *p ^= *k;
        if (++k == key.last)
            k = key.first;
    }
}

void CEncryptXOR::Decrypt(ByteRange data, ByteRange key)
{
    Encrypt(data, key); // XOR is its own inverse
}

bool EncryptById(uint32_t id, ByteRange data, ByteRange key)
{
    auto& registry = Registry();
    auto it = registry.find(id);
    if (it == registry.end())
        return false;
    std::unique_ptr<CEncrypt> encryptor(it->second());
    encryptor->Encrypt(data, key);
    return true;
}
