// ArNetSettings: the process settings the socket engine reads, and the seams through which
// the process root supplies them.
//
// util/net never links the server layers, so the root installs a reader of the server
// configuration at start-up. Until it does, the reader finds nothing and every engine keeps
// its defaults. ReadBufferSize and ReadBufferThreshold are process-wide values that the root
// writes once and tests set; engines read them on every completed read.
#pragma once

#include "util/core/ArConfigNode.h"
#include "util/core/ArString.h"

#include <cstdint>

namespace arnet {

// The socket settings of Server/ResourceLimits/<kind>/<name>. Each pointer holds the caller's
// value on entry and the setting (when present) on return. Answers the element, or an empty
// pointer when there is none.
using SocketConfigReader = ArConfigNodePtr (*)(const ArString& kind, const ArString& name, int* sendBuffer,
                                               int* receiveBuffer, uint8_t* diffServ, uint8_t* diffServMask);
// Installs `reader` (null: the default, which reads nothing) and answers the previous one.
SocketConfigReader setSocketConfigReader(SocketConfigReader reader);
// Runs the installed reader.
ArConfigNodePtr readSocketConfig(const ArString& kind, const ArString& name, int* sendBuffer,
                                 int* receiveBuffer, uint8_t* diffServ, uint8_t* diffServMask);

// The root's setting lookup below `node` (the child named after the process type wins over
// the node's own child). `out` is cleared first; true when it is not empty.
using ConfigStringReader = bool (*)(const ArConfigNodePtr& node, const ArString& key, ArString& out);
// Installs `reader` (null: the default, which reads the node's own child only) and answers the
// previous one.
ConfigStringReader setConfigStringReader(ConfigStringReader reader);
// Runs the installed lookup; an empty node finds nothing.
bool readConfigString(const ArConfigNodePtr& node, const ArString& key, ArString& out);

// The read size a connection's reads grow up to (default 4096), and the percentage of a read
// that must be filled for it to grow (default 70).
uint32_t readBufferSize();
void setReadBufferSize(uint32_t bytes);
uint32_t readBufferThreshold();
void setReadBufferThreshold(uint32_t percent);

} // namespace arnet
