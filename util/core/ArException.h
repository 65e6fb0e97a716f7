// ArException: the exceptions of the shared layer, for conditions that abort a whole operation
// (a connection's parse error, a full inter-process queue, an invalid URL or time value, a
// failed check of the throwing kind). Thrown by value, caught by reference; each carries one
// message text. Ordinary failures are results, not exceptions.
#pragma once

#include "util/core/ArString.h"

class ArThrowable {
public:
    ArThrowable() = default;
    ArThrowable(const ArThrowable&) = default;
    ArThrowable& operator=(const ArThrowable&) = default;
    virtual ~ArThrowable() = default;
};

class ArException : public ArThrowable {
public:
    explicit ArException(const ArString& message) : m_message(message) {}
    ArException(const ArException& other) : ArThrowable(other) { m_message = other.m_message; }
    ArException& operator=(const ArException& other) = default;
    ~ArException() override = default;

    const ArString& message() const { return m_message; }

private:
    ArString m_message;
};

// Declares an exception class that adds nothing but its type.
#define AR_DECLARE_EXCEPTION(Name, Base)                                                              \
    class Name : public Base {                                                                        \
    public:                                                                                           \
        using Base::Base;                                                                             \
    }

// The inter-process queue cannot register this process (its shared segment is full or not
// usable). Carries the queue's name and the message id of the failure; its message is empty
// unless it was raised with a text.
class ArIpcQException : public ArException {
public:
    using ArException::ArException;
    ArIpcQException(const ArString& queueName, int code)
        : ArException(ArString()), m_queueName(queueName), m_code(code)
    {
    }
    ArIpcQException(const ArIpcQException& other) = default;
    ArIpcQException& operator=(const ArIpcQException& other) = default;
    ~ArIpcQException() override = default;

    const ArString& queueName() const { return m_queueName; }
    int code() const { return m_code; }

private:
    ArString m_queueName;
    int m_code = 0;
};

// The HTTP cache's request or response parser met input it cannot read.
AR_DECLARE_EXCEPTION(ArTunnelReadError, ArException);

namespace wdx::util {
// An invalid 100-ns time value.
AR_DECLARE_EXCEPTION(ArTimeValueError, ArException);
} // namespace wdx::util
