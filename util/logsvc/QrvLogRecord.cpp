#include "util/logsvc/QrvLogRecord.h"

#include "util/logsvc/QrvLogger.h"

namespace {

const ArString& emptyText()
{
    static const ArString empty;
    return empty;
}

} // namespace

QrvLogRecord::QrvLogRecord(IQrvLogRecord* chained, QrvLogger* service)
    : m_chained(chained), m_service(service)
{
}

QrvLogger& QrvLogRecord::service()
{
    return m_service ? *m_service : QrvLogger::process();
}

void QrvLogRecord::setField(int index, const ArString& value, bool escape)
{
    if (index < 0 || index >= QrvLogFields::kFieldCount)
        return;
    ArString& field = m_fields[index];
    field = value;
    if (escape)
        service().escapeField(field);
    service().quoteField(field, false);
}

const ArString& QrvLogRecord::field(int index) const
{
    return index >= 0 && index < QrvLogFields::kFieldCount ? m_fields[index] : emptyText();
}

bool QrvLogRecord::getAccessField(int event, int field, ArString& out, int value)
{
    out = this->field(field);
    if (out.isEmpty() && m_chained)
        m_chained->getAccessField(event, field, out, value);
    return !out.isEmpty();
}

bool QrvLogRecord::getAuthField(int event, int field, ArString& out, int value, int64_t a1, int64_t a2,
                                int64_t a3)
{
    out = this->field(field);
    if (out.isEmpty() && m_chained)
        m_chained->getAuthField(event, field, out, value, a1, a2, a3);
    return !out.isEmpty();
}
