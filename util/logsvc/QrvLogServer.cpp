#include "util/logsvc/QrvLogServer.h"

#include "util/net/SockAddrStore.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

QrvLogServer::QrvLogServer(const ArString& serverId, const ArString& host, int port, int socketType)
    : m_serverId(serverId.toUTF8()), m_host(host.toUTF8()), m_port(port), m_socketType(socketType)
{
    connect();
}

QrvLogServer::~QrvLogServer() = default;

void QrvLogServer::connect()
{
    const SockAddrStore record(ArString(m_host.c_str()), SockAddrStore::kByName, m_port, 0, 0);
    if (record.GetError() != 0)
        return;
    std::vector<const SockAddrStore*> candidates{&record};
    for (const SockAddrStore& alias : record.GetAliases())
        candidates.push_back(&alias);
    for (const SockAddrStore* address : candidates) {
        ArFdHolder fd(::socket(address->GetFamily(), m_socketType | SOCK_CLOEXEC, 0));
        if (fd.get() < 0)
            continue;
        if (::connect(fd.get(), address->GetAddress(), static_cast<socklen_t>(address->GetLength())) == 0) {
            m_socket = std::move(fd);
            return;
        }
    }
}

bool QrvLogServer::send(const ArStringA& line)
{
    if (m_socket.get() < 0)
        return false;
    std::string datagram;
    datagram.reserve(static_cast<size_t>(m_serverId.length()) + static_cast<size_t>(line.length()) + 2);
    datagram.append(m_serverId.c_str(), static_cast<size_t>(m_serverId.length()));
    datagram += '|';
    datagram.append(line.c_str(), static_cast<size_t>(line.length()));
    datagram += '\0';
    ssize_t sent;
    do {
        sent = ::send(m_socket.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(datagram.size());
}
