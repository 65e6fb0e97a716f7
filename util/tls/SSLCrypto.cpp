/*
 * Wraps OpenSSL's EVP and X509 calls so that callers deal in plain byte buffers, lengths and
 * true/false or -1 results. Inside a routine each library object sits in a smart pointer, so early
 * returns free it, and a buffer leaves that ownership only when it is released to the caller.
 * Signing from DER or a file loads a key and ends in SignData; the signature checks load a key or
 * certificate and end in verifyWithKey. Certificate checks build a chain first and compare the
 * host name afterwards. The state shared between calls is OpenSSL's per-thread error queue, which
 * routines empty so that one call's failures are not read as another's.
 */
#include "util/tls/SSLCrypto.h"

#include "util/core/Base64.h"
#include "util/tls/SSLHostName.h"
#include "util/tls/SSLKeySettings.h"
#include "util/tls/SSLLibrary.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// OAEP with SHA-1: two digests and two bytes of every block are padding.
constexpr int kOaepOverhead = 42;
// Size of the stack array in DigestData, which refuses a longer digest. SHA-512, at 64 bytes, just
// fits.
constexpr int kMaxDigest = 64;
// First size of the RSADecrypt buffer, and also the spare room added each time it grows.
constexpr int kDecryptStart = 1024;
constexpr int kKeyAttempts = 100;

