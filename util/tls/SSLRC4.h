// SSLRC4: one RC4 stream per process, for values that only this process reads back.
//
// The key is random per process (64 bytes drawn, of which RC4 uses the first 16; no IV), so
// nothing encrypted here can be decrypted by another process. RC4 comes from the library's
// legacy algorithms, loaded into a library context of this class's own: the rest of the
// process (TLS contexts, digests) never sees them. Each encrypt continues the encryption
// stream where the last one stopped; decrypt needs the ciphertexts in the order they were
// made. When the algorithm is not available or no key could be drawn, the instance still
// exists and encrypt and decrypt give null.
//
// instance() is thread-safe; encrypt and decrypt are not (each advances its stream), so
// callers serialise them.
#pragma once

typedef struct evp_cipher_st EVP_CIPHER;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;
typedef struct ossl_provider_st OSSL_PROVIDER;

class SSLRC4 {
public:
    // Where the key material comes from: fills `n` bytes, 1 on success (RAND_bytes' contract).
    using RandomFn = int (*)(unsigned char* buffer, int n);

    static constexpr int kKeyMaterial = 64;
    static constexpr int kIvLength = 16;

    // The process's instance, made on first use and kept until exit.
    static SSLRC4* instance();

    // A new buffer (new[], the caller's) of `length` enciphered bytes; *outLength := length.
    // Null (and *outLength untouched) for null data or out pointer, a negative length or an
    // unusable instance; a failing cipher call also writes one line to stderr.
    unsigned char* encrypt(const unsigned char* data, int length, int* outLength);
    // As encrypt, on the decryption stream.
    unsigned char* decrypt(const unsigned char* data, int length, int* outLength);

    // Tests only: an instance of its own, keyed from `random`.
    explicit SSLRC4(RandomFn random);
    virtual ~SSLRC4();
    SSLRC4(const SSLRC4&) = delete;
    SSLRC4& operator=(const SSLRC4&) = delete;

private:
    unsigned char* run(EVP_CIPHER_CTX* ctx, const char* what, const unsigned char* data, int length, int* outLength);

    OSSL_LIB_CTX* m_library = nullptr;
    OSSL_PROVIDER* m_legacy = nullptr;
    OSSL_PROVIDER* m_default = nullptr;
    EVP_CIPHER* m_cipher = nullptr;
    EVP_CIPHER_CTX* m_encryption = nullptr;
    EVP_CIPHER_CTX* m_decryption = nullptr;
    unsigned char m_key[kKeyMaterial];
    unsigned char m_iv[kIvLength];
    bool m_usable = false;
};
