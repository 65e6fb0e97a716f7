// ArAMF3Parser: the AMF3 variable-length integer (U29) and the AMF3 string with its string
// reference table, over the big-endian data parser.
//
// One direction for life, as the data parser: created empty it writes, created over bytes or
// a message body it reads. Failures go through the data parser's failure report (throw or mark
// failed and jump to the end).
//
// Reading by reference copies text (a 3-byte reference repeats a string of any length), so
// what references copy is budgeted per parser: 16 x the data length + 1 MiB; beyond it the
// read fails with "AMF reference copies exceed the decoding budget".
#pragma once

#include "shared_arserver/ArDataParser.h"
#include "util/core/ArStringA.h"

#include <cstdint>
#include <vector>

class ArAMF3Parser : public ArDataParser {
public:
    // An empty writer.
    ArAMF3Parser();
    // A reader over the caller's bytes (not copied).
    ArAMF3Parser(const uint8_t* data, int length, bool throwOnError);
    // A reader over a message body.
    ArAMF3Parser(const ArMessagePtr& message, bool throwOnError);
    ~ArAMF3Parser();

    // 1 to 4 bytes; the fourth byte gives all 8 bits. Short data reads 0 (reported).
    uint32_t readU29();
    // Below 2^7, 2^14, 2^21 one to three bytes; up to 0x3FFFFFFF four; above, a single 0.
    void writeU29(uint32_t value);

    // Inline text (tabled unless empty) or a table reference; "" on failure (not tabled).
    ArStringA readString();
    // By reference when tabled; else inline and tabled. The empty text is 01 and never tabled.
    void writeString(const ArStringA& text);
    // Always inline, never tabled (XML).
    void writeInlineString(const ArStringA& text);
    // Index of an equal text in the string table, or -1.
    int findString(const ArStringA& text) const;
    // The text of an inline XML header already read, as a new[] buffer (NUL-terminated); an
    // empty buffer when the data is short (reported). Throws ArOutOfMemory.
    char* readXmlString(uint32_t header);

    // Entries of the string table.
    size_t stringTableSize() const { return m_strings.size(); }

protected:
    // Adds a context line to the parse log (while a failure passes outward).
    void addParseLog(const char16_t* line) { m_parseLog.emplace_back(line); }
    // Counts `bytes` copied through a reference; false (after the failure report) when the
    // budget is exhausted.
    bool chargeReferenceCopy(size_t bytes);
    // A U29 header of value x 2 + flag; values from 2^28 lose bits, so they are a failed
    // check and throw ArOutOfMemory (the enclosing value is dropped).
    void writeU29Header(uint64_t value, bool inlineFlag);

    std::vector<ArStringA> m_strings;

private:
    uint64_t m_referenceCopies = 0;
};