// The deleters from here on hold no state; each pairs one library type with its own free function,
// so the aliases below cannot release an object the wrong way.
struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct KeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MdFree {
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct StoreFree {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
// fclose must not be given null. unique_ptr skips its deleter for a null pointer, so a failed
// fopen needs no special care.
struct FileClose {
    void operator()(FILE* p) const { std::fclose(p); }
};

using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using KeyCtx = std::unique_ptr<EVP_PKEY_CTX, KeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Md = std::unique_ptr<EVP_MD, MdFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;
using Store = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using File = std::unique_ptr<FILE, FileClose>;
using Bytes = std::unique_ptr<unsigned char[]>;

// The text of the oldest queued library error; the queue is emptied.
std::string errorText()
{
    return arssl::takeErrorText();
}

// Never asks: an encrypted key is refused instead of blocking the thread on a terminal prompt.
int refusePassPhrase(char*, int, int, void*)
{
    return 0;
}

// Reads the bare RSAPublicKey form. It holds no algorithm identifier, so the RSA type has to be
// passed in. Empty or malformed bytes give null.
Key parseRsaPublicKey(const std::vector<unsigned char>& der)
{
    if (der.empty())
        return nullptr;
    // The d2i functions advance the pointer they are given, so they get a copy and not the start
    // of the buffer itself.
    const unsigned char* p = der.data();
    return Key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
}

// Reads the SubjectPublicKeyInfo form, which names its own algorithm. The result may therefore be
// a key other than RSA, and a caller that needs RSA must check.
Key parseSubjectPublicKey(const std::vector<unsigned char>& der)
{
    if (der.empty())
        return nullptr;
    const unsigned char* p = der.data();
    return Key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// An OAEP context for `key`, set up by `init` (encrypt or decrypt); null on failure.
KeyCtx oaepContext(EVP_PKEY* key, int (*init)(EVP_PKEY_CTX*))
{
    KeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    // The order matters: the padding can only be set once init has chosen the operation. The same
    // context then serves every block of a message.
    if (!ctx || init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
        return nullptr;
    return ctx;
}

// Hands `n` bytes to the caller, or their Base64 text when `base64` is set; false when the
// text cannot be made.
bool handOut(const unsigned char* bytes, int n, bool base64, unsigned char** out, int* outLength)
{
    Bytes buffer;
    int length = n;
    if (base64) {
        // `length` goes in as the byte count and comes back as the number of characters. The extra
        // byte allocated and copied below is the terminating NUL, which the reported length leaves
        // out.
        const std::unique_ptr<char[]> text = Base64(true).encode(bytes, &length);
        if (!text)
            return false;
        buffer.reset(new unsigned char[static_cast<size_t>(length) + 1]);
        std::memcpy(buffer.get(), text.get(), static_cast<size_t>(length) + 1);
    } else {
        buffer.reset(new unsigned char[static_cast<size_t>(n)]);
        std::memcpy(buffer.get(), bytes, static_cast<size_t>(n));
    }
    // Without `out` the buffer stays with its smart pointer and is freed on return. The length is
    // written regardless, so callers must reject a null length pointer before they get here.
    if (out)
        *out = buffer.release();
    *outLength = length;
    return true;
}

// Borrows the key, which the caller still has to free. Null pointers and negative lengths end
// here, so the public wrappers can pass on a key or buffer unchecked.
bool verifyWithKey(EVP_PKEY* key, const unsigned char* signature, int signatureLength, const unsigned char* data,
                   int dataLength, bool base64)
{
    if (!key || !signature || signatureLength < 0 || !data || dataLength < 0)
        return false;
    const unsigned char* sig = signature;
    int sigLength = signatureLength;
    Bytes decoded;
    if (base64) {
        // The decoder reads a NUL-terminated text.
        const std::string text(reinterpret_cast<const char*>(signature), static_cast<size_t>(signatureLength));
        // In: the length of the text. Out: the number of decoded bytes, which becomes the
        // signature length.
        int n = signatureLength;
        decoded = Base64(true).decode(text.c_str(), &n);
        if (!decoded)
            return false;
        sig = decoded.get();
        sigLength = n;
    }
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(dataLength)) != 1)
        return false;
    // EVP_VerifyFinal gives 1 for a match, 0 for a mismatch and a negative value for an error.
    // Testing for more than 0 keeps an error from counting as a match.
    const bool ok = EVP_VerifyFinal(ctx.get(), sig, static_cast<unsigned int>(sigLength), key) > 0;
    // A mismatch can leave entries in the thread's queue, and a later SSL_get_error on this thread
    // would be misled by them.
    ERR_clear_error();
    return ok;
}

Cert readPemCertificate(const char* pem, int pemLength)
{
    if (!pem || pemLength < 0)
        return nullptr;
    Bio bio(BIO_new(BIO_s_mem()));
    // The memory BIO takes a copy with an explicit length, so the text needs no NUL. Empty text
    // skips the write, and the PEM reader then finds no certificate and gives null.
    if (!bio || (pemLength > 0 && BIO_write(bio.get(), pem, pemLength) != pemLength))
        return nullptr;
    return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Cert readCertificateFile(const char* path)
{
    if (!path)
        return nullptr;
    // The "e" asks for close-on-exec, so a child process started meanwhile does not inherit the
    // file.
    File f(std::fopen(path, "re"));
    if (!f)
        return nullptr;
    return Cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

} // namespace

int RSAEncrypt(const unsigned char* data, int length, unsigned char** out)
{
    if (!data || !out || length < 0) {
        std::fprintf(stderr, "Invalid input args to RSAEncrypt() !\n");
        return -1;
    }
    *out = nullptr;
    // errorText reports the oldest entry, so leftovers from earlier calls must go first or they
    // would be printed as this call's failure.
    ERR_clear_error();
    const Key key = parseRsaPublicKey(SSLKeySettings::get(SSLKeySettings::kEncryptionKey));
    if (!key)
        return -1;
    const int size = EVP_PKEY_get_size(key.get());
    // Plain bytes per block. A 2048-bit key has size 256, which leaves 214.
    const int chunk = size - kOaepOverhead;
    if (chunk <= 0)
        return -1;
    // Tested after the key is parsed, so empty input with an unusable key still gives -1 and not
    // 0.
    if (length == 0)
        return 0;
    // Rounds up to whole blocks. With a 2048-bit key, 500 bytes give (500 + 213) / 214 = 3 blocks,
    // so 768 bytes, from chunks of 214, 214 and 72. The sum is done in 64 bits because the output
    // is longer than the input and can pass INT_MAX even when `length` does not.
    const int64_t total = (int64_t{length} + chunk - 1) / chunk * size;
    if (total > INT_MAX)
        return -1;
    const KeyCtx ctx = oaepContext(key.get(), EVP_PKEY_encrypt_init);
    if (!ctx) {
        std::fprintf(stderr, "Failed to encrypt : %s\n", errorText().c_str());
        return -1;
    }
    Bytes buffer(new unsigned char[static_cast<size_t>(total)]);
    size_t written = 0;
    for (int done = 0; done < length;) {
        const int n = length - done < chunk ? length - done : chunk;
        // In: the room left. Out: the bytes written. As `total` is an exact number of blocks, the
        // last chunk still finds a full block of room.
        size_t outLength = static_cast<size_t>(total) - written;
        if (EVP_PKEY_encrypt(ctx.get(), buffer.get() + written, &outLength, data + done, static_cast<size_t>(n)) <= 0) {
            std::fprintf(stderr, "Failed to encrypt : %s\n", errorText().c_str());
            return -1;
        }
        written += outLength;
        done += n;
    }
    *out = buffer.release();
    return static_cast<int>(written);
}

// Decrypts block by block into one growing buffer. `result` doubles as the loop's guard: once the
// key has parsed, a failure sets it to -1 and control still reaches the hand-over at the end.
int RSADecrypt(const unsigned char* privateKey, int keyLength, const unsigned char* data, int length,
               unsigned char** out)
{
    if (out)
        *out = nullptr;
    if (!privateKey || keyLength < 0 || !data || length < 0)
        return -1;
    ERR_clear_error();
    const unsigned char* p = privateKey;
    const Key key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, keyLength));
    if (!key)
        return -1;
    const int size = EVP_PKEY_get_size(key.get());
    size_t capacity = kDecryptStart;
    Bytes buffer(new unsigned char[capacity]);
    size_t used = 0;
    int result = 0;
    const KeyCtx ctx = oaepContext(key.get(), EVP_PKEY_decrypt_init);
    if (!ctx || size <= 0) {
        std::fprintf(stderr, "Failed to decrypt : %s\n", errorText().c_str());
        result = -1;
    }
    for (int done = 0; result == 0 && done < length;) {
        const int n = length - done < size ? length - done : size;
        // Makes sure a whole key-size block fits before each call, though OAEP yields at least 42
        // bytes less. With a 2048-bit key and full blocks, four blocks fill 856 of 1024 bytes; the
        // 168 left are under 256, so the fifth first grows the buffer to 1024 + 256 + 1024 = 2304.
        if (capacity - used < static_cast<size_t>(size)) {
            const size_t grown = capacity + static_cast<size_t>(size) + kDecryptStart;
            Bytes bigger(new unsigned char[grown]);
            std::memcpy(bigger.get(), buffer.get(), used);
            // After the swap `bigger` holds the old block, which is freed at the end of this
            // scope.
            buffer.swap(bigger);
            capacity = grown;
        }
        size_t outLength = capacity - used;
        if (EVP_PKEY_decrypt(ctx.get(), buffer.get() + used, &outLength, data + done, static_cast<size_t>(n)) <= 0) {
            std::fprintf(stderr, "Failed to decrypt : %s\n", errorText().c_str());
            result = -1;
            break;
        }
        used += outLength;
        done += n;
    }
    if (result == 0) {
        if (used > INT_MAX)
            result = -1;
        else
            result = static_cast<int>(used);
    }
    // Runs for -1 as well, so a caller must delete[] a non-null *out whatever the result. Empty
    // input also gives a buffer here, with result 0, whereas RSAEncrypt leaves *out null.
    if (out)
        *out = buffer.release();
    return result;
}

bool RSAGenerateKeyPair(unsigned char** publicKey, int* publicLength, unsigned char** privateKey,
                        int* privateLength)
{
    if (publicKey)
        *publicKey = nullptr;
    if (privateKey)
        *privateKey = nullptr;
    Key key;
    // A candidate moves into `key` only after passing the check, which also ends the loop. A
    // rejected one is freed at the end of its round.
    for (int attempt = 0; attempt < kKeyAttempts && !key; ++attempt) {
        Key made(EVP_RSA_gen(2048));
        if (!made)
            continue;
        const KeyCtx check(EVP_PKEY_CTX_new(made.get(), nullptr));
        if (check && EVP_PKEY_check(check.get()) > 0)
            key = std::move(made);
    }
    // Failed attempts may have queued errors even when a later one succeeded.
    ERR_clear_error();
    if (!key)
        return false;
    // With a null target the i2d functions only return the encoded length, so the buffers can be
    // sized exactly.
    const int pubLength = i2d_PublicKey(key.get(), nullptr);
    const int privLength = i2d_PrivateKey(key.get(), nullptr);
    if (pubLength <= 0 || privLength <= 0)
        return false;
    Bytes pub(new unsigned char[static_cast<size_t>(pubLength)]());
    Bytes priv(new unsigned char[static_cast<size_t>(privLength)]());
    // The i2d functions move these pointers past what they write, so `pub` and `priv` keep the
    // starts.
    unsigned char* p = pub.get();
    unsigned char* q = priv.get();
    if (i2d_PublicKey(key.get(), &p) != pubLength || i2d_PrivateKey(key.get(), &q) != privLength) {
        // Private key bytes may already be in the buffer, and freeing memory does not erase them.
        OPENSSL_cleanse(priv.get(), static_cast<size_t>(privLength));
        return false;
    }
    // Nothing is handed out until both halves are encoded. On false the pointers stay null and the
    // lengths are left untouched.
    if (publicKey)
        *publicKey = pub.release();
    if (publicLength)
        *publicLength = pubLength;
    if (privateKey)
        *privateKey = priv.release();
    else
        OPENSSL_cleanse(priv.get(), static_cast<size_t>(privLength));
    if (privateLength)
        *privateLength = privLength;
    return true;
}

bool DigestData(const unsigned char* data, int length, unsigned char** digest, int* digestLength, bool base64,
                const char* digestName)
{
    if (digest)
        *digest = nullptr;
    if (!digestLength || !data || length < 0 || !digestName)
        return false;
    // The default context only: the legacy algorithms are not loaded there.
    const Md md(EVP_MD_fetch(nullptr, digestName, nullptr));
    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char bytes[kMaxDigest];
    unsigned int n = 0;
    // The order of this chain matters: `md` is tested before its size is read, and the size is
    // bounded before EVP_DigestFinal_ex writes the whole digest into the fixed array.
    const bool ok = md && EVP_MD_get_size(md.get()) > 0 && EVP_MD_get_size(md.get()) <= kMaxDigest && ctx &&
                    EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(length)) == 1 &&
                    EVP_DigestFinal_ex(ctx.get(), bytes, &n) == 1;
    ERR_clear_error();
    // `bytes` and `n` hold a digest only when `ok` is true, so handOut must not run otherwise.
    return ok && handOut(bytes, static_cast<int>(n), base64, digest, digestLength);
}

