// ArDataParser: the bounded big-endian reader and writer under the AMF codec.
//
// A parser is a writer or a reader for its whole life. A writer appends big-endian numbers,
// texts and raw bytes to a buffer it owns and grows (×2 up to 64 KiB, then +64 KiB; at least
// 256; else what is needed + 1024). A reader walks the caller's bytes or a message's payload:
// every read compares its width with remaining(), so nothing is read beyond the data. Short
// data goes through fail(): with the throw flag the parser throws ArBreakConnection
// (msgid::kConnectionBroken), else it marks itself failed, writes its parse log to
// "<executable folder>/logs/cmdParsingLog.log" and jumps to the end, so every later read
// reports again. Both keep the report lines in the parse log.
//
// A reader does not hold what it reads: the caller keeps the bytes (or the message) alive
// for as long as the parser and every pointer it returned are used.
//
// A writer's operation on a reader, or the other way round, is a failed check; reads then go
// on, while writes to a reader write nothing (its bytes are the caller's).
//
// A parser belongs to one thread. Writing the parse-log file is serialised process-wide.
#pragma once

#include "util/core/ArString.h"

#include <cstdint>
#include <vector>

class ArMessagePtr;

class ArDataParser {
public:
    // The text types of pushText, readText and readBlock: a u16 or a u32 length prefix.
    static constexpr int kShortText = 2;
    static constexpr int kLongText = 12;
    // Capacity steps of the writer's growth.
    static constexpr uint32_t kMinimumCapacity = 256;
    static constexpr uint32_t kDoublingLimit = 65536;
    static constexpr uint32_t kGrowthStep = 65536;
    static constexpr uint32_t kSpareBeyondNeed = 1024;

    // A writer: no buffer yet, throw flag off.
    ArDataParser();
    // A reader over `length` bytes at `data` (not copied, not held). A negative length is a
    // failed check and counts as 0.
    ArDataParser(const uint8_t* data, int length, bool throwOnError);
    // A reader over the message's payload, its length the header size (never more than the
    // body's capacity). For the types 15, 16 and 17 with a size above 0 the format byte at the
    // front is skipped. The message is not held.
    ArDataParser(const ArMessagePtr& message, bool throwOnError);
    ArDataParser(const ArDataParser&) = delete;
    ArDataParser& operator=(const ArDataParser&) = delete;
    // Frees a writer's buffer. Virtual: the codec's readers and writers derive from the parser.
    virtual ~ArDataParser();

    // --- writers (each makes room with reserve; throw ArOutOfMemory when it cannot) --------
    void pushU8(uint8_t v);
    void pushU16(uint16_t v);
    void pushU32(uint32_t v);
    void pushU64(uint64_t v);
    // The IEEE 754 bits, most significant byte first.
    void pushDouble(double d);
    // kShortText: a u16 length and the bytes; a text longer than 0xFFFF bytes is a failed check
    // and throws ArOutOfMemory, nothing written. kLongText: a u32 length and the bytes. Other
    // types and a null text: a failed check, nothing written.
    void pushText(const char* text, int type);
    // n bytes. Null with n 0 does nothing; null with n above 0 is a failed check and writes n
    // zero bytes.
    void pushBytes(const void* bytes, uint32_t n);
    // A tag header: placeholders now (u16, and u32 for the long form), filled by endTag with
    // (id << 6 | body length) or (id << 6 | 63) and the u32 body length. Ids 0 to 1023. A tag
    // already open, or a reader: a failed check, nothing done. A short body of 63 bytes or
    // more is a failed check (its low 6 bits stored).
    void beginTag(int id, bool longHeader);
    void endTag();
    // Makes room for n more bytes. Throws ArOutOfMemory when the buffer cannot be made or
    // would pass 0xFFFFFFFF bytes. A reader: a failed check, nothing done.
    void reserve(uint32_t n);

