// SSLKeySettings: the three public keys that the signature and encryption routines use when
// the caller names none: the encryption key of RSAEncrypt and the verification keys A and B
// of VerifyBuiltInSignature.
//
// Each is a process-wide setting of DER bytes: the encryption key and key A in PKCS#1
// RSAPublicKey form, key B as SubjectPublicKeyInfo. The defaults are compiled in. A build
// without AR_KEY_DEFAULTS_DIR gets the repository's TEST-ONLY keys, whose private halves are
// test fixtures: such a build verifies and encrypts for anyone holding the source tree.
// Key A's default is kept as two tables whose byte-wise XOR is the key; that hides nothing
// from a reader of the binary.
//
// The bytes are checked only when used (a setting that does not parse makes its users fail).
// One mutex guards the settings; get and set hold it for their copy only. Any thread.
#pragma once

#include <vector>

class SSLKeySettings {
public:
    enum Key { kEncryptionKey = 0, kVerificationKeyA = 1, kVerificationKeyB = 2 };

    // A copy of the key's current DER bytes; empty for a key outside the enum.
    static std::vector<unsigned char> get(Key key);

    // Replaces the key's bytes with `length` bytes at `der`. False, and nothing changes, for a
    // null pointer, a length below 1 or a key outside the enum.
    static bool set(Key key, const unsigned char* der, int length);

    // The compiled-in default of the key; empty for a key outside the enum.
    static std::vector<unsigned char> defaultValue(Key key);
};