bool SignData(EVP_PKEY* key, const unsigned char* data, int length, unsigned char** signature, int* signatureLength,
              bool base64, int* isNotDSA)
{
    if (signature)
        *signature = nullptr;
    if (!signatureLength || !key || !data || length < 0)
        return false;
    // Set before signing, so it is filled in even when the signature then fails. Refused arguments
    // leave it untouched.
    if (isNotDSA)
        *isNotDSA = EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA ? 0 : 1;
    // This is the largest signature the key can make. A DSA signature is DER-encoded and may be
    // shorter, so the length handed out is `n` and not this size.
    const int size = EVP_PKEY_get_size(key);
    MdCtx ctx(EVP_MD_CTX_new());
    if (size <= 0 || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, static_cast<size_t>(length)) != 1) {
        ERR_clear_error();
        return false;
    }
    Bytes buffer(new unsigned char[static_cast<size_t>(size)]);
    unsigned int n = 0;
    if (EVP_SignFinal(ctx.get(), buffer.get(), &n, key) != 1) {
        ERR_clear_error();
        std::fprintf(stderr, "Error: EVP_SignFinal() failed.\n");
        return false;
    }
    return handOut(buffer.get(), static_cast<int>(n), base64, signature, signatureLength);
}

bool SignDataDER(const unsigned char* privateKey, int keyLength, const unsigned char* data, int length,
                 unsigned char** signature, int* signatureLength, bool base64, int* isNotDSA)
{
    if (signature)
        *signature = nullptr;
    if (!privateKey || keyLength < 0)
        return false;
    const unsigned char* p = privateKey;
    // The key lives only for this call; SignData borrows it and checks the data and length
    // arguments itself.
    const Key key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, keyLength));
    if (!key) {
        ERR_clear_error();
        return false;
    }
    return SignData(key.get(), data, length, signature, signatureLength, base64, isNotDSA);
}

