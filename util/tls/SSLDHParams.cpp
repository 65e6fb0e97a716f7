/*
 * Supplies the process with three Diffie-Hellman parameter sets, reading each from disk or else
 * generating and saving it. start runs produce once, on its own thread or the caller's, and get
 * blocks until produce has finished. produce fills m_sets without holding m_mutex; that works
 * because get looks at them only after seeing m_busy false under the mutex. m_stop, set by the
 * destructor, reaches a running generation through the library's progress callback.
 */
#include "util/tls/SSLDHParams.h"

#include "util/core/ArFileUtil.h"
#include "util/core/ArReport.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ScopedMutexLock.h"
#include "util/tls/SSLLibrary.h"

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The order matches the indexes of m_sets that get picks from.
constexpr int kSizes[3] = {512, 1024, 2048};

std::atomic<int> g_generations{0};
std::atomic<int> g_aborted{0};

// DH_check's verdicts that make a set unusable.
constexpr int kBadSet = DH_CHECK_P_NOT_PRIME | DH_CHECK_P_NOT_SAFE_PRIME | DH_UNABLE_TO_CHECK_GENERATOR |
                        DH_NOT_SUITABLE_GENERATOR;

} // namespace

SSLDHParams::SSLDHParams(const ArString& folder)
    : m_sets{nullptr, nullptr, nullptr}, m_busy(true), m_started(false), m_waiting(0), m_stop(false),
      m_processLock(ArString(u"SSLDHParams_mtx")), m_folder(folder.isEmpty() ? arssl::executableFolder() : folder)
{
    arssl::initLibrary();
}

SSLDHParams::~SSLDHParams()
{
    m_stop.store(true);
    {
        ScopedMutexLock lock(&m_mutex);
        // m_busy is true from construction and only produce clears it, so without the m_started
        // test an object never started would wait here forever.
        while (m_started && m_busy)
            m_done.wait(m_mutex);
        m_done.signal();
    }
    for (dh_st*& set : m_sets) {
        DH_free(set);
        set = nullptr;
    }
}

void SSLDHParams::start(bool synchronous)
{
    {
        ScopedMutexLock lock(&m_mutex);
        if (!AR_CHECK(!m_started))
            return;
        m_started = true;
    }
    // A zero from arCreateThread means no thread began, so the work falls to the caller and get is
    // still released.
    if (synchronous || arCreateThread(nullptr, &SSLDHParams::threadProc, this, 0) == 0)
        produce();
}

int32_t SSLDHParams::threadProc(void* self)
{
    static_cast<SSLDHParams*>(self)->produce();
    // The object may be gone already; the library's per-thread state is all that is left.
    arssl::threadStop();
    return 0;
}

void SSLDHParams::produce()
{
    // A stop between sizes leaves the remaining entries null.
    for (int i = 0; i < 3 && !m_stop.load(); ++i)
        m_sets[i] = loadOrGenerate(kSizes[i]);
    // Each released waiter signals once more (see get), so one signal frees them all. Nothing
    // of this object is touched after the unlock: the destructor may run at once.
    ScopedMutexLock lock(&m_mutex);
    m_busy = false;
    m_done.signal();
}

dh_st* SSLDHParams::get(int bits)
{
    ScopedMutexLock lock(&m_mutex);
    ++m_waiting;
    while (m_busy)
        m_done.wait(m_mutex);
    --m_waiting;
    m_done.signal();
    // The set stays owned by this object and is freed by its destructor; a request for 4096 gets
    // the 2048-bit one.
    return bits == 512 ? m_sets[0] : bits == 1024 ? m_sets[1] : m_sets[2];
}

int SSLDHParams::bitsOf(const dh_st* set)
{
    return set ? DH_bits(set) : 0;
}

ArString SSLDHParams::filePath(int bits) const
{
    ArString path;
    ArFileUtil::combinePath(m_folder, ArString(u"dh") + ArString::fromInt(bits) + ArString(u".pem"), path);
    return path;
}

int SSLDHParams::generationCountForTests()
{
    return g_generations.load();
}

int SSLDHParams::abortedCountForTests()
{
    return g_aborted.load();
}

int SSLDHParams::waitingForTests() const
{
    ScopedMutexLock lock(&m_mutex);
    return m_waiting;
}

dh_st* SSLDHParams::loadOrGenerate(int bits)
{
    const ArString path = filePath(bits);
    if (FILE* f = std::fopen(path.toUTF8().c_str(), "re")) {
        DH* set = PEM_read_DHparams(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        // A file without a set leaves errors queued on this thread, which a later takeErrorText
        // would report as its own.
        ERR_clear_error();
        if (set)
            return set;
    }
    DH* set = generate(bits);
    if (set)
        save(set, bits);
    return set;
}

int SSLDHParams::onGenerationStep(int, int, bn_gencb_st* cb)
{
    // Zero makes DH_generate_parameters_ex give up and fail; generate set the argument to this
    // object.
    return static_cast<SSLDHParams*>(BN_GENCB_get_arg(cb))->m_stop.load() ? 0 : 1;
}

dh_st* SSLDHParams::generate(int bits)
{
    g_generations.fetch_add(1);
    DH* set = DH_new();
    BN_GENCB* cb = BN_GENCB_new();
    bool ok = set && cb;
    if (ok) {
        BN_GENCB_set(cb, &SSLDHParams::onGenerationStep, this);
        ok = DH_generate_parameters_ex(set, bits, DH_GENERATOR_2, cb) == 1;
    }
    BN_GENCB_free(cb);
    // Only a failure after a stop counts as aborted. A generation that finished just before the
    // stop was seen is still checked, returned and saved.
    if (!ok && m_stop.load()) {
        g_aborted.fetch_add(1);
    } else {
        int codes = 0;
        // DH_check's return tells only that the check ran; the verdict is in codes, so both are
        // tested.
        ok = ok && DH_check(set, &codes) == 1 && (codes & kBadSet) == 0;
        AR_CHECK(ok);
    }
    ERR_clear_error();
    if (!ok) {
        DH_free(set);
        set = nullptr;
    }
    return set;
}

void SSLDHParams::save(dh_st* set, int bits)
{
    const ArString path = filePath(bits);
    const std::string target = path.toUTF8().c_str();
    const std::string temporary = target + ".tmp" + std::to_string(::getpid());
    std::string failure;
    m_processLock.lock();
    if (!ArFileUtil::exists(path)) {
        // Written whole beside its name, then linked to it: readers never see a partial file,
        // and link refuses to replace one another process made meanwhile.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        FILE* f = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
        if (fd >= 0 && !f)
            ::close(fd);
        bool ok = f && PEM_write_DHparams(f, set) == 1 && std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
        // Kept before fclose, which may change errno. It can be 0 when the PEM writer failed
        // without a system error, hence EIO below.
        const int writeError = errno;
        if (f && std::fclose(f) != 0)
            ok = false;
        if (ok && ::link(temporary.c_str(), target.c_str()) != 0 && errno != EEXIST)
            failure = std::strerror(errno);
        else if (!ok)
            failure = std::strerror(writeError ? writeError : EIO);
        // Only a temporary this call created is removed; after a link the target name still holds
        // the data.
        if (fd >= 0)
            ::unlink(temporary.c_str());
    }
    m_processLock.unlock();
    ERR_clear_error();
    if (!failure.empty() && arssl::tracing())
        arssl::trace(ArString(arFormatted, u"Could not write %s: %s", target.c_str(), failure.c_str()));
}
