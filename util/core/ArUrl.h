// ArUrl: the URL record of the media-server family and its parser, with the helpers that test
// schemes, take hosts and query parameters out of URL texts, and validate texts against the URL
// character table (ArUrlChars).
//
// Three forms are understood:
//   scheme://host[:port]/app/instance?query   (the authority form)
//   scheme:/app/instance?query                (no authority; the host is "localhost")
//   scheme::port/app/instance?query           (no authority; a port is required)
// The app is the first path segment, the instance the rest; "_definst_" stands for an app
// without an instance. Host and port are split by ArHostPort, so a bracketed IPv6 host follows
// the process's IPv6 switch. URL texts come from clients: the parser reads within the text
// only, and nested URLs resolve in a loop, not by recursion.
//
// A value type without locks; one record is used by one thread at a time. Invalid URLs throw
// wdx::util::InvalidURLException carrying the text; nothing is logged.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArUrlChars.h"
#include "util/core/InvalidURLException.h"

#include <cstdint>

class ArUrl {
public:
    // Every text empty, port -1, no-authority flag false.
    ArUrl();
    // The default state, then parse; throws InvalidURLException.
    explicit ArUrl(const ArString& url);
    ArUrl(const ArUrl& other) = default;
    ArUrl& operator=(const ArUrl& other) = default;

    // Fills the record from `url`. Throws InvalidURLException with the text when it is none of
    // the three forms, the authority is empty, the scheme or host is empty, or the "::" form
    // has no port (or port 0); the record is then left in an unspecified but valid state.
    void parse(const ArString& url);

    const ArString& getUrl() const { return m_url; }
    const ArString& getScheme() const { return m_scheme; }
    const ArString& getHost() const { return m_host; }
    // -1 when none was given (a port of 0 in the authority form counts as none).
    int getPort() const { return m_port; }
    const ArString& getApp() const { return m_app; }
    // "_definst_" for an app without instance; empty without an app.
    const ArString& getInstance() const { return m_instance; }
    // App, "/", instance ("/" for a URL without an app).
    const ArString& getAppInstance() const { return m_appInstance; }
    // Everything after the authority (or after ":/", or after "::port/") and before the query.
    const ArString& getPath() const { return m_path; }
    // The text after the first "?".
    const ArString& getQuery() const { return m_query; }
    // The URL without "?" and query.
    const ArString& getBase() const { return m_base; }
    // True for the ":/" and "::" forms.
    bool hasNoAuthority() const { return m_noAuthority; }

    // Path, "?", query when the query is not empty; the path alone otherwise.
    ArString getPathWithQuery() const;
    // getQueryParameter of this URL's query.
    ArString getParameter(const ArString& name) const;

    // True when the query contains "://" and the text before its first "://" is an RTMP-family
    // scheme.
    bool hasNestedUrl() const;
    // The query, "%xx"-decoded, parsed as a URL. Throws InvalidURLException with this URL's
    // text unless hasNestedUrl holds, the path is empty and the base ends with "/" (and with
    // the nested text when that does not parse).
    ArUrl nestedUrl() const;
    // For an RTMP-family scheme: the nested URL, itself resolved, while there is one; else a
    // copy of this URL when its app is not empty. Throws InvalidURLException in every other
    // case (another scheme, an RTMP URL without app, a nested URL that cannot be taken).
    ArUrl resolve() const;

    // ---- helpers on URL texts ----

    // The value of the first parameter `name` of a query (without "?"): a match at the start
    // ("name=" at position 0) first, then the first "&name=". The value runs to the next "&" or
    // the end. Names compare exactly. Empty when absent.
    static ArString getQueryParameter(const ArString& query, const ArString& name);
    // One of rtmp, rtmpt, rtmps, rtmpe, rtmpte, rtmpd, rtmfp, ignoring case.
    static bool isRtmpScheme(const ArString& scheme);
    // Parses `url` and writes every output whose pointer is not null; false (nothing written)
    // when the text is no valid URL.
    static bool split(const ArString& url, ArString* scheme, ArString* host, int* port, ArString* app,
                      ArString* instance, ArString* path, bool* noAuthority);
    // The text before the first "?", or the whole text.
    static ArString withoutQuery(const ArString& url);
    // The text after the first "?", or empty.
    static ArString queryOf(const ArString& url);
    // "localhost" for an empty text and for texts that begin with "file://" or "app:/"; the
    // host of an http or https URL (scheme ignoring case) between "://" and the next "/";
    // empty for other schemes, without "://" or without a "/" after the host.
    static ArString hostOf(const ArString& url);
    // Begins with "rtmpt://lqex." or "rtmps://lqex.", or holds "?lqex" or "&lqex" after its
    // first character.
    static bool isLqexUrl(const ArString& url);
    // Membership in the URL character table (ArUrlChars): units below 32 belong to no class,
    // units from 128 to the classes whose mask has bit 0x02.
    static bool isCharInClass(char16_t unit, uint16_t mask) { return ArUrlChars::isCharInClass(unit, mask); }
    // A non-empty text of class units, where "%", "." and ":" may stand between them; a "/"
    // after the first position needs a class unit other than "/" before it; the last unit
    // must be a class unit.
    static bool isValidText(const ArString& text, uint16_t mask);

    // The process-wide "_definst_".
    static const ArString& defaultInstance();

private:
    ArString m_url;
    ArString m_scheme;
    ArString m_host;
    ArString m_hostPort;
    int32_t m_port;
    ArString m_app;
    ArString m_instance;
    ArString m_appInstance;
    ArString m_path;
    ArString m_query;
    ArString m_base;
    bool m_noAuthority;
};