bool SignDataKeyFile(const char* path, const unsigned char* data, int length, unsigned char** signature,
                     int* signatureLength, bool base64, int* isNotDSA)
{
    if (signature)
        *signature = nullptr;
    if (!path)
        return false;
    Key key;
    {
        // The inner block closes the file as soon as the key is read, before any signing.
        const File f(std::fopen(path, "re"));
        if (!f)
            return false;
        // The PEM reader takes the key type from the file, so this may be a DSA key as well as
        // RSA; isNotDSA tells the caller which.
        key.reset(PEM_read_PrivateKey(f.get(), nullptr, refusePassPhrase, nullptr));
    }
    if (!key) {
        ERR_clear_error();
        return false;
    }
    return SignData(key.get(), data, length, signature, signatureLength, base64, isNotDSA);
}

bool VerifySignatureX509(X509* certificate, const unsigned char* signature, int signatureLength,
                         const unsigned char* data, int dataLength, bool base64)
{
    if (!certificate)
        return false;
    // X509_get_pubkey returns a reference of its own, so freeing `key` leaves the certificate
    // intact. If the certificate's key cannot be read this is null, which verifyWithKey refuses.
    const Key key(X509_get_pubkey(certificate));
    return verifyWithKey(key.get(), signature, signatureLength, data, dataLength, base64);
}

