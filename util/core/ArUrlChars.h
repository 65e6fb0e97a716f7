// ArUrlChars: the URL character table: one class mask for each code unit from 32 to 127.
//
// Units below 32 belong to no class; units from 128 belong to a class exactly when its mask
// has bit 0x02.
#pragma once

#include <cstdint>

struct ArUrlChars {
    enum : uint16_t {
        kName = 0x01,        // % + - / 0-9 @ A-Z _ a-z
        kNameOrHigh = 0x02,  // + - / 0-9 @ A-Z _ a-z and every unit from 128
        kText = 0x04,        // printable text of names and values
        kUrlKeep = 0x08,     // what the wide "%xx" encoder keeps
        kUnreserved = 0x10,  // - . 0-9 A-Z _ a-z ~
        kXmlKeep = 0x20,     // everything but " & ' < >
    };

    static constexpr bool isCharInClass(char16_t u, uint16_t mask)
    {
        if (u < 32)
            return false;
        if (u >= 128)
            return (mask & kNameOrHigh) != 0;
        return (classOf(static_cast<char>(u)) & mask) != 0;
    }

private:
    static constexpr uint16_t classOf(char c)
    {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')
            return 0x3F;
        switch (c) {
        case '"': case '<': case '>':
            return 0x00;
        case '&': case '\'':
            return 0x0C;
        case '\\': case '|': case 0x7F:
            return 0x20;
        case ' ': case '#': case '[': case ']': case '^': case '`': case '{': case '}':
            return 0x24;
        case '%':
            return 0x25;
        case '*': case ':': case '?':
            return 0x28;
        case '!': case '$': case '(': case ')': case ',': case ';': case '=':
            return 0x2C;
        case '+': case '/': case '@':
            return 0x2F;
        case '~':
            return 0x34;
        case '.':
            return 0x38;
        default:
            return 0x00;
        }
    }
};
