// SSLEngine: the optional crypto engine of the TLS support, from the SSL settings.
//
// Only administrators may write Server.xml: the engine commands run as they are written, and
// the "dynamic" engine's SO_PATH command loads any shared object into the process.
#pragma once

#include "util/core/ArConfigNode.h"
#include "util/core/ArString.h"

#include <vector>

struct engine_st;

namespace arssl {

// The method bits of the SSLEngineMethod texts (ASCII case ignored): "ALL" 0xFFFF and stops,
// "CIPHERS" 0x40, "DIGESTS" 0x80, "RSA" 0x01, "DSA" 0x02, "DH" 0x04, "RAND" 0x08, others
// nothing; no text or no bit at all gives 0xFFFF.
unsigned engineMethodBits(const std::vector<ArString>& texts);

// The built-in engines are always made known. With a non-empty SSLEngine below `ssl`: the
// engine of that id with its SSLEnginePreCmds children run, initialised, its SSLEnginePostCmds
// run and made the default for the methods; the first step that fails releases what was taken,
// writes the trace "Failed to load engine (%S): %s", reports msgid::kCryptoEngineNotLoaded
// with the name, and the result is null. Null without a name.
engine_st* loadEngine(const ArConfigNodePtr& ssl);

// ENGINE_finish and ENGINE_free of an engine loadEngine gave; nothing for null.
void releaseEngine(engine_st* engine);

} // namespace arssl
