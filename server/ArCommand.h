// ArCommand: a command or data message of the messaging protocol decoded into values: a
// name, a transaction id, a command object and the arguments.
//
// Message types (the type byte masked with 0x5F): 20 command (AMF0), 17 command (AMF3: a
// format byte 0 first), 18 data (AMF0: name and arguments only), 15 data (AMF3). A reader
// command decodes at construction; a writer (default or copy constructor) writes itself out.
// The name is looked up in a fixed table of command names (case folded in any locale) for the
// command id.
//
// Reading never throws unless asked to (the caller's throw flag or the strict-parsing switch):
// malformed data ends the decoding with what was read so far. Memory exhaustion while reading
// stops the decoding; it never escapes a constructor.
//
// Every write starts from an empty buffer and empty tables, so writing twice gives the same
// bytes. A reader command's serializer reads, so it is written through a writer copy.
//
// Decoded values may form reference cycles (see ArCSerializer); a caller that keeps none of
// them calls clearTableMembers before the command goes.
//
// A command belongs to one thread.
#pragma once

#include "server/ArCSerializer.h"
#include "server/ArValue.h"
#include "shared_arserver/ArMessage.h"
#include "util/core/ArStringA.h"

#include <cstdint>
#include <ostream>
#include <vector>

class ArCommand : public ArCSerializer {
public:
    // A writer holding the success reply: "_result", transaction id 0, null command object.
    ArCommand();
    // A new writer with copies of the other's id and values (containers shared).
    ArCommand(const ArCommand& other);
    ArCommand& operator=(const ArCommand&) = delete;
    // A reader over the message body (the format byte of types 15-17 passed over unchecked),
    // parsed with the message's type.
    ArCommand(const ArMessagePtr& message, bool throwOnError);
    // A reader over `length` bytes at `body` (null with 0 reads nothing). Types 15 and 17 read
    // a format byte and parse only when it is 0 (otherwise the command stays empty). With the
    // throw flag, malformed data throws ArBreakConnection (the values read are freed whole).
    ArCommand(int type, const uint8_t* body, int length, bool throwOnError);
    // Clears the arguments, the command object, the transaction id and the name.
    ~ArCommand();

    // Argument `index`, or a shared undefined value out of range.
    const ArValue& arg(int index) const;
    // Counts above 0x7FFFFFFE are a failed check (the count is returned anyway).
    int argCount() const;
    const ArValue& name() const { return m_name; }
    const ArValue& transactionId() const { return m_transactionId; }
    const ArValue& commandObject() const { return m_commandObject; }
    int commandId() const { return m_commandId; }
    void setCommandId(int id) { m_commandId = id; }

    // Null gives the empty name.
    void setName(const char* name);
    void setResult() { setName("_result"); }
    void setError() { setName("_error"); }
    void setTransactionId(const ArValue& id) { m_transactionId = id; }
    void addArg(const ArValue& value) { m_args.push_back(value); }
    void clearArgs() { m_args.clear(); }

    // Appends to the command object (made an anonymous object of room 10 when it holds no
    // container).
    void setObjectMember(const ArStringA& name, const ArValue& value);
    // Append to argument 0's container, made (anonymous object / ECMA array) when there are no
    // arguments. Argument 0 without a container: a failed check, nothing stored.
    void setArgMember(const ArStringA& name, const ArValue& value);
    void setArgArrayMember(const ArStringA& name, const ArValue& value);
    // "level" and "code" (null: empty), "description" when not null or empty, "details" when
    // not null.
    void setErrorInfo(const char* level, const char* code, const char* description, const char* details);

    // Appends two blobs: copies of the message's 11 header bytes and of its payload (two empty
    // blobs for a null message).
    void addMessage(const ArMessagePtr& message);
    // The message from the two blobs at `index` (advanced by 2 in every case); null when either
    // is empty or the body cannot be sized.
    ArMessagePtr getMessage(int& index) const;

    // A new message holding the command (types 20/17) or the data (18/15); null when memory
    // runs out or the body cannot take the bytes.
    ArMessagePtr toCommandMessage();
    ArMessagePtr toDataMessage();
    // The same into this command's own buffer (data(), position()); a reader command writes
    // nothing (a failed check).
    void writeCommand();
    void writeData();

    // Position of `name` in the command-name table (case folded), or 0.
    static int lookupCommandId(const char* name);

    // Decodes the body: name, then (types 20 and 17) transaction id and command object, then
    // the arguments up to `length`.
    void parse(int type, uint32_t length);

    // "<tx>: <name>[<id>](Command data<object>)( Command args<args>)"
    ArStringA dump() const;
    // "<tx>: <name>[<id>](<args>)"
    ArStringA summary() const;
    void summary(std::ostream& out) const;

    // The process-wide strict-parsing switch (off): every command parser then throws on
    // malformed data and logs the stage it reached.
    static bool strictParsing();
    static void setStrictParsingForTest(bool on);

private:
    void init(bool throwOnError);
    ArMessagePtr toMessage(bool command);
    void writeValues(bool command);
    void appendToArg0(const ArStringA& name, const ArValue& value, int kind);

    int m_commandId = 0;
    ArValue m_name;
    ArValue m_transactionId;
    ArValue m_commandObject;
    std::vector<ArValue> m_args;
    uint8_t m_callerThrows = 0;
};