    // --- readers (short data goes through fail) -------------------------------------------
    uint8_t readU8();
    uint16_t readU16();
    uint32_t readU32();
    uint64_t readU64();
    // 0.0 on short data.
    double readDouble();
    // A u16 (kShortText) or u32 (other types) length and that many bytes, as a new
    // NUL-terminated text the caller frees with delete[]. A length beyond the data: a report
    // at the prefix and a new empty text.
    char* readText(int type);
    // The same prefix and check; a pointer into the data and its length in `n`. On failure `n`
    // is 0 and the result points to an empty text.
    const uint8_t* readBlock(uint32_t& n, int type);
    // n bytes: a new copy (copy true; free with delete[]) or a pointer into the data. On short
    // data a report four bytes before the position and null.
    uint8_t* readBytes(uint32_t n, bool copy);

    // Bytes left: length - position, 0 past the end.
    uint32_t remaining() const { return m_pos < m_length ? m_length - m_pos : 0; }

    // The report of malformed data at `position`: appends the line "Error occured in
    // serializing message buffer at position %x:\nMessage Buffer: (<hex dump>)" and `text` to
    // the parse log; with the throw flag throws ArBreakConnection(msgid::kConnectionBroken),
    // else writes the parse log, marks the parser failed and moves the position to the end.
    void fail(uint32_t position, const ArString& text);

    // Writes every line of the parse log (UTF-8, each "\n" as CR LF, a CR LF after each line)
    // to the parse-log file, replacing its content. Nothing when the log is empty or the file
    // cannot be opened (no logs folder). Serialised with every other parser's.
    virtual void writeParseLog();

    // --- state ------------------------------------------------------------------------------
    bool isWriter() const { return m_ownsBuffer != 0; }
    bool isFailed() const { return m_failed != 0; }
    bool throwOnError() const { return m_throwOnError != 0; }
    void setThrowOnError(bool on) { m_throwOnError = on ? 1 : 0; }
    // Writer: the buffer (null before the first push); reader: the data.
    const uint8_t* data() const { return m_data; }
    // Writer: bytes written; reader: the read position.
    uint32_t position() const { return m_pos; }
    // Moves the position (a writer's rewind drops what was written after it). Beyond the
    // length (a writer: beyond what was written): a failed check, nothing changes.
    void setPosition(uint32_t position);
    // Writer: the capacity; reader: the data length.
    uint32_t length() const { return m_length; }
    // 0 (AMF0) or 3 (AMF3), set by the codec.
    uint32_t objectEncoding() const { return m_objectEncoding; }
    void setObjectEncoding(uint32_t encoding) { m_objectEncoding = encoding; }
    const std::vector<ArString>& parseLog() const { return m_parseLog; }

    // The capacity a writer of `capacity` bytes grows to for `need` bytes (0: no growth);
    // may exceed 0xFFFFFFFF, which reserve refuses.
    static uint64_t grownCapacity(uint64_t capacity, uint64_t need);
    // What a push of n bytes at `position` needs, without 32-bit wrap.
    static uint64_t requiredCapacity(uint32_t position, uint32_t n) { return uint64_t{position} + n; }

    // The path of the parse-log file.
    static ArString parseLogPath();
    // Test seam: the folder that holds "logs/cmdParsingLog.log" (empty: the executable's).
    static void setLogFolderForTest(const ArString& folder);

protected:
    // The position four bytes before the current one (0 near the start): where a length
    // prefix began.
    uint32_t prefixPosition() const { return m_pos >= 4 ? m_pos - 4 : 0; }
    // True for a writer; a failed check otherwise.
    bool requireWriter();
    // True for a reader; a failed check otherwise (the read goes on).
    bool requireReader();
    // Appends n bytes (null: zeros) after making room.
    void put(const void* bytes, uint32_t n);
    // True when n bytes are left; else the short-data report.
    bool have(uint32_t n);
    // Reads a text's length prefix and checks it against the bytes left; false after a report.
    bool readLength(int type, uint32_t& n);

    uint32_t m_failed = 0;
    uint32_t m_ownsBuffer = 0;
    uint8_t m_throwOnError = 0;
    uint8_t* m_data = nullptr;
    uint32_t m_pos = 0;
    uint32_t m_length = 0;
    uint32_t m_tagId = 0;
    uint32_t m_tagStart = 0;
    uint32_t m_reserved = 0;
    uint32_t m_tagLong = 0;
    uint32_t m_objectEncoding = 0;
    std::vector<ArString> m_parseLog;
};
