#include "util/net/IAsyncIO.h"

IAsyncIO::~IAsyncIO() = default;

bool IAsyncIO::writeAsync(unsigned, ArGatherBuffer&, ArFileRange&)
{
    return false;
}

bool IAsyncIO::canSendFile(unsigned)
{
    return false;
}
