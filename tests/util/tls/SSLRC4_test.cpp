// The process's RC4 stream: round trips, stream continuity, agreement with the openssl tool
// under a known key, and the legacy algorithms kept out of the default library context.
#include "util/tls/SSLRC4.h"

#include "tests/util/tls/TlsFixtures.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Key material 0, 1, 2, ...: RC4 takes the first 16 bytes as its key.
int countingKey(unsigned char* buffer, int n)
{
    // The bytes depend only on the index, so two streams made with this function share one key.
    // For n = 16 it writes 00 to 0f, the key the tool gets below.
    for (int i = 0; i < n; ++i)
        buffer[i] = static_cast<unsigned char>(i);
    return 1;
}

int failingRandom(unsigned char*, int)
{
    // Zero is the failure value in the manner of RAND_bytes; the buffer stays unwritten.
    return 0;
}

std::string apply(SSLRC4& rc4, bool enc, const std::string& in)
{
    // A call that gives a result but leaves the length unset fails the comparison below.
    int n = -1;
    // The caller owns the returned array, hence the array form of unique_ptr.
    std::unique_ptr<unsigned char[]> out(enc ? rc4.encrypt(reinterpret_cast<const unsigned char*>(in.data()),
                                                           static_cast<int>(in.size()), &n)
                                             : rc4.decrypt(reinterpret_cast<const unsigned char*>(in.data()),
                                                           static_cast<int>(in.size()), &n));
    // The marker keeps a null result apart from an empty one, which the empty piece below relies
    // on.
    if (!out)
        return "<null>";
    EXPECT_EQ(n, static_cast<int>(in.size()));
    return std::string(reinterpret_cast<const char*>(out.get()), static_cast<size_t>(n));
}

} // namespace

TEST(SSLRC4, InstanceDecryptsItsCiphertextsInOrder)
{
    SSLRC4* rc4 = SSLRC4::instance();
    ASSERT_NE(rc4, nullptr);
    EXPECT_EQ(rc4, SSLRC4::instance());
    const std::string pieces[] = {"first", std::string(1000, 'x'), "", std::string("with\0nul", 8), "last"};
    std::string ciphers[5];
    for (int i = 0; i < 5; ++i) {
        ciphers[i] = apply(*rc4, true, pieces[i]);
        // An empty piece has no bytes that could differ, so it is left out.
        EXPECT_TRUE(pieces[i].empty() || ciphers[i] != pieces[i]);
    }
    // All five encryptions ran before the first decryption, so this passes only if the two
    // directions keep separate stream positions.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(apply(*rc4, false, ciphers[i]), pieces[i]);

    int n = 7;
    const unsigned char b = 0;
    EXPECT_EQ(rc4->encrypt(nullptr, 1, &n), nullptr);
    EXPECT_EQ(rc4->encrypt(&b, -1, &n), nullptr);
    EXPECT_EQ(rc4->encrypt(&b, 1, nullptr), nullptr);
    // The three refused calls left the length alone.
    EXPECT_EQ(n, 7);
}

TEST(SSLRC4, IsOneStreamThatTheToolReproduces)
{
    SSLRC4 split(countingKey), whole(countingKey);
    const std::string a = "The stream goes on ", b = "from call to call.";
    // If the second call restarted the key stream, the joined text would differ from the whole one
    // after the first 19 bytes.
    std::string joined = apply(split, true, a);
    joined += apply(split, true, b);
    EXPECT_EQ(joined, apply(whole, true, a + b));

    tlstest::TempFolder tmp("rc4");
    tlstest::writeFile(tmp / "plain.bin", a + b);
    // RC4 lives in the legacy provider. Naming a provider stops the automatic loading of the
    // default one, so both are named.
    ASSERT_EQ(tlstest::run("openssl enc -rc4 -K 000102030405060708090a0b0c0d0e0f -nosalt -provider legacy"
                           " -provider default -in '" +
                           (tmp / "plain.bin") + "' -out '" + (tmp / "cipher.bin") + "' 2>/dev/null"),
              0);
    EXPECT_EQ(joined, tlstest::readFile(tmp / "cipher.bin"));
}

TEST(SSLRC4, WithoutKeyMaterialGivesNull)
{
    // Capturing starts before construction, so whatever the constructor prints is held too.
    testing::internal::CaptureStderr();
    SSLRC4 rc4(failingRandom);
    const unsigned char b = 'x';
    int n = 5;
    EXPECT_EQ(rc4.encrypt(&b, 1, &n), nullptr);
    EXPECT_EQ(rc4.decrypt(&b, 1, &n), nullptr);
    EXPECT_EQ(n, 5);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SSLRC4::encrypt: no RC4 stream\n"), std::string::npos) << err;
    EXPECT_NE(err.find("SSLRC4::decrypt: no RC4 stream\n"), std::string::npos) << err;
}

TEST(SSLRC4, LegacyAlgorithmsStayOutOfTheDefaultContext)
{
    // The instance must exist before the fetches, or they would only show a process that had not
    // used RC4 yet.
    ASSERT_NE(SSLRC4::instance(), nullptr);
    EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    EXPECT_EQ(rc4, nullptr);
    // Freeing null does nothing; the call matters when the expectation above fails.
    EVP_CIPHER_free(rc4);
    EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
    EXPECT_EQ(md4, nullptr);
    EVP_MD_free(md4);
}
