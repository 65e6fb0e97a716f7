// SSLCrypto: free routines for RSA encryption, key pairs, digests, signatures and
// certificate checks.
//
// Conventions shared by every routine:
// - Buffers handed out are new[] and belong to the caller (delete[]); where an out pointer may
//   be null, the buffer is freed instead. Out pointers are cleared first.
// - A null input pointer or a negative length is refused: -1 or false.
// - Diagnostics go to stderr, one line each.
// - RSA uses OAEP padding with SHA-1 (42 bytes of overhead per block).
// - Signatures and verifications digest with SHA-1, DSA keys included.
// - "base64" means the standard alphabet; a Base64 text handed out is NUL-terminated, its
//   length counts the characters only.
// No state of their own; any thread. The default keys come from SSLKeySettings.
#pragma once

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

// Encrypts `length` bytes with the current encryption-key setting, in chunks of the key size
// less 42; each started chunk gives one key-size block. Returns the output length, *out the
// blocks; an empty input gives 0 and *out null. Null data or out: "Invalid input args to
// RSAEncrypt() !" and -1. A key that does not parse: -1. A chunk that fails: "Failed to
// encrypt : <error>", nothing handed out, -1.
int RSAEncrypt(const unsigned char* data, int length, unsigned char** out);

// Decrypts key-size blocks with the caller's private key (DER RSAPrivateKey). Returns the
// plain length; the buffer starts at 1024 bytes and grows as needed. A key that does not
// parse: -1, nothing handed out. A block that fails: "Failed to decrypt : <error>" and -1,
// but what was decrypted before it is still handed out. `out` may be null.
int RSADecrypt(const unsigned char* privateKey, int keyLength, const unsigned char* data, int length,
               unsigned char** out);

// A new 2048-bit RSA key pair (exponent 65537) that passes the key check, after at most 100
// attempts: the public key as DER RSAPublicKey, the private key as DER RSAPrivateKey. Any out
// pointer may be null (that half is freed). False after 100 failed attempts.
bool RSAGenerateKeyPair(unsigned char** publicKey, int* publicLength, unsigned char** privateKey,
                        int* privateLength);

// The digest `digestName` (e.g. "sha1", "sha256") of the data, or its Base64 text. Names the
// default provider does not serve (md4, whirlpool) and unknown names give false, as does a
// null length pointer. `digest` may be null.
bool DigestData(const unsigned char* data, int length, unsigned char** digest, int* digestLength, bool base64,
                const char* digestName);

// Signs the data with `key` (not taken over). *isNotDSA (when given) := 0 for a DSA key, else
// 1. A failed signature: "Error: EVP_SignFinal() failed." and false. `signature` may be null;
// a null length pointer gives false.
bool SignData(EVP_PKEY* key, const unsigned char* data, int length, unsigned char** signature, int* signatureLength,
              bool base64, int* isNotDSA);
// As SignData with an RSA private key in DER RSAPrivateKey form; false when it does not parse.
bool SignDataDER(const unsigned char* privateKey, int keyLength, const unsigned char* data, int length,
                 unsigned char** signature, int* signatureLength, bool base64, int* isNotDSA);
// As SignData with the private key of a PEM file; false when it cannot be read. An encrypted
// key gives false: no pass phrase is asked for.
bool SignDataKeyFile(const char* path, const unsigned char* data, int length, unsigned char** signature,
                     int* signatureLength, bool base64, int* isNotDSA);

// True when `signature` (raw, or Base64 text when `base64` is set) is a valid signature of the
// data by the key of `certificate`. Undecodable Base64 gives false.
bool VerifySignatureX509(X509* certificate, const unsigned char* signature, int signatureLength,
                         const unsigned char* data, int dataLength, bool base64);
// As VerifySignatureX509 with an RSA public key, which this call takes over (frees) in every
// case; a key that is not RSA gives false.
bool VerifySignatureRSA(EVP_PKEY* rsaKey, const unsigned char* signature, int signatureLength,
                        const unsigned char* data, int dataLength, bool base64);
// As VerifySignatureX509 with the current verification-key settings: key A first, then key B.
// A key that does not parse counts as a refusal by that key.
bool VerifyBuiltInSignature(const unsigned char* signature, int signatureLength, const unsigned char* data,
                            int dataLength, bool base64);
// As VerifySignatureX509 with a certificate in PEM text (`pemLength` bytes, no NUL needed).
bool VerifySignaturePEM(const char* pem, int pemLength, const unsigned char* signature, int signatureLength,
                        const unsigned char* data, int dataLength, bool base64);
// As VerifySignatureX509 with the certificate of a PEM file.
bool VerifySignatureCertFile(const char* path, const unsigned char* signature, int signatureLength,
                             const unsigned char* data, int dataLength, bool base64);

// True when the certificate names `host`: a subjectAltName DNS entry or the subject's common
// name matches it by the TLS connections' host-name rule (ASCII case folded, partial-label
// "*"), or the host is an IP literal equal to an iPAddress entry. A certificate with neither
// an accepted entry nor a matching common name, a name holding a NUL, and an empty or null
// host give false. No localhost exception; the chain is not looked at.
bool CheckHostName(X509* certificate, const char* host);

// True when the certificate's chain verifies and CheckHostName accepts `host`. The trusted
// certificates are those of `caFile` and `caFolder` (either may be null, not both) AND the
// system's default store, so any publicly trusted certificate for the host passes too.
bool VerifyCertificate(X509* certificate, const char* caFile, const char* caFolder, const char* host);
// As VerifyCertificate with a certificate in PEM text (`pemLength` bytes, no NUL needed).
bool VerifyCertificatePEM(const char* pem, int pemLength, const char* caFile, const char* caFolder,
                          const char* host);
// As VerifyCertificate with the certificate of a PEM file.
bool VerifyCertificateFile(const char* path, const char* caFile, const char* caFolder, const char* host);
