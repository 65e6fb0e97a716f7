// HttpCacheKey: the cache key of a request and of a response, after the process's key mode.
//
// Key mode 0: nothing is cacheable. 1: the key is the request path ("normal" and "read-only"
// cache modes). 2: the upstream names the keys ("kestra" and "kestra-ro"): a response is
// stored under the key of its "X-Kestra-Cache" header, and a request finds its key through
// the URL maps (HttpCacheMapper), its session's private map before the public one.
//
// The mode is set once during start-up, before the listeners run; reading it is one relaxed
// atomic load.
#pragma once

#include "util/core/ArString.h"

// Stores the key mode (0, 1 or 2; any other value counts as 0).
void setKeyMode(int mode);
int keyMode();

// The key under which a request (its path as `keyText`, its session cookie value as
// `sessionId`, empty without one) looks for an entry. Mode 1: the path, true. Mode 2: the
// private map's hit for the session (only with a session), else the public map's hit; false
// when neither has one. Mode 0: false. `key` is set only when the result is true.
bool getRequestKey(const ArString& sessionId, const ArString& keyText, ArString& key);
// The same key without a copy on the hit path: mode 1 answers `keyText` itself, mode 2 the
// map's hit stored in `storage`; null where getRequestKey answers false.
const ArString* requestKeyOf(const ArString& sessionId, const ArString& keyText, ArString& storage);

// The key under which a response is stored. Mode 1: the request path, true. Mode 2: the value
// of the response's "X-Kestra-Cache" header (empty when it had none, which is never stored),
// true. Mode 0: false. `key` is set only when the result is true.
bool getResponseKey(const ArString& keyText, const ArString& kestraKey, ArString& key);
