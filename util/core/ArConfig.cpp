// The tree operations of ArConfig; the merge, the reader and the symbols live in their own files.
#include "util/core/ArConfig.h"

#include <cmath>
#include <type_traits>

ArConfigNodePtr ArConfig::cloneNode(const ArConfigNode* node)
{
    return node ? ArConfigNodePtr(new ArConfigNode(*node)) : ArConfigNodePtr();
}

std::vector<ArConfigNode*> ArConfig::getChildren(const ArConfigNodePtr& node, const ArString& name)
{
    return node ? node->getChildren(name) : std::vector<ArConfigNode*>();
}

ArConfigNodePtr ArConfig::findPath(const ArConfigNodePtr& start, const ArString& path)
{
    ArConfigNodePtr node = start;
    const int n = path.length();
    for (int from = 0; from < n && node;) {
        int end = path.find(u'/', from);
        if (end < 0)
            end = n;
        if (end > from)
            node = ArConfigNodePtr(node, path.mid(from, end - from));
        from = end + 1;
    }
    return node;
}

void ArConfig::getNodeText(const ArConfigNode* node, ArString& value)
{
    if (node && !node->text().isEmpty())
        value = node->text();
}

namespace {

// The child's substituted text, or null when the node or the child is missing or the text is
// empty.
const ArString* childText(const ArConfigNodePtr& node, const ArString& name, ArConfigNodePtr& child)
{
    child = ArConfigNodePtr(node, name);
    return child && !child->text().isEmpty() ? &child->text() : nullptr;
}

template <class T> T ranged(T v, T def, T min, T max, bool clamp)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) // lies on no side of the range
            return def;
    }
    if (v < min)
        return clamp ? min : def;
    if (v > max)
        return clamp ? max : def;
    return v;
}

} // namespace

ArString ArConfig::getChildText(const ArConfigNodePtr& node, const ArString& name)
{
    ArConfigNodePtr child;
    const ArString* t = childText(node, name, child);
    return t ? *t : ArString();
}

ArString ArConfig::getChildString(const ArConfigNodePtr& node, const ArString& name, const ArString& def)
{
    ArConfigNodePtr child;
    const ArString* t = childText(node, name, child);
    return t ? *t : def;
}

ArString ArConfig::getChildString(const ArConfigNodePtr& node, const ArString& name, const char16_t* def)
{
    ArConfigNodePtr child;
    const ArString* t = childText(node, name, child);
    return t ? *t : ArString(def);
}

bool ArConfig::getChildBool(const ArConfigNodePtr& node, const ArString& name, bool def)
{
    ArConfigNodePtr child;
    const ArString* t = childText(node, name, child);
    if (!t)
        return def;
    if (isWord(*t, u"true"))
        return true;
    if (isWord(*t, u"false"))
        return false;
    return def;
}

int32_t ArConfig::getChildInt(const ArConfigNodePtr& node, const ArString& name, int32_t def, int32_t min,
                              int32_t max, bool clamp)
{
    ArConfigNodePtr child;
    const ArString* t = childText(node, name, child);
    return t ? ranged<int32_t>(t->toInt(), def, min, max, clamp) : def;
}

uint64_t ArConfig::getChildValue(const ArConfigNodePtr& node, const ArString& name, uint64_t def,
                                 uint64_t min, uint64_t max, bool clamp)
{
    ArConfigNodePtr child;
    const ArString* t = childText(node, name, child);
    return t ? ranged<uint64_t>(static_cast<uint64_t>(t->toInt64()), def, min, max, clamp) : def;
}

double ArConfig::getChildDouble(const ArConfigNodePtr& node, const ArString& name, double def, double min,
                                double max, bool clamp)
{
    ArConfigNodePtr child;
    const ArString* t = childText(node, name, child);
    return t ? ranged<double>(t->toDouble(), def, min, max, clamp) : def;
}

bool ArConfig::getAttributeBool(const ArConfigNodePtr& node, const ArString& name, bool& out)
{
    ArString value;
    if (!node.getAttribute(name, value))
        return false;
    out = isWord(value, u"true");
    return true;
}

bool ArConfig::isWord(const ArString& text, const char16_t* word)
{
    const char16_t* p = text.c_str();
    for (;; ++p, ++word) {
        char16_t a = *p;
        if (a >= u'A' && a <= u'Z')
            a = static_cast<char16_t>(a + (u'a' - u'A'));
        if (a != *word)
            return false;
        if (a == 0)
            return true;
    }
}
