#include "util/core/ArConfigNode.h"

#include "util/core/ArConfig.h"
#include "util/core/ArLocale.h"
#include "util/core/ArReport.h"

#include <wctype.h>

namespace {

const char16_t kCDataOpen[] = u"<![CDATA[";
constexpr int kCDataOpenLength = 9;
const char16_t kCDataClose[] = u"]]>";
constexpr int kCDataCloseLength = 3;

// White space of the "C" locale only, like the reader's test of character data.
bool isSpaceC(char16_t u)
{
    return iswspace_l(u, ArLocale::c()) != 0;
}

ArString trimmedC(const ArString& text)
{
    const char16_t* p = text.c_str();
    int end = text.length();
    while (end > 0 && isSpaceC(p[end - 1]))
        --end;
    int start = 0;
    while (start < end && isSpaceC(p[start]))
        ++start;
    return start == 0 && end == text.length() ? text : text.mid(start, end - start);
}

bool startsWith(const ArString& text, const char16_t* prefix, int prefixLength)
{
    return text.length() >= prefixLength && text.left(prefixLength) == prefix;
}

} // namespace

// ---- Construction and copying ----------------------------------------------------------------

ArConfigNode::ArConfigNode(const ArString& name)
    : m_name(name), m_parent(nullptr), m_depth(0), m_cdata(false), m_changing(false), m_removed(false),
      m_callback(nullptr), m_userValue(0)
{
    clear();
}

ArConfigNode::ArConfigNode(const ArConfigNode& other)
    : ArObject(other), m_parent(nullptr), m_depth(0), m_cdata(false), m_changing(false), m_removed(false),
      m_callback(nullptr), m_userValue(0)
{
    copyFrom(other);
}

ArConfigNode& ArConfigNode::operator=(const ArConfigNode& other)
{
    copyFrom(other);
    return *this;
}

ArConfigNode::~ArConfigNode()
{
    removeAllChildren();
}

void ArConfigNode::copyFrom(const ArConfigNode& other)
{
    if (&other == this)
        return;
    // Everything is copied before clear() lets go of the old children: other may be one of
    // them, or lie below one.
    ArString name = other.m_name;
    std::vector<ArString> before = other.m_commentsBefore;
    std::vector<ArString> after = other.m_commentsAfter;
    AttributeMap attributes = other.m_attributes;
    std::vector<ArConfigNodePtr> copies;
    copies.reserve(other.m_children.size());
    for (const ArConfigNode* child : other.m_children)
        copies.emplace_back(new ArConfigNode(*child));
    const bool copyText = other.m_children.empty();
    ArString text = other.m_text;
    ArString rawText = other.m_rawText;
    const bool cdata = other.m_cdata;
    const ChangeCallback callback = other.m_callback;
    const uint64_t userValue = other.m_userValue;

    m_name = std::move(name);
    clear();
    m_commentsBefore = std::move(before);
    m_commentsAfter = std::move(after);
    m_callback = callback;
    m_userValue = userValue;
    m_attributes = std::move(attributes);
    if (copyText) {
        m_text = std::move(text);
        m_rawText = std::move(rawText);
        m_cdata = cdata;
    } else {
        for (const ArConfigNodePtr& copy : copies)
            addChild(copy.get());
    }
}

void ArConfigNode::clear()
{
    m_parent = nullptr;
    m_depth = 0;
    m_changing = false;
    m_removed = false;
    m_callback = nullptr;
    m_userValue = 0;
    m_attributes.clear();
    removeAllChildren();
}

// ---- Reading -----------------------------------------------------------------------------------

void ArConfigNode::getText(ArString& out, bool markup) const
{
    if (!markup) {
        out = m_text;
        return;
    }
    if (!m_cdata) {
        out = ArConfig::escapeXml(m_text);
        return;
    }
    ArString wrapped = kCDataOpen;
    int from = 0;
    for (int at; (at = m_text.find(kCDataClose, from)) >= 0; from = at + 2) {
        wrapped += m_text.mid(from, at + 2 - from);
        wrapped += u"]]><![CDATA[";
    }
    wrapped += m_text.mid(from);
    wrapped += kCDataClose;
    out = std::move(wrapped);
}

