#include "util/core/ArUrl.h"

#include "util/core/ArHostPort.h"

namespace {

bool beginsWith(const ArString& text, const char16_t* prefix)
{
    int i = 0;
    for (; prefix[i] != 0; ++i)
        if (text.charAt(i) != prefix[i])
            return false;
    return true;
}

bool endsWith(const ArString& text, char16_t unit)
{
    return !text.isEmpty() && text.charAt(text.length() - 1) == unit;
}

} // namespace

const ArString& ArUrl::defaultInstance()
{
    static const ArString instance(u"_definst_");
    return instance;
}

ArUrl::ArUrl() : m_port(-1), m_noAuthority(false) {}

ArUrl::ArUrl(const ArString& url) : ArUrl()
{
    parse(url);
}

void ArUrl::parse(const ArString& text)
{
    const ArString url(text); // `text` may be this record's own url
    *this = ArUrl();
    m_url = url;

    const int question = url.find(u'?');
    if (question < 0) {
        m_base = url;
    } else {
        m_query = url.mid(question + 1);
        m_base = url.left(question);
    }

    ArString rest = m_base;
    const int authority = rest.find(u"://");
    const int noAuthority = rest.find(u":/");
    const int portForm = rest.find(u"::");
    if (authority >= 0) {
        m_scheme = rest.left(authority);
        rest = rest.mid(authority + 3);
        const int slash = rest.find(u'/');
        if (slash < 0) {
            m_hostPort = rest;
            rest.clear();
        } else {
            m_hostPort = rest.left(slash);
            rest = rest.mid(slash + 1);
        }
        if (m_hostPort.isEmpty())
            throw wdx::util::InvalidURLException(url);
        ArHostPort::parse(m_hostPort, m_host, m_port, ArHostPort::ipv6Switch());
        if (m_port == 0)
            m_port = -1;
    } else if (noAuthority >= 0) {
        m_noAuthority = true;
        m_scheme = rest.left(noAuthority);
        rest = rest.mid(noAuthority + 2);
        m_host = u"localhost";
    } else if (portForm >= 0) {
        m_noAuthority = true;
        m_scheme = rest.left(portForm);
        rest = rest.mid(portForm + 2);
        m_host = u"localhost";
        ArString portText;
        const int slash = rest.find(u'/');
        if (slash >= 0) {
            portText = rest.left(slash);
            rest = rest.mid(slash + 1);
        }
        m_port = portText.toInt();
    } else {
        throw wdx::util::InvalidURLException(url);
    }

    m_path = rest;
    const int slash = rest.find(u'/');
    ArString instanceText;
    if (slash < 0) {
        m_app = rest;
    } else {
        m_app = rest.left(slash);
        instanceText = rest.mid(slash + 1);
    }
    if (!m_app.isEmpty())
        m_instance = instanceText.isEmpty() ? defaultInstance() : instanceText;
    m_appInstance = m_app + u'/' + m_instance;

    if (m_scheme.isEmpty() || m_host.isEmpty() || m_port == 0)
        throw wdx::util::InvalidURLException(url);
}

ArString ArUrl::getPathWithQuery() const
{
    return m_query.isEmpty() ? m_path : m_path + u'?' + m_query;
}

ArString ArUrl::getParameter(const ArString& name) const
{
    return getQueryParameter(m_query, name);
}

ArString ArUrl::getQueryParameter(const ArString& query, const ArString& name)
{
    const ArString leading = name + u'=';
    int start = -1;
    if (beginsWith(query, leading.c_str())) {
        start = leading.length();
    } else {
        const ArString inner = u'&' + leading;
        const int at = query.find(inner.c_str());
        if (at >= 0)
            start = at + inner.length();
    }
    if (start < 0)
        return ArString();
    const int end = query.find(u'&', start);
    return end < 0 ? query.mid(start) : query.mid(start, end - start);
}

