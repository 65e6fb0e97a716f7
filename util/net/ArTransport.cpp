#include "util/net/ArTransport.h"

ArTransport::~ArTransport() = default;

bool ArTransport::isSpareA()
{
    return false;
}

bool ArTransport::isSpareB()
{
    return false;
}

bool ArTransport::isNull()
{
    return false;
}

bool ArTransport::isSecure()
{
    return false;
}

bool ArTransport::canSendFile()
{
    return false;
}

bool ArTransport::isConnected()
{
    return false;
}

bool ArTransport::close()
{
    return false;
}

void ArTransport::onConnectionReady() {}

int ArTransport::getSpareValue()
{
    return -1;
}

bool ArTransport::isIdle(int64_t, int)
{
    return true;
}
