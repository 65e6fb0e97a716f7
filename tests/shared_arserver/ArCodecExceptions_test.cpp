/*
 * Throws the two exception types and catches them by base reference, then checks that the dynamic
 * type, code and message survive the catch and a copy.
 */
#include "shared_arserver/ArBreakConnection.h"
#include "util/core/ArOutOfMemory.h"

#include "util/core/MessageIds.h"

#include <gtest/gtest.h>

namespace {

TEST(ArCodecExceptions, CarryTheirCodeAndMessageThroughCopiesAndTheBases)
{
    try {
        throw ArBreakConnection(msgid::kConnectionBroken);
    } catch (const ArException& e) {
        // Catching by reference avoids slicing, so the cast can still find the derived type.
        const ArBreakConnection* b = dynamic_cast<const ArBreakConnection*>(&e);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->code(), msgid::kConnectionBroken);
        EXPECT_TRUE(e.message().isEmpty());
        const ArBreakConnection copy(*b);
        EXPECT_EQ(copy.code(), msgid::kConnectionBroken);
    }
    // Given only a code, the message stays empty; the second argument supplies one.
    const ArBreakConnection withText(7, ArString(u"bad tag"));
    EXPECT_EQ(withText.message(), u"bad tag");
    try {
        throw ArOutOfMemory();
    } catch (const ArThrowable& t) {
        const ArOutOfMemory* o = dynamic_cast<const ArOutOfMemory*>(&t);
        ASSERT_NE(o, nullptr);
        EXPECT_TRUE(o->message().isEmpty());
        const ArOutOfMemory copy(*o);
        EXPECT_TRUE(copy.message().isEmpty());
    }
}

} // namespace
