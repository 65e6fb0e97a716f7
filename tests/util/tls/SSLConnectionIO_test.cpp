// The TLS steps and synchronous forms against a TLS server of the test's own that stops reading
// (small socket buffers fill at once) or feeds a record one byte at a time.
#include "util/tls/SSLConnection.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/tls/SSLPeers.h"
#include "tests/util/tls/TlsFixtures.h"
#include "util/net/ArGatherBuffer.h"
#include "util/thread/ScopedMutexLock.h"
#include "util/tls/SSLLibrary.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

namespace {

constexpr int kSmallBuffer = 65536;

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
    return s;
}

class SSLConnectionIOTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(tlstest::folder().empty()) << "the openssl tool made no fixtures";
        m_server = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(m_server, tlstest::file("server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(m_server, tlstest::file("server.key").c_str(), SSL_FILETYPE_PEM);
        // TLS 1.2: no tickets after the handshake, so every byte after it is the test's.
        SSL_CTX_set_max_proto_version(m_server, TLS1_2_VERSION);
        m_client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(m_client, SSL_VERIFY_NONE, nullptr);
    }
    void TearDown() override
    {
        SSL_CTX_free(m_server);
        SSL_CTX_free(m_client);
    }
    // A server that, once `m_go` is set, reads until the stream ends into m_received.
    tlspeers::TlsServer::Behaviour sink()
    {
        return [this](SSL* ssl, int) {
            // Bounded, so that a failed test still ends.
            for (int waited = 0; !m_go && waited < 20000; waited += 5)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            char buffer[16384];
            int n = 0;
            while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
                m_received.append(buffer, static_cast<size_t>(n));
        };
    }

    SSL_CTX* m_server = nullptr;
    SSL_CTX* m_client = nullptr;
    std::atomic<bool> m_go{false};
    std::string m_received;
    SSLCommBridge m_bridge;
};

TEST_F(SSLConnectionIOTest, GatherStepStopsAtWantWriteAndConsumesWhatWasWritten)
{
    tlstest::TraceLevel level(4);
    tlspeers::TlsServer server(m_server, sink(), kSmallBuffer);
    auto connection = tlspeers::outgoing(m_bridge, m_client, "127.0.0.1", server.port(), kSmallBuffer);
    ASSERT_NE(nullptr, connection);
    ASSERT_TRUE(tlspeers::drive(*connection, false));

    const std::string data = pattern(3 * 256 * 1024);
    ArGatherBuffer gather(ArSegmentsPtr(16, nullptr));
    for (int i = 0; i < 3; ++i)
        gather.append(data.data() + i * 256 * 1024, 256 * 1024, nullptr, ArGatherBuffer::kMayGrow);
    ASSERT_EQ(data.size(), gather.total());
    int written = 0;
    {
        ScopedMutexLock lock(&connection->sslLock());
        written = connection->sslWriteGather(gather);
    }
    ASSERT_GT(written, 0);
    ASSERT_LT(static_cast<size_t>(written), data.size());
    EXPECT_TRUE(connection->writeWantsWrite());
    EXPECT_FALSE(connection->writeWantsRead());
    EXPECT_EQ(data.size() - static_cast<size_t>(written), gather.total());

    // Non-blocking, the synchronous form gives up at once and says how far it came.
    {
        ReportCapture capture;
        const uint32_t before = gather.total();
        EXPECT_EQ(-1, connection->writeSync(gather, false));
        const uint32_t sent = before - gather.total();
        const std::u16string expected =
            ArString(arFormatted, u"Sent %d of %d bytes over SSL.", static_cast<int>(sent), static_cast<int>(before))
                .c_str();
        ASSERT_EQ(1u, capture.traces().size());
        EXPECT_EQ(expected, capture.traces()[0]);
        EXPECT_EQ(0u, capture.checkCount());
    }

    // The stream goes on exactly where the step stopped: the next record's worth is sent
    // blocking once the peer reads, and the peer sees the data in order, nothing doubled.
    const size_t offset = data.size() - gather.total();
    const size_t more = std::min<size_t>(16384, data.size() - offset);
    ArGatherBuffer next(ArSegmentsPtr(16, nullptr));
    next.append(data.data() + offset, static_cast<uint32_t>(more), nullptr, ArGatherBuffer::kMayGrow);
    m_go = true;
    EXPECT_EQ(static_cast<int>(more), connection->writeSync(next, true));
    EXPECT_EQ(0u, next.total());
    connection->close();
    server.join();
    ASSERT_EQ(offset + more, m_received.size());
    EXPECT_TRUE(m_received == data.substr(0, offset + more));
}

