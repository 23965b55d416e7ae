#ifndef MINTARO_ENCRYPT_H
#define MINTARO_ENCRYPT_H

// Encryptors for the login credentials, chosen by the algorithm id that a
// device names in its greeting.

#include <cstdint>

struct ByteRange {
    unsigned char* first;
    unsigned char* last; // one past the end
};

class CEncrypt {
public:
    virtual ~CEncrypt() = default;
    // The base transform is a placeholder: it tells the operator and changes nothing.
    virtual void Encrypt(ByteRange data, ByteRange key);
    virtual void Decrypt(ByteRange data, ByteRange key);
};

class CEncryptXOR : public CEncrypt {
public:
    void Encrypt(ByteRange data, ByteRange key) override;
    void Decrypt(ByteRange data, ByteRange key) override;
};

constexpr uint32_t ENCRYPT_ID_XOR = 0x10000;

// Applies the algorithm registered under id to data in place. False for an id
// that is not registered; the data then stays unchanged.
bool EncryptById(uint32_t id, ByteRange data, ByteRange key);

#endif // MINTARO_ENCRYPT_H