void ArConfigNode::getAttribute(ArString& out, const ArString& name) const
{
    const auto it = m_attributes.find(name);
    if (it == m_attributes.end())
        out.clear();
    else
        out = it->second.substituted;
}

bool ArConfigNode::getAttribute(const ArString& name, ArString& out) const
{
    const auto it = m_attributes.find(name);
    if (it == m_attributes.end())
        return false;
    out = it->second.substituted;
    return true;
}

ArConfigNodePtr ArConfigNode::getParent() const
{
    return ArConfigNodePtr(m_parent);
}

bool ArConfigNode::isOverridable() const
{
    static const ArString kOverride(u"override");
    for (const ArConfigNode* n = this; n; n = n->m_parent) {
        const auto it = n->m_attributes.find(kOverride);
        if (it != n->m_attributes.end() && ArConfig::isWord(it->second.substituted, u"no"))
            return false;
    }
    return true;
}

// ---- Lookups ---------------------------------------------------------------------------------

ArConfigNodePtr ArConfigNode::getChild(const ArString& name, bool create)
{
    for (ArConfigNode* child : m_children)
        if (child->m_name == name)
            return ArConfigNodePtr(child);
    if (!create)
        return ArConfigNodePtr();
    ArConfigNodePtr node(new ArConfigNode(name));
    addChild(node.get());
    return node;
}

ArConfigNodePtr ArConfigNode::getChild(const ArString& tag, const ArString& nameValue, bool create)
{
    if (nameValue.isEmpty()) {
        for (ArConfigNode* child : m_children)
            if (child->m_name == tag)
                return ArConfigNodePtr(child);
    } else {
        static const ArString kName(u"name");
        ArString value;
        for (ArConfigNode* child : m_children) {
            if (child->m_name != tag)
                continue;
            child->getAttribute(value, kName);
            if (value == nameValue)
                return ArConfigNodePtr(child);
        }
    }
    if (!create)
        return ArConfigNodePtr();
    ArConfigNodePtr node(new ArConfigNode(tag));
    if (!nameValue.isEmpty())
        node->setAttribute(u"name", nameValue);
    addChild(node.get());
    return node;
}

std::vector<ArConfigNode*> ArConfigNode::getChildren(const ArString& name) const
{
    std::vector<ArConfigNode*> found;
    for (ArConfigNode* child : m_children)
        if (child->m_name == name)
            found.push_back(child);
    return found;
}

// ---- Changing ----------------------------------------------------------------------------------

bool ArConfigNode::setText(const ArString& text, bool cdata, bool allowDotDot)
{
    if (!m_children.empty())
        removeAllChildren();
    const ArString t = trimmedC(text);
    if (cdata || !startsWith(t, kCDataOpen, kCDataOpenLength))
        return store(t, cdata, allowDotDot);

    // A CDATA section written out in the text: it must close at the very end, and the whole
    // text must be well-formed XML (no second section end inside, no stray markup).
    const int close = t.findLast(kCDataClose);
    if (close < kCDataOpenLength || close + kCDataCloseLength != t.length())
        return false;
    if (!ArConfig::processString(u"<tag>" + text + u"</tag>"))
        return false;
    return store(t.mid(kCDataOpenLength, close - kCDataOpenLength), true, allowDotDot);
}

bool ArConfigNode::store(const ArString& text, bool cdata, bool allowDotDot)
{
    ArString substituted = ArConfig::substitute(text);
    if (!allowDotDot && substituted.find(u"..") >= 0)
        return false;
    m_text = std::move(substituted);
    m_rawText = text;
    m_cdata = cdata;
    return true;
}

void ArConfigNode::setAttribute(const ArString& name, const ArString& value)
{
    setAttributeValues(name, value, ArConfig::substitute(value));
}

void ArConfigNode::setAttributeValues(const ArString& name, const ArString& raw, const ArString& substituted)
{
    AttributeValue& slot = m_attributes[name];
    slot.raw = raw;
    slot.substituted = substituted;
}