TEST_F(SSLConnectionIOTest, BufferStepMovesTheStartAndSyncWritesWaitOrRefuse)
{
    tlspeers::TlsServer server(m_server, sink(), kSmallBuffer);
    auto connection = tlspeers::outgoing(m_bridge, m_client, "127.0.0.1", server.port(), kSmallBuffer);
    ASSERT_NE(nullptr, connection);
    ASSERT_TRUE(tlspeers::drive(*connection, false));

    const std::string data = pattern(1024 * 1024);
    ArBuffer buffer(new ArMemory(static_cast<uint32_t>(data.size()), nullptr), 0, 0);
    std::memcpy(buffer.data(), data.data(), data.size());
    buffer.setEnd(static_cast<uint32_t>(data.size()));
    int written = 0;
    {
        ScopedMutexLock lock(&connection->sslLock());
        written = connection->sslWriteBuffer(buffer);
    }
    ASSERT_GT(written, 0);
    ASSERT_LT(static_cast<size_t>(written), data.size());
    EXPECT_EQ(static_cast<uint32_t>(written), buffer.begin());
    EXPECT_TRUE(connection->writeWantsWrite());

    // The next record's worth: refused without blocking (a failed check, -1), then sent
    // blocking once the peer reads.
    buffer.setEnd(buffer.begin() + std::min<uint32_t>(16384, buffer.length()));
    const uint32_t start = buffer.begin();
    const uint32_t more = buffer.length();
    {
        ReportCapture capture;
        EXPECT_EQ(-1, connection->writeSync(buffer, false));
        EXPECT_EQ(1u, capture.checkCount());
    }
    const uint32_t resumed = buffer.begin();
    m_go = true;
    EXPECT_EQ(static_cast<int>(start + more - resumed), connection->writeSync(buffer, true));
    EXPECT_EQ(start + more, buffer.begin());
    connection->close();
    server.join();
    ASSERT_EQ(start + more, m_received.size());
    EXPECT_TRUE(m_received == data.substr(0, start + more));
}

// The server encrypts one record into memory and hands its bytes to the socket one at a
// time, each a while after the client has taken the one before, so the client's reads want
// input after nearly every byte.
TEST_F(SSLConnectionIOTest, ReadStepAndReadSyncGiveUpAfterElevenWants)
{
    std::atomic<int> clientSocket{-1};
    std::atomic<bool> stop{false};
    std::atomic<int> fed{0};
    std::atomic<long> recordLength{0};
    tlspeers::TlsServer server(m_server, [&](SSL* ssl, int fd) {
        BIO* memory = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, memory);
        const std::string text = "a record fed byte by byte";
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        char* bytes = nullptr;
        const long length = BIO_get_mem_data(memory, &bytes);
        recordLength = length;
        for (long i = 0; i < length && !stop; ++i) {
            for (;;) {
                int queued = 0;
                if (stop || (clientSocket >= 0 && ::ioctl(clientSocket, FIONREAD, &queued) == 0 && queued == 0))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (stop)
                break;
            // Time for the client to come back from its read and wait again.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::send(fd, bytes + i, 1, MSG_NOSIGNAL);
            fed = static_cast<int>(i + 1);
        }
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    auto connection = tlspeers::outgoing(m_bridge, m_client, "127.0.0.1", server.port());
    ASSERT_NE(nullptr, connection);
    ASSERT_TRUE(tlspeers::drive(*connection, false));

    ArBuffer into(new ArMemory(256, nullptr), 0, 0);
    {
        ScopedMutexLock lock(&connection->sslLock());
        EXPECT_EQ(-1, connection->sslRead(into));
        EXPECT_TRUE(connection->readWantsRead());
        EXPECT_FALSE(connection->readWantsWrite());
        EXPECT_EQ(0u, into.end());
    }
    clientSocket = connection->getSocket();
    char area[256];
    EXPECT_EQ(0, connection->readSync(area, sizeof area));
    stop = true;
    // One want before the first byte, then about one per byte (or per wait that timed out on a
    // busy machine): the eleventh gives up long before the record is whole.
    EXPECT_GT(fed.load(), 0);
    EXPECT_LT(fed.load(), static_cast<int>(recordLength.load()));
    connection.reset();
    server.join();
}

} // namespace
