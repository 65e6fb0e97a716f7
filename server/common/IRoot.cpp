/*
 * Holds the root pointer, whose release-acquire pairing shows readers everything written before
 * publication.
 */
#include "server/common/IRoot.h"

#include <atomic>

namespace {
std::atomic<IRoot*> g_root{nullptr};
}

IRoot* qrvRoot()
{
    return g_root.load(std::memory_order_acquire);
}

IRoot* qrvSetRoot(IRoot* root)
{
    return g_root.exchange(root, std::memory_order_acq_rel);
}
