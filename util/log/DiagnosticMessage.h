// DiagnosticMessage: one reportable event of the process.
//
// A message carries an id (util/core/MessageIds.h), a kind (information, warning, error), an
// event-log category, up to four text parameters and its finished text: the id's template
// from the process's message-text map, formatted with the parameters (see Format). Messages
// are values, built on the reporting site's stack and handed to the process logger, which
// copies what it needs.
//
// Texts come out empty, never failing, when the catalogue or the id's text is missing; id,
// kind, category and parameters are kept all the same, so the report still goes out.
// Built and copied on any thread.
#pragma once

#include "util/core/ArString.h"
#include "util/log/IResourceMap.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

class DiagnosticMessage {
public:
    static constexpr int kInformation = 1;
    static constexpr int kWarning = 2;
    static constexpr int kError = 3;
    // Longest parameter kept as given; a longer one is stored and inserted as kTooLong.
    static constexpr int kMaxParamLength = 4095;
    static constexpr const char16_t* kTooLong = u"!!! string too long !!!";

    // Without parameters the text is the id's template as it stands ("%1" stays).
    DiagnosticMessage(int kind, int category, uint32_t id);
    DiagnosticMessage(int kind, int category, uint32_t id, const ArString& param1);
    DiagnosticMessage(int kind, int category, uint32_t id, const ArString& param1, const ArString& param2);
    DiagnosticMessage(int kind, int category, uint32_t id, const ArString& param1, const ArString& param2,
                      const ArString& param3);
    DiagnosticMessage(int kind, int category, uint32_t id, const ArString& param1, const ArString& param2,
                      const ArString& param3, const ArString& param4);
    DiagnosticMessage(const DiagnosticMessage& other);
    DiagnosticMessage& operator=(const DiagnosticMessage& other);
    virtual ~DiagnosticMessage();

    // Exchanges every field with `other`.
    void swap(DiagnosticMessage& other) noexcept;

    uint32_t getMessageId() const;
    // 1 information, 2 warning, 3 error (0 and others are passed on as given).
    int getKind() const;
    int getCategory() const;
    const ArString& getText() const;
    // The parameters in order, over-long ones replaced by kTooLong.
    const std::vector<ArString>& getParams() const;

    // The id's template on the process map (inserts unreplaced); empty when it has none.
    ArString getTemplate() const;

    // The id's template on the process map, or the id as a signed decimal number when that is
    // empty (msgid::kInternalCheckFailed without a text gives "-1073740545").
    static ArString messageTextOrNumber(uint32_t id);

protected:
    // The process-wide message-text map, created by the first call on any thread and never
    // destroyed (threads still reporting at exit use it). Should the executable's folder be
    // unreadable, that call gets a map without texts and a later one tries again.
    static IResourceMap& getMap();

    // A message on `map` instead of the process map. More than four parameters are a failed
    // check; the first four are used.
    DiagnosticMessage(IResourceMap& map, int kind, int category, uint32_t id,
                      std::initializer_list<ArString> params);
    // messageTextOrNumber on `map`.
    static ArString messageTextOrNumber(IResourceMap& map, uint32_t id);

private:
    // The construction steps for `count` (0 to 4) parameters.
    void compose(IResourceMap& map, const ArString* const* params, int count);

    uint32_t m_id;
    int m_kind;
    int m_category;
    ArString m_text;
    std::vector<ArString> m_params;
};
