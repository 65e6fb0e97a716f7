/*
 * Keys two OpenSSL cipher contexts, one per direction, with the same random material, so that
 * decryption runs through the keystream that encryption used. The constructor does the whole
 * set-up and records the outcome in m_usable; encrypt and decrypt both go through run, which gives
 * null without it. Neither context is keyed again later, so the position in each stream is state
 * carried from call to call.
 */
#include "util/tls/SSLRC4.h"

#include "util/tls/SSLLibrary.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>

SSLRC4* SSLRC4::instance()
{
    // Made once, under the initialisation guard, and never destroyed: callers may run until exit.
    static SSLRC4* const made = new SSLRC4(RAND_bytes);
    return made;
}

SSLRC4::SSLRC4(RandomFn random)
{
    m_library = OSSL_LIB_CTX_new();
    if (m_library) {
        m_legacy = OSSL_PROVIDER_load(m_library, "legacy");
        m_default = OSSL_PROVIDER_load(m_library, "default");
    }
    // With either provider missing, m_cipher stays null and the constructor returns before any key
    // is drawn.
    if (m_legacy && m_default)
        m_cipher = EVP_CIPHER_fetch(m_library, "RC4", nullptr);
    if (!m_cipher) {
        std::fprintf(stderr, "RC4 is not available: %s\n", arssl::takeErrorText().c_str());
        return;
    }
    m_encryption = EVP_CIPHER_CTX_new();
    m_decryption = EVP_CIPHER_CTX_new();
    // Never keyed with whatever the buffers held: a failed draw leaves the instance unusable.
    const bool drawn = random && random(m_key, kKeyMaterial) == 1 && random(m_iv, kIvLength) == 1;
    // The order of the && chain matters: keying is reached only after both draws succeeded and
    // both contexts exist.
    m_usable = drawn && m_encryption && m_decryption &&
               EVP_EncryptInit_ex2(m_encryption, m_cipher, m_key, m_iv, nullptr) == 1 &&
               EVP_DecryptInit_ex2(m_decryption, m_cipher, m_key, m_iv, nullptr) == 1;
    if (!m_usable)
        std::fprintf(stderr, "RC4 stream could not be keyed: %s\n", arssl::takeErrorText().c_str());
    // Keyed contexts hold their own key state, so the members are wiped, also when keying failed.
    OPENSSL_cleanse(m_key, sizeof m_key);
    OPENSSL_cleanse(m_iv, sizeof m_iv);
}

SSLRC4::~SSLRC4()
{
    // Users go before what they use, the library context last; the free calls accept null, so a
    // half-built instance can be destroyed.
    EVP_CIPHER_CTX_free(m_encryption);
    EVP_CIPHER_CTX_free(m_decryption);
    EVP_CIPHER_free(m_cipher);
    if (m_default)
        OSSL_PROVIDER_unload(m_default);
    if (m_legacy)
        OSSL_PROVIDER_unload(m_legacy);
    OSSL_LIB_CTX_free(m_library);
}

unsigned char* SSLRC4::encrypt(const unsigned char* data, int length, int* outLength)
{
    return run(m_encryption, "encrypt", data, length, outLength);
}

unsigned char* SSLRC4::decrypt(const unsigned char* data, int length, int* outLength)
{
    return run(m_decryption, "decrypt", data, length, outLength);
}

unsigned char* SSLRC4::run(EVP_CIPHER_CTX* ctx, const char* what, const unsigned char* data, int length,
                           int* outLength)
{
    if (!data || !outLength || length < 0)
        return nullptr;
    if (!m_usable) {
        std::fprintf(stderr, "SSLRC4::%s: no RC4 stream\n", what);
        return nullptr;
    }
    // A stream cipher: the output is exactly as long as the input, and the final step adds
    // nothing (the buffer still leaves it room for one block).
    const int block = EVP_CIPHER_CTX_get_block_size(ctx);
    // RC4's block size is 1: 5 input bytes get a 6-byte buffer, then n = 5 and last = 0.
    std::unique_ptr<unsigned char[]> out(new unsigned char[static_cast<size_t>(length) + static_cast<size_t>(block)]);
    int n = 0;
    int last = 0;
    if (EVP_CipherUpdate(ctx, out.get(), &n, data, length) != 1 || EVP_CipherFinal_ex(ctx, out.get() + n, &last) != 1) {
        std::fprintf(stderr, "SSLRC4::%s failed: %s\n", what, arssl::takeErrorText().c_str());
        return nullptr;
    }
    *outLength = n + last;
    return out.release();
}