bool VerifySignatureRSA(EVP_PKEY* rsaKey, const unsigned char* signature, int signatureLength,
                        const unsigned char* data, int dataLength, bool base64)
{
    // Taking ownership before any test is what frees the key on every return, including the
    // refusal of other key types. Callers must give up their own reference and not use the key
    // afterwards.
    const Key key(rsaKey);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return false;
    return verifyWithKey(key.get(), signature, signatureLength, data, dataLength, base64);
}

bool VerifyBuiltInSignature(const unsigned char* signature, int signatureLength, const unsigned char* data,
                            int dataLength, bool base64)
{
    // The two settings use different encodings: key A is a bare RSAPublicKey, key B a
    // SubjectPublicKeyInfo.
    Key a = parseRsaPublicKey(SSLKeySettings::get(SSLKeySettings::kVerificationKeyA));
    // release() is needed because VerifySignatureRSA frees the key; passing get() would free it
    // twice.
    if (a && VerifySignatureRSA(a.release(), signature, signatureLength, data, dataLength, base64))
        return true;
    Key b = parseSubjectPublicKey(SSLKeySettings::get(SSLKeySettings::kVerificationKeyB));
    // Clears what a failed parse of either key has queued, so a missing key A leaves no trace when
    // key B decides.
    ERR_clear_error();
    return b && VerifySignatureRSA(b.release(), signature, signatureLength, data, dataLength, base64);
}

bool VerifySignaturePEM(const char* pem, int pemLength, const unsigned char* signature, int signatureLength,
                        const unsigned char* data, int dataLength, bool base64)
{
    const Cert cert = readPemCertificate(pem, pemLength);
    ERR_clear_error();
    return cert && VerifySignatureX509(cert.get(), signature, signatureLength, data, dataLength, base64);
}

bool VerifySignatureCertFile(const char* path, const unsigned char* signature, int signatureLength,
                             const unsigned char* data, int dataLength, bool base64)
{
    // A null path, a file that does not open and one without a certificate all give null here, and
    // so false.
    const Cert cert = readCertificateFile(path);
    ERR_clear_error();
    return cert && VerifySignatureX509(cert.get(), signature, signatureLength, data, dataLength, base64);
}

bool CheckHostName(X509* certificate, const char* host)
{
    // The same check as the TLS connections' host check.
    return certificate && host && arssl::checkCertificateHost(certificate, host).accepted;
}

bool VerifyCertificate(X509* certificate, const char* caFile, const char* caFolder, const char* host)
{
    if (!certificate || (!caFile && !caFolder))
        return false;
    // Declared before the context that refers to it, so it is destroyed after that context.
    const Store store(X509_STORE_new());
    const StoreCtx ctx(X509_STORE_CTX_new());
    if (!store || !ctx)
        return false;
    // A location that does not load leaves the others (and the system store) to decide.
    X509_STORE_load_locations(store.get(), caFile, caFolder);
    X509_STORE_set_default_paths(store.get());
    // The null last argument means no intermediate certificates are supplied, so any the chain
    // needs must come from the store. Both calls must return exactly 1, as X509_verify_cert can
    // also return a negative value on error.
    const bool chained =
        X509_STORE_CTX_init(ctx.get(), store.get(), certificate, nullptr) == 1 && X509_verify_cert(ctx.get()) == 1;
    ERR_clear_error();
    // The name is compared only once the chain holds. A null host passes through to CheckHostName,
    // which refuses it, so the host check cannot be skipped by leaving the host out.
    return chained && CheckHostName(certificate, host);
}

bool VerifyCertificatePEM(const char* pem, int pemLength, const char* caFile, const char* caFolder,
                          const char* host)
{
    const Cert cert = readPemCertificate(pem, pemLength);
    ERR_clear_error();
    return cert && VerifyCertificate(cert.get(), caFile, caFolder, host);
}

bool VerifyCertificateFile(const char* path, const char* caFile, const char* caFolder, const char* host)
{
    const Cert cert = readCertificateFile(path);
    // Clears the errors of a failed read; VerifyCertificate empties the queue again after its own
    // work.
    ERR_clear_error();
    return cert && VerifyCertificate(cert.get(), caFile, caFolder, host);
}
