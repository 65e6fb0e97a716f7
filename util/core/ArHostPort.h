// ArHostPort: splits "host:port" texts, the text work under URL parsing and the network
// helpers (ArNetUtil's host and port functions call these). Whether bracketed IPv6 hosts are
// understood is the caller's choice; the process's IPv6 switch is kept here for URL parsing,
// which has no network layer to ask, and ArNetInfo stores it whenever it changes.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArStringA.h"

struct ArHostPort {
    // The split. With `ipv6`: at "]:" (the bracketed host without its brackets); a text with
    // "]" but no "]:" has no port; a text without "]" splits at the first ":". Without `ipv6`
    // at the first ":", so "fe80::1" gives "fe80" and ":1". Host and port text are trimmed.
    // True when there is a port part; otherwise host := the whole trimmed text (brackets
    // removed with `ipv6`) and false.
    static bool split(const ArString& text, ArString& host, ArString& portText, bool ipv6);
    static bool split(const ArStringA& text, ArStringA& host, ArStringA& portText, bool ipv6);
    // Splits as above. With a port part: port := its decimal value (0 for text that is no
    // number; clamped to the int range) and true. Without one: host := the whole trimmed
    // text, the port untouched, false.
    static bool parse(const ArString& text, ArString& host, int& port, bool ipv6);
    // False when the text does not begin with "["; otherwise the "[" goes, and a "]" that then
    // ends the text goes too; true.
    static bool stripBrackets(ArString& text);
    static bool stripBrackets(ArStringA& text);

    // The process's IPv6 switch (available and requested); false until stored.
    static bool ipv6Switch();
    static void storeIpv6Switch(bool enabled);
};
