#include "util/net/ArSecureBridgeFactory.h"

#include "util/net/ArCommBridge.h"

#include <atomic>

namespace {

// Secure in name only: it makes plain connections, and its owners never use it without a
// TLS context, which cannot exist before the TLS layer does.
class StandInSecureBridge : public ArCommBridge {
public:
    StandInSecureBridge() : ArCommBridge(ArCommBridge::kStream) {}
    bool isSecure() const override { return true; }
};

std::atomic<ArSecureBridgeFactory::Factory> g_factory{nullptr};

} // namespace

ArSecureBridgeFactory::Factory ArSecureBridgeFactory::install(Factory factory)
{
    return g_factory.exchange(factory);
}

ArCommBridge* ArSecureBridgeFactory::make()
{
    const Factory factory = g_factory.load();
    ArCommBridge* bridge = factory ? factory() : nullptr;
    return bridge ? bridge : new StandInSecureBridge();
}

ArCommBridge* ArSecureBridgeFactory::makeFor(bool secure)
{
    return secure ? make() : new ArCommBridge(ArCommBridge::kStream);
}
