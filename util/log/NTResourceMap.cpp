/*
 * Looks up message texts in a catalogue file and fills in their inserts. The constructors and
 * setPath store a path and load it; lookup splits an id into set and number and fetches the raw
 * text. The getMessage overloads with text inserts gather pointers and call the counted one, which
 * formats and then trims the line end. Lookups share the open handle without a lock.
 */
#include "util/log/NTResourceMap.h"

#include "util/core/ArUtf8.h"
#include "util/log/Format.h"

#include <string>

namespace {

// catopen returns this same value on failure, so load can store its result directly and a failed
// open reads as "none open".
const nl_catd kNoCatalogue = reinterpret_cast<nl_catd>(-1);

// Handed to catgets as the default: getting this very pointer back means "no such text".
const char kAbsent[] = "";

constexpr uint32_t kNumberBits = 0xFFFF;
constexpr uint32_t kReservedBits = 0x3FFF0000;

// A text longer than a bare line end loses its trailing CR LF.
void cutLineEnd(ArString& text)
{
    const int length = text.length();
    if (length > 2 && text.charAt(length - 2) == u'\r' && text.charAt(length - 1) == u'\n')
        text = text.left(length - 2);
}

} // namespace

// The handle must hold kNoCatalogue before load runs, because load begins with unload, which would
// otherwise close an indeterminate handle.
NTResourceMap::NTResourceMap(const ArString& path) : m_catalogue(kNoCatalogue), m_path(path)
{
    load();
}

// The copy opens its own handle; sharing one would make both destructors close it.
NTResourceMap::NTResourceMap(const NTResourceMap& other) : m_catalogue(kNoCatalogue), m_path(other.m_path)
{
    load();
}

NTResourceMap& NTResourceMap::operator=(const NTResourceMap& other)
{
    if (this != &other)
        setPath(other.m_path);
    return *this;
}

NTResourceMap::~NTResourceMap()
{
    unload();
}

bool NTResourceMap::load()
{
    unload();
    if (m_path.isEmpty())
        return false;
    // catopen searches NLSPATH (by locale) for a name without "/"; this map names a file.
    std::string path = ArUtf8::toStd(m_path.c_str());
    if (path.find('/') == std::string::npos)
        path.insert(0, "./");
    m_catalogue = catopen(path.c_str(), 0);
    return m_catalogue != kNoCatalogue;
}

bool NTResourceMap::unload()
{
    if (m_catalogue == kNoCatalogue)
        return true;
    const int result = catclose(m_catalogue);
    // Cleared even when catclose fails, so the same handle is not closed twice.
    m_catalogue = kNoCatalogue;
    return result == 0;
}

bool NTResourceMap::setPath(const ArString& path)
{
    unload();
    m_path = path;
    return load();
}

ArString NTResourceMap::getPath() const
{
    return m_path;
}

bool NTResourceMap::isLoaded() const
{
    return m_catalogue != kNoCatalogue;
}

ArString NTResourceMap::lookup(uint32_t id) const
{
    // For id 0xC0000102 the set is 3 and the number is 0x102, or 258. Id 0x40010005 has bit 16 set
    // and gives the empty text.
    const int set = static_cast<int>(id >> 30);
    if (m_catalogue == kNoCatalogue || set == 0 || (id & kReservedBits) != 0)
        return ArString();
    const char* text = catgets(m_catalogue, set, static_cast<int>(id & kNumberBits), kAbsent);
    if (text == nullptr || text == kAbsent)
        return ArString();
    return ArString(text);
}

ArString NTResourceMap::getMessage(uint32_t id)
{
    ArString text = lookup(id);
    cutLineEnd(text);
    return text;
}

ArString NTResourceMap::getMessage(uint32_t id, int count, const char16_t* const* inserts)
{
    if (count <= 0)
        return ArString();
    // Trimming comes after formatting, so it also removes a line end brought in by the last
    // insert: "%1" with "ab" CR LF gives "ab".
    ArString text = Format(lookup(id)).format(inserts, count);
    cutLineEnd(text);
    return text;
}

ArString NTResourceMap::getMessage(uint32_t id, const ArString& insert1, const ArString& insert2,
                                   const ArString& insert3, const ArString& insert4)
{
    // The pointers are borrowed from the arguments, which outlive this call.
    const char16_t* inserts[] = {insert1.c_str(), insert2.c_str(), insert3.c_str(), insert4.c_str()};
    return getMessage(id, 4, inserts);
}

ArString NTResourceMap::getMessage(uint32_t id, const ArString& insert1, const ArString& insert2,
                                   const ArString& insert3)
{
    const char16_t* inserts[] = {insert1.c_str(), insert2.c_str(), insert3.c_str()};
    return getMessage(id, 3, inserts);
}

ArString NTResourceMap::getMessage(uint32_t id, const ArString& insert1, const ArString& insert2)
{
    const char16_t* inserts[] = {insert1.c_str(), insert2.c_str()};
    return getMessage(id, 2, inserts);
}

ArString NTResourceMap::getMessage(uint32_t id, const ArString& insert1)
{
    const char16_t* inserts[] = {insert1.c_str()};
    return getMessage(id, 1, inserts);
}
