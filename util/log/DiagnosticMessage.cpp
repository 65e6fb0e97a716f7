#include "util/log/DiagnosticMessage.h"

#include "util/core/ArException.h"
#include "util/core/ArReport.h"
#include "util/log/OnceMadeLock.h"
#include "util/log/Format.h"
#include "util/log/NTEventLogger.h"
#include "util/log/NTResourceMap.h"
#include "util/log/ResourceMap.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <atomic>
#include <sched.h>
#include <utility>

namespace {

constexpr int kMaxParams = 4;

// The messages' map and its lock, apart from ResourceMap::getResourceMap's. Neither is ever
// destroyed: threads that still report at exit use them.
constinit OnceMadeLock g_mapLock;
IResourceMap* g_map = nullptr; // guarded by *g_mapLock

} // namespace

DiagnosticMessage::DiagnosticMessage(int kind, int category, uint32_t id)
    : m_id(id), m_kind(kind), m_category(category)
{
    compose(getMap(), nullptr, 0);
}

DiagnosticMessage::DiagnosticMessage(int kind, int category, uint32_t id, const ArString& param1)
    : m_id(id), m_kind(kind), m_category(category)
{
    const ArString* params[] = {&param1};
    compose(getMap(), params, 1);
}

DiagnosticMessage::DiagnosticMessage(int kind, int category, uint32_t id, const ArString& param1,
                                     const ArString& param2)
    : m_id(id), m_kind(kind), m_category(category)
{
    const ArString* params[] = {&param1, &param2};
    compose(getMap(), params, 2);
}

DiagnosticMessage::DiagnosticMessage(int kind, int category, uint32_t id, const ArString& param1,
                                     const ArString& param2, const ArString& param3)
    : m_id(id), m_kind(kind), m_category(category)
{
    const ArString* params[] = {&param1, &param2, &param3};
    compose(getMap(), params, 3);
}

DiagnosticMessage::DiagnosticMessage(int kind, int category, uint32_t id, const ArString& param1,
                                     const ArString& param2, const ArString& param3, const ArString& param4)
    : m_id(id), m_kind(kind), m_category(category)
{
    const ArString* params[] = {&param1, &param2, &param3, &param4};
    compose(getMap(), params, 4);
}

DiagnosticMessage::DiagnosticMessage(IResourceMap& map, int kind, int category, uint32_t id,
                                     std::initializer_list<ArString> params)
    : m_id(id), m_kind(kind), m_category(category)
{
    AR_CHECK(params.size() <= size_t{kMaxParams});
    const ArString* pointers[kMaxParams] = {};
    int count = 0;
    for (const ArString& param : params) {
        if (count == kMaxParams)
            break;
        pointers[count++] = &param;
    }
    compose(map, pointers, count);
}

DiagnosticMessage::DiagnosticMessage(const DiagnosticMessage& other) = default;

DiagnosticMessage& DiagnosticMessage::operator=(const DiagnosticMessage& other) = default;

DiagnosticMessage::~DiagnosticMessage() = default;

void DiagnosticMessage::compose(IResourceMap& map, const ArString* const* params, int count)
{
    const ArString tmpl = map.getMessage(m_id);
    if (count == 0) {
        m_text = tmpl;
        return;
    }
    m_params.reserve(static_cast<size_t>(count));
    const char16_t* inserts[kMaxParams];
    for (int i = 0; i < count; ++i) {
        const ArString& param = *params[i];
        m_params.push_back(param.length() > kMaxParamLength ? ArString(kTooLong) : param);
        inserts[i] = m_params.back().c_str();
    }
    m_text = Format(tmpl).format(inserts, count);
}

void DiagnosticMessage::swap(DiagnosticMessage& other) noexcept
{
    std::swap(m_id, other.m_id);
    std::swap(m_kind, other.m_kind);
    std::swap(m_category, other.m_category);
    std::swap(m_text, other.m_text);
    m_params.swap(other.m_params);
}

uint32_t DiagnosticMessage::getMessageId() const
{
    return m_id;
}

int DiagnosticMessage::getKind() const
{
    return m_kind;
}

int DiagnosticMessage::getCategory() const
{
    return m_category;
}

const ArString& DiagnosticMessage::getText() const
{
    return m_text;
}

const std::vector<ArString>& DiagnosticMessage::getParams() const
{
    return m_params;
}

ArString DiagnosticMessage::getTemplate() const
{
    return getMap().getMessage(m_id);
}

ArString DiagnosticMessage::messageTextOrNumber(uint32_t id)
{
    return messageTextOrNumber(getMap(), id);
}

ArString DiagnosticMessage::messageTextOrNumber(IResourceMap& map, uint32_t id)
{
    ArString text = map.getMessage(id);
    if (text.isEmpty())
        text = ArString::fromInt(static_cast<int32_t>(id));
    return text;
}

IResourceMap& DiagnosticMessage::getMap()
{
    ScopedMutexLock guard(g_mapLock.get());
    if (g_map == nullptr) {
        try {
            g_map = new ResourceMap(NTEventLogger::instance()->messageFilePath());
        } catch (const ArException&) {
            // Building a message must not throw: this one goes out without text.
            static NTResourceMap* const noTexts = new NTResourceMap(ArString());
            return *noTexts;
        }
    }
    return *g_map;
}
