// ArFormatArg: one argument of a printf-style call, captured together with its C++ type.
//
// The variadic front ends (ArStrUtil::snwprintf, ArString::format, ...) turn each argument into
// an ArFormatArg through the overloads of arFormatArg below (and those that other headers add
// for their own types, found by argument-dependent lookup), so the formatter can check every
// argument against its conversion instead of reading the wrong type. A type without an
// overload does not compile.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

struct ArFormatArg {
    enum class Type : uint8_t { None, Signed, Unsigned, Double, Pointer, NarrowText, WideText };

    Type type = Type::None;
    uint8_t size = 0; // bytes of the original integer type; 0 for the other types
    union {
        int64_t i;
        uint64_t u;
        double d;
        const void* p;
        const char* s;     // NUL-terminated UTF-8, may be null
        const char16_t* w; // NUL-terminated UTF-16, may be null
    };

    constexpr ArFormatArg() : u(0) {}

    static constexpr ArFormatArg ofSigned(int64_t v, int size)
    {
        ArFormatArg a;
        a.type = Type::Signed;
        a.size = static_cast<uint8_t>(size);
        a.i = v;
        return a;
    }
    static constexpr ArFormatArg ofUnsigned(uint64_t v, int size)
    {
        ArFormatArg a;
        a.type = Type::Unsigned;
        a.size = static_cast<uint8_t>(size);
        a.u = v;
        return a;
    }
    static constexpr ArFormatArg ofDouble(double v)
    {
        ArFormatArg a;
        a.type = Type::Double;
        a.d = v;
        return a;
    }
    static constexpr ArFormatArg ofPointer(const void* v)
    {
        ArFormatArg a;
        a.type = Type::Pointer;
        a.p = v;
        return a;
    }
    static constexpr ArFormatArg ofNarrow(const char* v)
    {
        ArFormatArg a;
        a.type = Type::NarrowText;
        a.s = v;
        return a;
    }
    static constexpr ArFormatArg ofWide(const char16_t* v)
    {
        ArFormatArg a;
        a.type = Type::WideText;
        a.w = v;
        return a;
    }
};

// The argument list of one call; the formatter reads it front to back.
struct ArFormatArgs {
    const ArFormatArg* args = nullptr;
    int count = 0;
};

// Integers of every width and signedness (char, char16_t and bool included), and enums.
template <class T>
    requires(std::is_integral_v<T> || std::is_enum_v<T>)
constexpr ArFormatArg arFormatArg(T v)
{
    if constexpr (std::is_enum_v<T>) {
        return arFormatArg(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_signed_v<T>) {
        return ArFormatArg::ofSigned(static_cast<int64_t>(v), sizeof(T));
    } else {
        return ArFormatArg::ofUnsigned(static_cast<uint64_t>(v), sizeof(T));
    }
}

template <class T>
    requires std::is_floating_point_v<T>
constexpr ArFormatArg arFormatArg(T v)
{
    return ArFormatArg::ofDouble(static_cast<double>(v));
}

inline ArFormatArg arFormatArg(const char* v) { return ArFormatArg::ofNarrow(v); }
inline ArFormatArg arFormatArg(const char16_t* v) { return ArFormatArg::ofWide(v); }
inline ArFormatArg arFormatArg(const std::string& v) { return ArFormatArg::ofNarrow(v.c_str()); }
inline ArFormatArg arFormatArg(const std::u16string& v) { return ArFormatArg::ofWide(v.c_str()); }
inline ArFormatArg arFormatArg(std::nullptr_t) { return ArFormatArg::ofPointer(nullptr); }

template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, char> && !std::is_same_v<std::remove_cv_t<T>, char16_t>)
ArFormatArg arFormatArg(T* v)
{
    return ArFormatArg::ofPointer(static_cast<const void*>(v));
}

// Holds the captured arguments of one call for as long as the call runs.
template <class... A>
struct ArFormatArgPack {
    ArFormatArg items[sizeof...(A) + 1];

    explicit ArFormatArgPack(const A&... a) : items{arFormatArg(a)..., ArFormatArg()} {}

    ArFormatArgs list() const { return ArFormatArgs{items, static_cast<int>(sizeof...(A))}; }
};
