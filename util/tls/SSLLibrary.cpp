/*
 * Starts OpenSSL once and gives the TLS code its common helpers for errors, random status,
 * folders, case-folded ordering and logging. The two test overrides are process-wide: an atomic
 * function pointer and a folder text behind its own mutex. Messages go to arreport under one
 * category.
 */
#include "util/tls/SSLLibrary.h"

#include "util/core/ArFileUtil.h"
#include "util/core/MessageIds.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace arssl {

namespace {

std::atomic<RandStatusFn> g_randStatus{nullptr};

std::mutex& folderMutex()
{
    static std::mutex m;
    return m;
}

ArString& testFolder()
{
    static ArString folder;
    return folder;
}

char16_t foldAscii(char16_t c)
{
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

} // namespace

bool initLibrary()
{
    // The function-local static makes concurrent first callers wait for one start; a failed start
    // is remembered and not tried again.
    static const bool started =
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT,
                         nullptr) == 1;
    return started;
}

std::string takeErrorText()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return std::string();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(text);
}

void threadStop()
{
    OPENSSL_thread_stop();
}

int randStatus()
{
    // Loaded once, so a change by another thread cannot turn it null between the test and the
    // call.
    const RandStatusFn fn = g_randStatus.load();
    return fn ? fn() : RAND_status();
}

RandStatusFn setRandStatusForTests(RandStatusFn fn)
{
    return g_randStatus.exchange(fn);
}

ArString executableFolder()
{
    {
        // The copy is made under the lock, and the lock is gone before the directory lookup.
        std::lock_guard<std::mutex> g(folderMutex());
        if (!testFolder().isEmpty())
            return testFolder();
    }
    ArString folder;
    ArFileUtil::getExecutableDirectory(folder);
    return folder;
}

void setExecutableFolderForTests(const ArString& folder)
{
    std::lock_guard<std::mutex> g(folderMutex());
    testFolder() = folder;
}

int compareAsciiFolded(const char16_t* a, const char16_t* b)
{
    for (;; ++a, ++b) {
        // Letters differing only in case compare equal; "a" against "ab" gives 0 - 98 = -98. Both
        // texts must end in a NUL, the only stop for equal ones.
        const int ca = foldAscii(*a), cb = foldAscii(*b);
        if (ca != cb || ca == 0)
            return ca - cb;
    }
}

bool AsciiFoldLess::operator()(const std::string& a, const std::string& b) const
{
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const int ca = foldAscii(static_cast<unsigned char>(a[i]));
        const int cb = foldAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb;
    }
    // Lengths decide here, not a NUL: "ab" sorts before "ABC".
    return a.size() < b.size();
}

bool AsciiFoldLessWide::operator()(const ArString& a, const ArString& b) const
{
    return compareAsciiFolded(a.c_str(), b.c_str()) < 0;
}

ArString addressText(const void* p)
{
    char text[24];
    // 0x7F00 becomes 0000000000007F00; 16 digits and the NUL fit the 24 bytes.
    std::snprintf(text, sizeof text, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return ArString(text);
}

bool tracing()
{
    return arreport::verboseLevel() == 4;
}

void trace(const ArString& text)
{
    arreport::trace(text.c_str());
}

void reportError(uint32_t id, std::initializer_list<ArString> params)
{
    std::vector<const char16_t*> texts;
    // The pointers borrow from params, which outlives the event call.
    for (const ArString& p : params)
        texts.push_back(p.c_str());
    arreport::event(arreport::EventKind::Error, kCategory, id, arreport::kReport, texts.data(),
                    static_cast<int>(texts.size()));
}

void logText(arreport::EventKind kind, int level, const ArString& text)
{
    const char16_t* params[] = {text.c_str()};
    arreport::event(kind, kCategory, msgid::kText, level, params, 1);
}

} // namespace arssl
