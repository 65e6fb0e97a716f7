#include "util/net/ArTransport.h"

#include "util/core/ArBuffer.h"
#include "util/net/ArGatherBuffer.h"

#include <gtest/gtest.h>

namespace {

// Implements only what the base leaves abstract, so every other answer is the base's.
class MinimalTransport : public ArTransport {
public:
    explicit MinimalTransport(bool* destroyed) : m_destroyed(destroyed) {}
    ~MinimalTransport() override { *m_destroyed = true; }
    void setConnectionId(unsigned) override {}
    bool onDisconnect() override { return true; }
    bool detach() override { return true; }
    bool queueRead() override { return true; }
    void onReadComplete(ArBuffer&, unsigned) override {}
    bool queueWrite() override { return true; }
    void onWriteComplete(unsigned) override {}
    bool writeGather(ArGatherBuffer&) override { return false; }
    bool writeBuffer(const ArBuffer&) override { return false; }
    bool onSpareEvent() override { return false; }

private:
    bool* m_destroyed;
};

TEST(ArTransport, DefaultsAgreeToCollectionAndClaimNothing)
{
    bool destroyed = false;
    {
        ArTransportPtr t(new MinimalTransport(&destroyed));
        EXPECT_FALSE(t->isSpareA());
        EXPECT_FALSE(t->isSpareB());
        EXPECT_FALSE(t->isNull());
        EXPECT_FALSE(t->isSecure());
        EXPECT_FALSE(t->isConnected());
        EXPECT_FALSE(t->close());
        EXPECT_EQ(-1, t->getSpareValue());
        EXPECT_TRUE(t->isIdle(0, 60));
        EXPECT_TRUE(t->isIdle(1000000, 1));
        t->onConnectionReady();

        // Through the interface, the same object answers the same.
        ITransport* asInterface = t.get();
        EXPECT_EQ(-1, asInterface->getSpareValue());
        EXPECT_FALSE(destroyed);
    }
    // The last reference deletes the transport through its ArObject side.
    EXPECT_TRUE(destroyed);
}

} // namespace
