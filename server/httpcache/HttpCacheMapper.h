// HttpCacheMapper: the process-wide URL maps of the upstream-keyed cache mode.
//
// In that mode the upstream names the keys: responses carry mappings from URL paths (or path
// prefixes ending in "/") to cache keys, public ones for everybody and private ones for one
// user session. A request path is looked up by longest "/"-ended prefix: a mapping of /media/
// to /store/7/ turns /media/a/b.flv into /store/7/a/b.flv.
//
// The maps live in memory only, for the life of the process: no limit, no expiry, entries
// are added or replaced and never removed. Keys compare as UTF-16 code units (case-sensitive);
// a private key is the session id followed directly by the path. The maps sit in an object made
// on first use and never destroyed, so static order at start and exit does not matter. One
// mutex guards both maps and is held for one lookup or one addition, never longer.
#pragma once

#include "util/core/ArString.h"

#include <string_view>

class HttpCacheMapper {
public:
    enum class Map { Private, Public };

    // Adds or replaces the mapping path -> key (both UTF-8) in the private or the public map.
    // For a private mapping `path` is the session id followed by the URL path. Prints
    // "[HttpCacheMapper: add <private|public> map <path> => <key>" on the console first. The
    // mapping is kept only in the upstream-keyed mode (key mode 2): in the other modes nothing
    // ever looks it up.
    static void add(const char* path, const char* key, bool isPrivate);

    // Looks `path` up in `map`, with `prefix` (the session id of a private lookup, else empty)
    // standing before it in every key tried: first the whole path, then ever shorter prefixes
    // of it that end in "/". A prefix hit gives the mapped key followed by the rest of the
    // path behind that prefix (no separator is added). The prefix "/" alone, and so also the
    // path "/", is never looked up: a mapping of "/" is never used. An empty path gives false.
    // `key` is set only on a hit.
    static bool lookup(Map map, std::u16string_view prefix, std::u16string_view path, ArString& key);
    static bool lookup(Map map, const ArString& path, ArString& key);

    // Test seam: empties both maps.
    static void clearForTest();
};
