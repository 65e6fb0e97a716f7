#include "util/net/FailedException.h"

#include <boost/system/error_code.hpp>

FailedException::FailedException(int errorCode)
    : ArException(ArString(boost::system::system_category().message(errorCode)))
{
}
