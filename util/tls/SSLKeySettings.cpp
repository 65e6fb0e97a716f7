/*
 * Holds three process-wide keys as DER bytes behind one mutex. The first use of settings builds
 * the holder from the compiled-in defaults; get copies a key out and set swaps new bytes in, so
 * callers never share storage with it.
 */
#include "util/tls/SSLKeySettings.h"

#include "SSLKeyDefaults.inc"

#include <iterator>
#include <mutex>

namespace {

constexpr int kKeyCount = 3;

bool known(SSLKeySettings::Key key)
{
    // The enum's value indexes keys directly, so a value cast from outside it must be stopped
    // here.
    return key >= 0 && key < kKeyCount;
}

std::vector<unsigned char> keyADefault()
{
    std::vector<unsigned char> key(sizeof kDefaultKeyAMixed);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(kDefaultKeyAPad[i] ^ kDefaultKeyAMixed[i]);
    return key;
}

struct Settings {
    std::mutex mutex;
    std::vector<unsigned char> keys[kKeyCount];

    Settings()
    {
        for (int k = 0; k < kKeyCount; ++k)
            keys[k] = SSLKeySettings::defaultValue(static_cast<SSLKeySettings::Key>(k));
    }
};

// Never destroyed: threads still running at exit may read a key.
Settings& settings()
{
    static Settings* s = new Settings;
    return *s;
}

} // namespace

std::vector<unsigned char> SSLKeySettings::get(Key key)
{
    if (!known(key))
        return {};
    Settings& s = settings();
    std::lock_guard<std::mutex> g(s.mutex);
    return s.keys[key];
}

bool SSLKeySettings::set(Key key, const unsigned char* der, int length)
{
    if (!known(key) || !der || length < 1)
        return false;
    // Copied before the lock is taken. After the swap this vector holds the old key and, declared
    // before the guard, is freed after the unlock.
    std::vector<unsigned char> bytes(der, der + length);
    Settings& s = settings();
    std::lock_guard<std::mutex> g(s.mutex);
    s.keys[key].swap(bytes);
    return true;
}

std::vector<unsigned char> SSLKeySettings::defaultValue(Key key)
{
    switch (key) {
    case kEncryptionKey:
        return std::vector<unsigned char>(std::begin(kDefaultEncryptionKey), std::end(kDefaultEncryptionKey));
    case kVerificationKeyA:
        return keyADefault();
    case kVerificationKeyB:
        return std::vector<unsigned char>(std::begin(kDefaultKeyB), std::end(kDefaultKeyB));
    }
    return {};
}