void ArConfigNode::addChild(ArConfigNode* node, int index)
{
    if (!node || node == this)
        return;
    bool encloses = false;
    for (const ArConfigNode* n = m_parent; n && !encloses; n = n->m_parent)
        encloses = n == node;
    if (!AR_CHECK(node->m_parent == nullptr && !encloses))
        return;
    if (m_children.empty())
        setText(ArString(), false, true);
    node->m_parent = this;
    node->setDepths();
    node->addRef();
    if (index >= 0 && index < static_cast<int>(m_children.size()))
        m_children.insert(m_children.begin() + index, node);
    else
        m_children.push_back(node);
}

void ArConfigNode::setDepths()
{
    // Iterative, so that a deep subtree costs no stack.
    m_depth = m_parent ? m_parent->m_depth + 1 : 0;
    std::vector<ArConfigNode*> pending(m_children.begin(), m_children.end());
    while (!pending.empty()) {
        ArConfigNode* n = pending.back();
        pending.pop_back();
        n->m_depth = n->m_parent->m_depth + 1;
        pending.insert(pending.end(), n->m_children.begin(), n->m_children.end());
    }
}

bool ArConfigNode::removeChild(ArConfigNode* node)
{
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        if (*it != node)
            continue;
        m_children.erase(it);
        node->m_parent = nullptr;
        node->release();
        return true;
    }
    return false;
}

void ArConfigNode::removeAllChildren()
{
    // The list is emptied before any release: a released child's destructor must not find
    // itself still listed here.
    std::vector<ArConfigNode*> children;
    children.swap(m_children);
    for (ArConfigNode* child : children) {
        child->m_parent = nullptr;
        child->release();
    }
}

void ArConfigNode::setChangeCallback(ChangeCallback callback, uint64_t userValue)
{
    m_callback = callback;
    m_userValue = userValue;
}

// ---- ArConfigNodePtr ---------------------------------------------------------------------------

ArConfigNodePtr::ArConfigNodePtr(const ArConfigNodePtr& parent, const ArString& name)
    : ArConfigNodePtr(parent.get(), name)
{
}

ArConfigNodePtr::ArConfigNodePtr(const ArConfigNode* parent, const ArString& name)
{
    if (!parent)
        return;
    for (ArConfigNode* child : parent->children()) {
        if (child->name() == name) {
            reset(child);
            return;
        }
    }
}

bool ArConfigNodePtr::getAttribute(const ArString& name, ArString& out) const
{
    return get() && get()->getAttribute(name, out);
}

bool ArConfigNodePtr::hasText() const
{
    return get() && !get()->text().isEmpty();
}

namespace {

// The node's substituted text when it is there and not empty; null otherwise.
const ArString* valueText(const ArConfigNode* node)
{
    return node && !node->text().isEmpty() ? &node->text() : nullptr;
}

} // namespace

void ArConfigNodePtr::getValue(ArString& value) const
{
    if (const ArString* t = valueText(get()))
        value = *t;
}

void ArConfigNodePtr::getValue(int32_t& value) const
{
    if (const ArString* t = valueText(get()))
        value = t->toInt();
}

void ArConfigNodePtr::getValue(uint32_t& value) const
{
    if (const ArString* t = valueText(get()))
        value = static_cast<uint32_t>(t->toInt());
}

void ArConfigNodePtr::getValue(int64_t& value) const
{
    if (const ArString* t = valueText(get()))
        value = t->toInt64();
}

void ArConfigNodePtr::getValue(uint64_t& value) const
{
    if (const ArString* t = valueText(get()))
        value = static_cast<uint64_t>(t->toInt64());
}

void ArConfigNodePtr::getValue(float& value) const
{
    if (const ArString* t = valueText(get()))
        value = static_cast<float>(t->toDouble());
}

void ArConfigNodePtr::getValue(double& value) const
{
    if (const ArString* t = valueText(get()))
        value = t->toDouble();
}

void ArConfigNodePtr::getValue(bool& value) const
{
    if (const ArString* t = valueText(get()))
        value = ArConfig::isWord(*t, u"true");
}