bool ArUrl::isRtmpScheme(const ArString& scheme)
{
    static const char16_t* const kSchemes[] = {u"rtmp",   u"rtmpt", u"rtmps", u"rtmpe",
                                               u"rtmpte", u"rtmpd", u"rtmfp"};
    for (const char16_t* s : kSchemes)
        if (scheme.equalsIgnoreCase(s))
            return true;
    return false;
}

bool ArUrl::hasNestedUrl() const
{
    if (m_query.isEmpty())
        return false;
    const int at = m_query.find(u"://");
    return at >= 0 && isRtmpScheme(m_query.left(at));
}

ArUrl ArUrl::nestedUrl() const
{
    if (!hasNestedUrl() || !m_path.isEmpty() || !endsWith(m_base, u'/'))
        throw wdx::util::InvalidURLException(m_url);
    ArString nested = m_query;
    nested.urlDecode();
    return ArUrl(nested);
}

ArUrl ArUrl::resolve() const
{
    // A loop, so a client's deeply nested URL cannot exhaust the stack.
    ArUrl current(*this);
    for (;;) {
        if (!isRtmpScheme(current.m_scheme))
            throw wdx::util::InvalidURLException(current.m_url);
        if (current.hasNestedUrl()) {
            current = current.nestedUrl();
            continue;
        }
        if (current.m_app.isEmpty())
            throw wdx::util::InvalidURLException(current.m_url);
        return current;
    }
}

bool ArUrl::split(const ArString& url, ArString* scheme, ArString* host, int* port, ArString* app,
                  ArString* instance, ArString* path, bool* noAuthority)
{
    ArUrl parsed;
    try {
        parsed.parse(url);
    } catch (const wdx::util::InvalidURLException&) {
        return false;
    }
    if (scheme)
        *scheme = parsed.m_scheme;
    if (host)
        *host = parsed.m_host;
    if (port)
        *port = parsed.m_port;
    if (app)
        *app = parsed.m_app;
    if (instance)
        *instance = parsed.m_instance;
    if (path)
        *path = parsed.m_path;
    if (noAuthority)
        *noAuthority = parsed.m_noAuthority;
    return true;
}

ArString ArUrl::withoutQuery(const ArString& url)
{
    const int question = url.find(u'?');
    return question < 0 ? url : url.left(question);
}

ArString ArUrl::queryOf(const ArString& url)
{
    const int question = url.find(u'?');
    return question < 0 ? ArString() : url.mid(question + 1);
}

ArString ArUrl::hostOf(const ArString& url)
{
    if (url.isEmpty() || beginsWith(url, u"file://") || beginsWith(url, u"app:/"))
        return ArString(u"localhost");
    const int authority = url.find(u"://");
    if (authority < 0)
        return ArString();
    const ArString scheme = url.left(authority);
    if (!scheme.equalsIgnoreCase(u"http") && !scheme.equalsIgnoreCase(u"https"))
        return ArString();
    const int slash = url.find(u'/', authority + 3);
    if (slash < 0)
        return ArString();
    ArString host;
    int port = -1;
    ArHostPort::parse(url.mid(authority + 3, slash - authority - 3), host, port, ArHostPort::ipv6Switch());
    return host;
}

bool ArUrl::isLqexUrl(const ArString& url)
{
    return beginsWith(url, u"rtmpt://lqex.") || beginsWith(url, u"rtmps://lqex.") ||
           url.find(u"?lqex", 1) > 0 || url.find(u"&lqex", 1) > 0;
}

bool ArUrl::isValidText(const ArString& text, uint16_t mask)
{
    const int n = text.length();
    if (n == 0)
        return false;
    char16_t lastClassUnit = 0;
    bool lastWasClass = false;
    for (int i = 0; i < n; ++i) {
        const char16_t u = text.charAt(i);
        if (isCharInClass(u, mask)) {
            if (u == u'/' && i > 0 && (lastClassUnit == 0 || lastClassUnit == u'/'))
                return false;
            lastClassUnit = u;
            lastWasClass = true;
        } else if (u == u'%' || u == u'.' || u == u':') {
            lastWasClass = false;
        } else {
            return false;
        }
    }
    return lastWasClass;
}
