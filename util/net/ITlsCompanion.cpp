/*
 * Keeps the one process-wide companion factory in an atomic, so that installing and reading it
 * need no lock.
 */
#include "util/net/ITlsCompanion.h"

#include <atomic>

namespace {

std::atomic<TlsCompanionFactory> g_factory{nullptr};

} // namespace

ITlsCompanion::~ITlsCompanion() = default;

TlsCompanionFactory setTlsCompanionFactory(TlsCompanionFactory factory)
{
    return g_factory.exchange(factory);
}

TlsCompanionFactory tlsCompanionFactory()
{
    return g_factory.load();
}
