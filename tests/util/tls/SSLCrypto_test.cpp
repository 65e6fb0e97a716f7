// RSA encryption, key pairs, digests, signing and signature checks, each against the openssl
// tool.
#include "util/tls/SSLCrypto.h"

#include "tests/util/tls/CryptoFixtures.h"
#include "util/tls/SSLKeySettings.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

using namespace cryptotest;

namespace {

// Random-looking bytes, NULs included.
std::string payload(size_t n)
{
    // The seed is fixed, so each run sees the same bytes and a shorter payload is a prefix of a
    // longer one.
    std::string s(n, '\0');
    unsigned v = 0x12345678;
    for (auto& c : s) {
        v = v * 1103515245u + 12345u;
        // Takes the top byte, because the low bits of such a generator repeat after short periods.
        // The unsigned multiplication wraps around by definition.
        c = static_cast<char>(v >> 24);
    }
    return s;
}

// One OAEP block decrypted by the tool with `privatePem`; "<failed>" when it refuses.
std::string opensslDecrypt(const tlstest::TempFolder& tmp, const std::string& block, const std::string& privatePem)
{
    // The tool works on files. Both names are reused for each block, so a call overwrites what the
    // previous one left.
    writeFile(tmp / "block.bin", block);
    // A refusal returns before plain.bin is read, since that file may still hold the plain text of
    // an earlier block.
    if (run("openssl pkeyutl -decrypt -inkey '" + privatePem + "' -pkeyopt rsa_padding_mode:oaep -in '" +
            (tmp / "block.bin") + "' -out '" + (tmp / "plain.bin") + "' 2>/dev/null") != 0)
        return "<failed>";
    return readFile(tmp / "plain.bin");
}

// The tool's decryption of every 256-byte block of `cipher`, joined.
std::string opensslDecryptBlocks(const std::string& cipher, const std::string& privatePem)
{
    tlstest::TempFolder tmp("rsablocks");
    std::string plain;
    // 512 bytes are cut at 0 and 256. A block that is refused leaves "<failed>" in the joined
    // text, so a comparison with the expected plain text fails; an empty cipher gives an empty
    // result.
    for (size_t at = 0; at < cipher.size(); at += 256)
        plain += opensslDecrypt(tmp, cipher.substr(at, 256), privatePem);
    return plain;
}

// The tool's verdict on a raw signature of `data` with a PEM public key.
bool opensslVerifies(const std::string& publicPem, const std::string& signature, const std::string& data)
{
    tlstest::TempFolder tmp("rsaverify");
    writeFile(tmp / "sig.bin", signature);
    writeFile(tmp / "data.bin", data);
    // The output is thrown away because the exit status is the verdict: 0 only when the signature
    // matches.
    return run("openssl dgst -sha1 -verify '" + publicPem + "' -signature '" + (tmp / "sig.bin") + "' '" +
               (tmp / "data.bin") + "' >/dev/null 2>&1") == 0;
}

// The tool's SHA-1 signature of `data` with a PEM private key.
std::string opensslSign(const std::string& privatePem, const std::string& data)
{
    tlstest::TempFolder tmp("rsasign");
    writeFile(tmp / "data.bin", data);
    // A failure is reported as an empty string, which can't be mistaken for a signature.
    if (run("openssl dgst -sha1 -sign '" + privatePem + "' -out '" + (tmp / "sig.bin") + "' '" + (tmp / "data.bin") +
            "' 2>/dev/null") != 0)
        return std::string();
    return readFile(tmp / "sig.bin");
}

// -w0 turns off line wrapping, so the result is one line: 256 bytes become 86 groups of 4
// characters, 344 in all.
std::string base64Of(const std::string& bytes)
{
    tlstest::TempFolder tmp("b64");
    writeFile(tmp / "in.bin", bytes);
    std::string text = output("base64 -w0 '" + (tmp / "in.bin") + "'");
    return text;
}

// Undoes base64Of, so that signatures made in Base64 form can be given to the tool as raw bytes.
std::string base64Decoded(const std::string& text)
{
    tlstest::TempFolder tmp("b64");
    writeFile(tmp / "in.txt", text);
    return output("base64 -d '" + (tmp / "in.txt") + "'");
}

// Only a view: the pointer holds as long as the string lives unchanged. A temporary passed here
// lasts until the end of the full expression, which is enough for a call argument.
const unsigned char* u(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// The functions under test take int lengths, which is also why the tests can pass them negative
// ones.
int len(const std::string& s)
{
    return static_cast<int>(s.size());
}

// The count goes out through `result` because the returned string is empty both for an empty input
// (0) and for a failure (-1).
std::string encrypt(const std::string& plain, int* result)
{
    Owned out;
    *result = RSAEncrypt(u(plain), len(plain), &out.p);
    return *result > 0 ? textOf(out.p, *result) : std::string();
}

} // namespace

TEST(SSLCryptoRSA, EncryptWithDefaultKeyGivesOneBlockPerStartedChunk)
{
    // The check needs the private half of the default key, which is at hand only for the test-only
    // default; with another key the test is skipped.
    if (!holdsTestOnlyDefault(SSLKeySettings::kEncryptionKey, "encryption-key", true))
        GTEST_SKIP() << "this build has its own default encryption key";
    // With a 2048-bit key and SHA-1, OAEP leaves 256 - 2 * 20 - 2 = 214 bytes of text per block.
    // So 214 still fits in one block and 215 starts a second, giving 512 bytes.
    for (const size_t n : {size_t{215}, size_t{214}, size_t{1}}) {
        SCOPED_TRACE(n);
        const std::string plain = payload(n);
        int result = 0;
        const std::string cipher = encrypt(plain, &result);
        EXPECT_EQ(result, n == 215 ? 512 : 256);
        // OAEP mixes in random bytes, so the cipher text differs from run to run and can only be
        // judged by decrypting it.
        EXPECT_EQ(opensslDecryptBlocks(cipher, defaultPrivateKey("encryption-key")), plain);
    }
}

TEST(SSLCryptoRSA, EncryptRefusesBadArgumentsAndTakesEmptyInput)
{
    // A valid byte, so that each call below has just one bad argument.
    const unsigned char byte = 1;
    Owned out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(RSAEncrypt(nullptr, 5, &out.p), -1);
    EXPECT_EQ(RSAEncrypt(&byte, 1, nullptr), -1);
    EXPECT_EQ(RSAEncrypt(&byte, -1, &out.p), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "Invalid input args to RSAEncrypt() !\n";
    // One line for each of the three refusals, and nothing else.
    EXPECT_EQ(err, line + line + line);
    // A refused call must not hand out a buffer.
    EXPECT_EQ(out.p, nullptr);
    // A length of 0 is no error: no chunk is started, so the result is 0 and still no buffer is
    // made.
    EXPECT_EQ(RSAEncrypt(&byte, 0, &out.p), 0);
    EXPECT_EQ(out.p, nullptr);
}

TEST(SSLCryptoRSA, EncryptUsesTheReplacedKeySetting)
{
    REQUIRE_CRYPTO_FIXTURES();
    // Puts the setting back when the test ends; the settings are shared by the whole program, and
    // other tests expect the default.
    KeySettingScope restore(SSLKeySettings::kEncryptionKey);
    const std::string der = readFile(file("rsa-pub.der"));
    ASSERT_TRUE(SSLKeySettings::set(SSLKeySettings::kEncryptionKey, u(der), len(der)));
    // 300 = 214 + 86, hence two blocks and 512 bytes.
    const std::string plain = payload(300);
    int result = 0;
    const std::string cipher = encrypt(plain, &result);
    ASSERT_EQ(result, 512);
    EXPECT_EQ(opensslDecryptBlocks(cipher, file("rsa.pem")), plain);
    // The cross-check that the old key is out of use: its private half must not recover the text.
    // The search also copes with the "<failed>" markers that refused blocks leave in the result.
    EXPECT_EQ(opensslDecryptBlocks(cipher, defaultPrivateKey("encryption-key")).find(plain), std::string::npos);

    // A setting that does not parse fails the encryption, without output.
    const unsigned char junk[4] = {1, 2, 3, 4};
    // set() takes these bytes because it doesn't parse the key; the fault only shows when
    // RSAEncrypt uses the setting.
    ASSERT_TRUE(SSLKeySettings::set(SSLKeySettings::kEncryptionKey, junk, 4));
    Owned out;
    EXPECT_EQ(RSAEncrypt(u(plain), len(plain), &out.p), -1);
    EXPECT_EQ(out.p, nullptr);
}

TEST(SSLCryptoRSA, DecryptsWhatTheToolEncrypted)
{
    REQUIRE_CRYPTO_FIXTURES();
    // Six blocks: more than the first 1024 bytes of output, so the buffer grows.
    tlstest::TempFolder tmp("rsadecrypt");
    std::string plain, cipher;
    for (int i = 0; i < 6; ++i) {
        // The pieces get one byte shorter each time, from 214 down to 209, for a total of 1269.
        // Decryption must therefore advance by the real length of each block's text, not by a
        // fixed 214.
        const std::string piece = payload(214).substr(0, 214 - static_cast<size_t>(i));
        writeFile(tmp / "piece.bin", piece);
        ASSERT_EQ(run("openssl pkeyutl -encrypt -pubin -inkey '" + file("rsa-pub.pem") +
                      "' -pkeyopt rsa_padding_mode:oaep -in '" + (tmp / "piece.bin") + "' -out '" + (tmp / "c.bin") +
                      "' 2>/dev/null"),
                  0);
        plain += piece;
        cipher += readFile(tmp / "c.bin");
    }
    const std::string key = readFile(file("rsa.der"));
    Owned out;
    const int n = RSADecrypt(u(key), len(key), u(cipher), len(cipher), &out.p);
    ASSERT_EQ(n, len(plain));
    EXPECT_EQ(textOf(out.p, n), plain);
    // The output pointer may be null; the decryption still runs and returns the length.
    EXPECT_EQ(RSADecrypt(u(key), len(key), u(cipher), len(cipher), nullptr), len(plain));

    // Our own encryption under the same key comes back too.
    KeySettingScope restore(SSLKeySettings::kEncryptionKey);
    const std::string pub = readFile(file("rsa-pub.der"));
    ASSERT_TRUE(SSLKeySettings::set(SSLKeySettings::kEncryptionKey, u(pub), len(pub)));
    int result = 0;
    // Encryption cuts the joined text afresh: 1269 = 5 * 214 + 199, again six blocks but with
    // other boundaries than the tool's pieces. The joined result must be the same.
    const std::string ours = encrypt(plain, &result);
    Owned back;
    ASSERT_EQ(RSADecrypt(u(key), len(key), u(ours), len(ours), &back.p), len(plain));
    EXPECT_EQ(textOf(back.p, len(plain)), plain);
}

TEST(SSLCryptoRSA, DecryptFailures)
{
    REQUIRE_CRYPTO_FIXTURES();
    KeySettingScope restore(SSLKeySettings::kEncryptionKey);
    const std::string pub = readFile(file("rsa-pub.der"));
    ASSERT_TRUE(SSLKeySettings::set(SSLKeySettings::kEncryptionKey, u(pub), len(pub)));
    // 400 = 214 + 186, so there are two blocks, and the second can be damaged without touching the
    // first.
    const std::string plain = payload(400);
    int result = 0;
    std::string cipher = encrypt(plain, &result);
    ASSERT_EQ(result, 512);
    const std::string key = readFile(file("rsa.der"));
    const std::string wrong = readFile(file("other.der"));

    {
        Owned out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(RSADecrypt(u(wrong), len(wrong), u(cipher), len(cipher), &out.p), -1);
        // Only the start of the line is compared, as the reason after it may differ.
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Failed to decrypt : ", 0), 0u);
        EXPECT_NE(out.p, nullptr); // the buffer is handed out all the same
    }
    {
        // The second block damaged: the first block's plain text is still handed out.
        cipher[300] = static_cast<char>(cipher[300] ^ 0x40);
        // Index 300 lies in the second block, which covers 256 to 511. The damage stays for the
        // rest of the test.
        Owned out;
        testing::internal::CaptureStderr();
        EXPECT_EQ(RSADecrypt(u(key), len(key), u(cipher), len(cipher), &out.p), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Failed to decrypt : ", 0), 0u);
        ASSERT_NE(out.p, nullptr);
        // The return value is -1 and gives no length, so the test relies on knowing that a full
        // first block holds 214 bytes.
        EXPECT_EQ(textOf(out.p, 214), plain.substr(0, 214));
    }
    {
        Owned out;
        // An empty cipher text is no error and decrypts to 0 bytes, as empty input does in
        // encryption.
        EXPECT_EQ(RSADecrypt(u(key), len(key), u(cipher), 0, &out.p), 0);
        EXPECT_EQ(RSADecrypt(u(pub), len(pub), u(cipher), len(cipher), nullptr), -1); // not a private key
        // The remaining calls each have a missing pointer or a negative length, and all must give
        // -1.
        EXPECT_EQ(RSADecrypt(nullptr, 0, u(cipher), len(cipher), nullptr), -1);
        EXPECT_EQ(RSADecrypt(u(key), len(key), nullptr, 256, nullptr), -1);
        EXPECT_EQ(RSADecrypt(u(key), -1, u(cipher), len(cipher), nullptr), -1);
        EXPECT_EQ(RSADecrypt(u(key), len(key), u(cipher), -1, nullptr), -1);
    }
}

TEST(SSLCryptoRSA, GeneratedKeyPairIsReadByTheTool)
{
    tlstest::TempFolder tmp("rsagen");
    Owned pub, priv;
    int pubLength = 0, privLength = 0;
    // The two halves come back as separate DER buffers, each with its own length.
    ASSERT_TRUE(RSAGenerateKeyPair(&pub.p, &pubLength, &priv.p, &privLength));
    writeFile(tmp / "pub.der", textOf(pub.p, pubLength));
    writeFile(tmp / "priv.der", textOf(priv.p, privLength));
    // -RSAPublicKey_in makes the tool expect the bare RSA public key structure, without the
    // algorithm header that the more general public key form has.
    const std::string text = output("openssl rsa -RSAPublicKey_in -inform DER -in '" + (tmp / "pub.der") +
                                    "' -noout -text 2>/dev/null");
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("Exponent: 65537"), std::string::npos) << text;
    // The tool's error stream is joined in, so the verdict is found whichever stream it is printed
    // to.
    EXPECT_NE(output("openssl rsa -inform DER -in '" + (tmp / "priv.der") + "' -check -noout 2>&1").find("RSA key ok"),
              std::string::npos);
    // The halves belong together: the tool's public half of the private key is ours.
    EXPECT_EQ(output("openssl rsa -inform DER -in '" + (tmp / "priv.der") + "' -RSAPublicKey_out -outform DER 2>/dev/null"),
              textOf(pub.p, pubLength));

    // Out pointers may be null.
    int onlyLength = 0;
    // This call generates another pair, of which only the public length is taken.
    EXPECT_TRUE(RSAGenerateKeyPair(nullptr, &onlyLength, nullptr, nullptr));
    // The length follows from the DER form: 4 bytes of outer header, 4 + 257 for the 2048-bit
    // modulus with its leading zero byte, and 2 + 3 for the exponent 65537.
    EXPECT_EQ(onlyLength, 270);
}

TEST(SSLCryptoDigest, AgreesWithTheTool)
{
    tlstest::TempFolder tmp("digest");
    const std::string data = payload(1000);
    writeFile(tmp / "data.bin", data);
    const std::string sha1 = output("openssl dgst -sha1 -binary '" + (tmp / "data.bin") + "'");
    ASSERT_EQ(sha1.size(), 20u);
    // Encoded inside the pipe, so the raw digest goes straight from one tool to the other.
    const std::string sha1Text = output("openssl dgst -sha1 -binary '" + (tmp / "data.bin") + "' | base64 -w0");
    // sha256sum prints the file name after the digest; the first 64 characters are the 32 bytes in
    // hex.
    const std::string sha256Hex = output("sha256sum '" + (tmp / "data.bin") + "'").substr(0, 64);

    Owned d1, d2, d3;
    int n = 0;
    ASSERT_TRUE(DigestData(u(data), len(data), &d1.p, &n, false, "sha1"));
    EXPECT_EQ(textOf(d1.p, n), sha1);
    ASSERT_TRUE(DigestData(u(data), len(data), &d2.p, &n, true, "sha1"));
    // 20 bytes make 7 groups of 4 characters, the last one padded.
    EXPECT_EQ(n, 28);
    EXPECT_EQ(textOf(d2.p, n), sha1Text);
    // A terminating NUL follows the text and isn't counted in `n`, so the result can be used as a
    // C string.
    EXPECT_EQ(d2.p[28], 0);
    // Upper case here and lower case above: digest names are accepted in either form.
    ASSERT_TRUE(DigestData(u(data), len(data), &d3.p, &n, false, "SHA256"));
    ASSERT_EQ(n, 32);
    std::string hex;
    for (int i = 0; i < n; ++i) {
        // Two hex digits and the terminating NUL.
        char b[3];
        std::snprintf(b, sizeof b, "%02x", d3.p[i]);
        hex += b;
    }
    EXPECT_EQ(hex, sha256Hex);
    // Empty input has a digest too, and the output pointer may be null when only the length is
    // wanted.
    EXPECT_TRUE(DigestData(u(data), 0, nullptr, &n, false, "sha1"));
    EXPECT_EQ(n, 20);
}

TEST(SSLCryptoDigest, RefusesUnknownAndLegacyNames)
{
    const std::string data = "abc";
    for (const char* name : {"no-such-digest", "md4", "whirlpool", ""}) {
        SCOPED_TRACE(name);
        Owned d;
        // An unlikely value, so the check below shows that a refused call leaves the length alone.
        int n = -7;
        EXPECT_FALSE(DigestData(u(data), len(data), &d.p, &n, false, name));
        EXPECT_EQ(d.p, nullptr);
        EXPECT_EQ(n, -7);
    }
    Owned d;
    // The length pointer is required even though the output pointer is not, as the last call of
    // the previous test shows.
    EXPECT_FALSE(DigestData(u(data), len(data), &d.p, nullptr, false, "sha1"));
    int n = 0;
    EXPECT_FALSE(DigestData(nullptr, 3, &d.p, &n, false, "sha1"));
    EXPECT_FALSE(DigestData(u(data), -1, &d.p, &n, false, "sha1"));
    EXPECT_FALSE(DigestData(u(data), len(data), &d.p, &n, false, nullptr));
}

TEST(SSLCryptoSign, EveryFormVerifiesWithTheTool)
{
    REQUIRE_CRYPTO_FIXTURES();
    const std::string data = payload(777);
    // The same key as rsa.pem in DER form, so one public key can check the signatures of all three
    // forms.
    const std::string der = readFile(file("rsa.der"));
    const Pkey key = readPrivateKey(file("rsa.pem"));
    ASSERT_TRUE(key);
    // Two encodings times three ways to pass the key: as a key object, as DER bytes and as the
    // path of a PEM file.
    for (const bool base64 : {false, true}) {
        for (int form = 0; form < 3; ++form) {
            SCOPED_TRACE(testing::Message() << "form " << form << (base64 ? " base64" : " raw"));
            Owned sig;
            // notDsa starts at -1, a value the function isn't expected to report, so a 1 or 0
            // afterwards proves that it was written.
            int n = 0, notDsa = -1;
            bool ok = false;
            if (form == 0)
                ok = SignData(key.get(), u(data), len(data), &sig.p, &n, base64, &notDsa);
            else if (form == 1)
                ok = SignDataDER(u(der), len(der), u(data), len(data), &sig.p, &n, base64, &notDsa);
            else
                ok = SignDataKeyFile(file("rsa.pem").c_str(), u(data), len(data), &sig.p, &n, base64, &notDsa);
            ASSERT_TRUE(ok);
            EXPECT_EQ(notDsa, 1);
            std::string signature = textOf(sig.p, n);
            // The text form ends with an uncounted NUL. It is decoded first, so the checks below
            // are the same for both encodings.
            if (base64) {
                EXPECT_EQ(sig.p[n], 0);
                signature = base64Decoded(signature);
            }
            // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
            EXPECT_EQ(signature.size(), 256u);
            EXPECT_TRUE(opensslVerifies(file("rsa-pub.pem"), signature, data));
            // The counter-check: one more byte of data must spoil the signature, or the tool's
            // acceptance would prove nothing.
            EXPECT_FALSE(opensslVerifies(file("rsa-pub.pem"), signature, data + "x"));
        }
    }
}

TEST(SSLCryptoSign, DsaKeySignsWithSha1)
{
    REQUIRE_CRYPTO_FIXTURES();
    const std::string data = payload(100);
    Owned sig;
    int n = 0, notDsa = -1;
    // The length isn't checked here, because a DSA signature is a DER pair of numbers whose size
    // varies from one signing to the next.
    ASSERT_TRUE(SignDataKeyFile(file("dsa.pem").c_str(), u(data), len(data), &sig.p, &n, false, &notDsa));
    // 0 marks a DSA key, where the RSA key of the previous test gives 1.
    EXPECT_EQ(notDsa, 0);
    EXPECT_TRUE(opensslVerifies(file("dsa-pub.pem"), textOf(sig.p, n), data));
}

TEST(SSLCryptoSign, Refusals)
{
    REQUIRE_CRYPTO_FIXTURES();
    const std::string data = "data";
    // Shared by the refused calls below and checked once after them, so a buffer handed out by one
    // of them would show.
    Owned sig;
    int n = 0;
    {
        // An encrypted key is refused without asking anyone for its pass phrase.
        const int saved = ::dup(0);
        ::close(0);
        EXPECT_FALSE(SignDataKeyFile(file("enc.pem").c_str(), u(data), len(data), &sig.p, &n, false, nullptr));
        ::dup2(saved, 0);
        ::close(saved);
    }
    EXPECT_FALSE(SignDataKeyFile(file("missing.pem").c_str(), u(data), len(data), &sig.p, &n, false, nullptr));
    // A readable PEM file, but it holds no private key; the DER form is refused for the same
    // reason below.
    EXPECT_FALSE(SignDataKeyFile(file("rsa-pub.pem").c_str(), u(data), len(data), &sig.p, &n, false, nullptr));
    const std::string pub = readFile(file("rsa-pub.der"));
    EXPECT_FALSE(SignDataDER(u(pub), len(pub), u(data), len(data), &sig.p, &n, false, nullptr));
    // A working key, so the next two refusals come from the missing length pointer and the
    // negative data length.
    const Pkey key = readPrivateKey(file("rsa.pem"));
    EXPECT_FALSE(SignData(key.get(), u(data), len(data), &sig.p, nullptr, false, nullptr));
    EXPECT_FALSE(SignData(key.get(), u(data), -1, &sig.p, &n, false, nullptr));
    EXPECT_FALSE(SignData(nullptr, u(data), len(data), &sig.p, &n, false, nullptr));
    EXPECT_EQ(sig.p, nullptr);
    // A public key cannot sign.
    const Pkey publicOnly = readPublicKey(file("rsa-pub.pem"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SignData(publicOnly.get(), u(data), len(data), &sig.p, &n, false, nullptr));
    // This key passes the argument checks, so the failure comes only at the final signing step,
    // which prints this line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: EVP_SignFinal() failed.\n");
    // The signature may be left out: only its length is reported.
    EXPECT_TRUE(SignData(key.get(), u(data), len(data), nullptr, &n, true, nullptr));
    // The Base64 length of a 256-byte signature: 86 groups of 4. The last argument, null here, is
    // optional as well.
    EXPECT_EQ(n, 344);
}

TEST(SSLCryptoVerify, EveryFormAcceptsTheToolsSignatureOnly)
{
    REQUIRE_CRYPTO_FIXTURES();
    const std::string data = payload(500);
    const std::string raw = opensslSign(file("rsa.pem"), data);
    ASSERT_EQ(raw.size(), 256u);
    const std::string text = base64Of(raw);
    std::string changed = raw;
    // One bit is flipped and the length kept, so the refusal must come from the value of the
    // signature.
    changed[17] = static_cast<char>(changed[17] ^ 1);
    const std::string pem = readFile(file("rsa-cert.pem"));
    const Cert cert = readCertificate(file("rsa-cert.pem"));
    ASSERT_TRUE(cert);

    // Brings the four functions to one signature, so that each form goes through the same
    // accepting and refusing checks.
    auto verify = [&](int form, const std::string& sig, bool base64, const std::string& signed_) {
        switch (form) {
        case 0:
            return VerifySignatureX509(cert.get(), u(sig), len(sig), u(signed_), len(signed_), base64);
        case 1:
            return VerifySignaturePEM(pem.data(), len(pem), u(sig), len(sig), u(signed_), len(signed_), base64);
        case 2:
            return VerifySignatureCertFile(file("rsa-cert.pem").c_str(), u(sig), len(sig), u(signed_), len(signed_),
                                           base64);
        default:
            // release() gives the key away, so VerifySignatureRSA has to take ownership of it, and
            // a fresh key is read for each call. The certificate of form 0 is only lent and serves
            // all calls.
            return VerifySignatureRSA(readPublicKey(file("rsa-pub.pem")).release(), u(sig), len(sig), u(signed_),
                                      len(signed_), base64);
        }
    };
    for (int form = 0; form < 4; ++form) {
        SCOPED_TRACE(testing::Message() << "form " << form);
        EXPECT_TRUE(verify(form, raw, false, data));
        EXPECT_TRUE(verify(form, text, true, data));
        EXPECT_FALSE(verify(form, changed, false, data));
        // This is well-formed Base64, so the decoding succeeds and the signature check itself must
        // refuse.
        EXPECT_FALSE(verify(form, base64Of(changed), true, data));
        EXPECT_FALSE(verify(form, raw, false, data.substr(1)));
        // Invalid characters must spoil the whole text; skipping them would leave a valid
        // signature behind.
        EXPECT_FALSE(verify(form, "!!!!" + text, true, data));
        EXPECT_FALSE(verify(form, raw, true, data)); // raw bytes are no Base64 text
        EXPECT_FALSE(verify(form, raw, false, "")); // an empty text is data like any other
    }

    // Certificates that cannot be read, and a key that is not RSA.
    EXPECT_FALSE(VerifySignaturePEM(pem.data(), 40, u(raw), len(raw), u(data), len(data), false));
    EXPECT_FALSE(VerifySignaturePEM(pem.data(), -1, u(raw), len(raw), u(data), len(data), false));
    EXPECT_FALSE(VerifySignatureCertFile(file("missing.pem").c_str(), u(raw), len(raw), u(data), len(data), false));
    EXPECT_FALSE(VerifySignatureX509(nullptr, u(raw), len(raw), u(data), len(data), false));
    EXPECT_FALSE(VerifySignatureRSA(readPublicKey(file("dsa-pub.pem")).release(), u(raw), len(raw), u(data),
                                    len(data), false));
    EXPECT_FALSE(VerifySignatureRSA(nullptr, u(raw), len(raw), u(data), len(data), false));
}

TEST(SSLCryptoVerify, BuiltInKeysFollowTheirSettings)
{
    REQUIRE_CRYPTO_FIXTURES();
    // Both defaults must be the test-only ones, since the signatures below are made with their
    // private halves. The last argument differs because the two keys are stored in different DER
    // forms.
    if (!holdsTestOnlyDefault(SSLKeySettings::kVerificationKeyA, "key-a", true) ||
        !holdsTestOnlyDefault(SSLKeySettings::kVerificationKeyB, "key-b", false))
        GTEST_SKIP() << "this build has its own default verification keys";
    const std::string data = payload(321);
    const std::string byA = opensslSign(defaultPrivateKey("key-a"), data);
    const std::string byB = opensslSign(defaultPrivateKey("key-b"), data);
    const std::string byNew = opensslSign(file("rsa.pem"), data);
    // Made with a key that never gets into a setting, so it must be refused throughout.
    const std::string byThird = opensslSign(file("other.pem"), data);
    auto accepted = [&](const std::string& sig, bool base64 = false) {
        return VerifyBuiltInSignature(u(sig), len(sig), u(data), len(data), base64);
    };
    // Either key is enough: a signature counts when key A or key B verifies it.
    EXPECT_TRUE(accepted(byA));
    EXPECT_TRUE(accepted(base64Of(byA), true));
    EXPECT_TRUE(accepted(byB));
    EXPECT_TRUE(accepted(base64Of(byB), true));
    EXPECT_FALSE(accepted(byNew));
    EXPECT_FALSE(accepted(byThird));

    // Taken only after the defaults have been tried, and before key A is first replaced.
    KeySettingScope restore(SSLKeySettings::kVerificationKeyA);
    const std::string newA = readFile(file("rsa-pub.der"));
    ASSERT_TRUE(SSLKeySettings::set(SSLKeySettings::kVerificationKeyA, u(newA), len(newA)));
    // The new key takes the place of the old one rather than joining it, so signatures by the
    // former key A are refused at once, while key B is unaffected.
    EXPECT_TRUE(accepted(byNew));
    EXPECT_FALSE(accepted(byA));
    EXPECT_TRUE(accepted(byB));
    EXPECT_FALSE(accepted(byThird));

    // Key A in the wrong form does not parse: key B still decides.
    const std::string spki = publicDer(file("rsa.pem"), false);
    // The key is the same as in the setting just replaced and only its encoding differs, so the
    // refusal of `byNew` below is due to the form alone.
    ASSERT_TRUE(SSLKeySettings::set(SSLKeySettings::kVerificationKeyA, u(spki), len(spki)));
    EXPECT_FALSE(accepted(byNew));
    EXPECT_TRUE(accepted(byB));
}

TEST(SSLKeySettings, DefaultsHaveTheirFormsAndSetRefusesBadInput)
{
    // 270 bytes is the bare RSA structure of a 2048-bit key. Key B's 294 are the same structure
    // within 24 more bytes of algorithm header and wrapping.
    EXPECT_EQ(SSLKeySettings::defaultValue(SSLKeySettings::kEncryptionKey).size(), 270u);
    EXPECT_EQ(SSLKeySettings::defaultValue(SSLKeySettings::kVerificationKeyA).size(), 270u);
    EXPECT_EQ(SSLKeySettings::defaultValue(SSLKeySettings::kVerificationKeyB).size(), 294u);
    // Holds only if tests that replaced a setting earlier in the same run have put it back.
    for (const auto key : {SSLKeySettings::kEncryptionKey, SSLKeySettings::kVerificationKeyA,
                           SSLKeySettings::kVerificationKeyB})
        EXPECT_EQ(SSLKeySettings::get(key), SSLKeySettings::defaultValue(key));
    const unsigned char b = 0;
    EXPECT_FALSE(SSLKeySettings::set(SSLKeySettings::kEncryptionKey, nullptr, 1));
    EXPECT_FALSE(SSLKeySettings::set(SSLKeySettings::kEncryptionKey, &b, 0));
    // The value 3 belongs to none of the three keys and must be refused, although the pointer and
    // the length are fine.
    EXPECT_FALSE(SSLKeySettings::set(static_cast<SSLKeySettings::Key>(3), &b, 1));
    // The refused calls must have left the current value as it was.
    EXPECT_EQ(SSLKeySettings::get(SSLKeySettings::kEncryptionKey),
              SSLKeySettings::defaultValue(SSLKeySettings::kEncryptionKey));
}
