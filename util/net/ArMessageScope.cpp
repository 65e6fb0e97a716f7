/*
 * Runs a step through a process-wide, replaceable scope function.
 */
#include "util/net/ArMessageScope.h"

#include <atomic>

namespace {

std::atomic<arnet::MessageScope> g_scope{nullptr};

} // namespace

namespace arnet {

MessageScope setMessageScope(MessageScope scope)
{
    return g_scope.exchange(scope);
}

bool withEmptyMessage(MessageStep step, void* argument)
{
    // Loaded once, so clearing the scope between test and call can't cause a null call.
    const MessageScope scope = g_scope.load();
    if (!scope)
        return false;
    scope(step, argument);
    return true;
}

} // namespace arnet
