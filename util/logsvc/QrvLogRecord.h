// QrvLogRecord: a ready-made event record holding one text per field index, with an optional
// chained record that supplies what this one leaves empty.
//
// Not synchronised: one thread fills a record and logs it.
#pragma once

#include "util/core/ArString.h"
#include "util/log/IQrvLogRecord.h"
#include "util/logsvc/QrvLogFields.h"

class QrvLogger;

class QrvLogRecord : public IQrvLogRecord {
public:
    // `service` supplies the escaping and quoting rules (the server-wide log's switches); null
    // means the process's log service. `chained` may be null and must outlive this record.
    explicit QrvLogRecord(IQrvLogRecord* chained = nullptr, QrvLogger* service = nullptr);

    // Stores `value` for `index` (0..58; any other index stores nothing). When `escape` is true
    // the value is %-escaped first (QrvLogger::escapeField); it is then always quoted without
    // force (QrvLogger::quoteField).
    void setField(int index, const ArString& value, bool escape);
    // The stored text, empty for an unset or out-of-range index.
    const ArString& field(int index) const;

    // The stored text; when it is empty and a record is chained, the chained record's answer.
    // True when `out` ends non-empty.
    bool getAccessField(int event, int field, ArString& out, int value) override;
    // As getAccessField, asking the chained record's getAuthField.
    bool getAuthField(int event, int field, ArString& out, int value, int64_t a1, int64_t a2,
                      int64_t a3) override;

private:
    QrvLogger& service();

    ArString m_fields[QrvLogFields::kFieldCount];
    IQrvLogRecord* m_chained;
    QrvLogger* m_service;
};
