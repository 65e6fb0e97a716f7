// Merging configuration trees, merging one node into another, and value updates at a path.
#include "util/core/ArConfig.h"

#include <vector>

namespace {

using Path = std::vector<const ArConfigNode*>;
using PendingList = std::vector<const ArConfigNode*>;

ArString nameValueOf(const ArConfigNode* node)
{
    ArString value;
    node->getAttribute(value, u"name");
    return value;
}

// The elements from just below `root` down to `node` itself.
Path pathBelow(const ArConfigNode* root, const ArConfigNode* node)
{
    Path path;
    for (const ArConfigNode* n = node; n && n != root; n = n->parentNode())
        path.push_back(n);
    return Path(path.rbegin(), path.rend());
}

// The child of `node` that corresponds to the override element `step`: same element name and
// same "name" value, compared exactly (an empty value takes the first child of the name).
ArConfigNodePtr matchingChild(ArConfigNode* node, const ArConfigNode* step)
{
    return node ? node->getChild(step->name(), nameValueOf(step), false) : ArConfigNodePtr();
}

ArConfigNodePtr resolve(ArConfigNode* root, const Path& path)
{
    ArConfigNodePtr node(root);
    for (const ArConfigNode* step : path) {
        node = matchingChild(node.get(), step);
        if (!node)
            break;
    }
    return node;
}

void appendCopy(ArConfigNode* parent, const ArConfigNode* node)
{
    parent->addChild(ArConfig::cloneNode(node).get());
}

// Walks `path` in the result. Elements missing there are added as copies where the mode asks
// for it; true when the last element is to replace its counterparts (replace mode only).
bool place(ArConfigNode* resultRoot, const Path& path, bool addOnly)
{
    if (!addOnly && !resultRoot->isOverridable())
        return false;
    ArConfigNodePtr cur(resultRoot);
    for (const ArConfigNode* step : path) {
        if (!cur)
            break; // only a missing leaf ends the walk, and a leaf is the last step
        ArConfigNodePtr next = matchingChild(cur.get(), step);
        if (addOnly && !next) {
            appendCopy(cur.get(), step);
            return false;
        }
        if (!addOnly && next && !next->isOverridable())
            return false;
        if (!next && step->hasChildren()) {
            appendCopy(cur.get(), step);
            return false;
        }
        cur = next;
    }
    return !addOnly;
}

// Every child of `target` named like an entry and with the entry's "name" value (case
// ignored, absent counting as empty) gives way to a copy of the entry, appended in list order.
bool replaceChildren(ArConfigNode* target, const PendingList& list)
{
    if (!target)
        return false;
    for (const ArConfigNode* item : list) {
        const ArString value = nameValueOf(item);
        for (ArConfigNode* child : target->getChildren(item->name()))
            if (nameValueOf(child).equalsIgnoreCase(value))
                target->removeChild(child);
    }
    for (const ArConfigNode* item : list)
        appendCopy(target, item);
    return true;
}

void mergeNode(ArConfigNode* resultRoot, const ArConfigNode* overRoot, const ArConfigNode* element,
               bool addOnly, PendingList& pending)
{
    const Path path = pathBelow(overRoot, element);
    ArConfigNodePtr target = resolve(resultRoot, path);
    if (element->hasChildren() && target) {
        PendingList local;
        for (const ArConfigNode* child : element->children())
            mergeNode(resultRoot, overRoot, child, addOnly, local);
        // The merges below may have added elements on the way: look the target up again.
        target = resolve(resultRoot, path);
        if (replaceChildren(target.get(), local))
            for (const auto& [name, value] : element->attributes())
                target->setAttributeValues(name, value.raw, value.substituted);
    } else if (place(resultRoot, path, addOnly)) {
        pending.push_back(element);
    }
}

} // namespace

ArConfigNodePtr ArConfig::merge(const ArConfigNodePtr& base, const ArConfigNodePtr& over, int32_t mode)
{
    if (!base)
        return ArConfigNodePtr();
    if (!over)
        return cloneNode(base);
    if (!base->name().equalsIgnoreCase(over->name()))
        return ArConfigNodePtr();
    // The override tree is only read, and `over` holds it for the whole call, so the walk
    // keeps plain pointers into it.
    const bool addOnly = mode != kMergeReplace;
    ArConfigNodePtr result = cloneNode(base);
    PendingList pending;
    for (const ArConfigNode* child : over->children())
        mergeNode(result.get(), over.get(), child, addOnly, pending);
    replaceChildren(result.get(), pending);
    return result;
}

ArConfigNodePtr ArConfig::mergeFiles(const ArString& basePath, const ArString& overPath, int32_t mode)
{
    const ArConfigNodePtr base = processFile(basePath, true);
    const ArConfigNodePtr over = processFile(overPath, true);
    return merge(base, over, mode);
}

void ArConfig::splitNameValue(const ArString& text, ArString& name, ArString& value)
{
    const int colon = text.find(u':');
    ArString tag = colon < 0 ? text : text.left(colon);
    ArString rest = colon < 0 ? ArString() : text.mid(colon + 1);
    name = std::move(tag);
    value = std::move(rest);
}

bool ArConfigNode::mergeFrom(const ArConfigNodePtr& other)
{
    if (!other || m_name != other->name())
        return false;
    const ArConfigNodePtr otherHeld = other;
    // Taken before this node can leave its parent, whose reference may be its last one.
    ArConfigNodePtr selfHeld;
    if (!other->isOverridable()) {
        ArConfigNode* parent = m_parent;
        if (!parent)
            return false;
        selfHeld = this;
        parent->removeChild(this);
        appendCopy(parent, other.get());
    }
    // The children are taken first: the merges below change this subtree, which other may share.
    const std::vector<ArConfigNodePtr> children(other->children().begin(), other->children().end());
    for (const ArConfigNodePtr& child : children) {
        ArConfigNodePtr target = getChild(child->name(), false);
        if (target)
            target->mergeFrom(child);
        else
            appendCopy(this, child.get());
    }
    return true;
}

bool ArConfigNodePtr::setPathValue(const std::vector<ArString>& steps, const ArString& value)
{
    if (!get())
        return false;
    const ArConfigNodePtr start = *this;
    const ArConfigNodePtr parsed = ArConfig::processString(value);
    ArConfigNodePtr node = start;
    ArString tag, nameValue;
    for (const ArString& step : steps) {
        ArConfig::splitNameValue(step, tag, nameValue);
        node = node->getChild(tag, nameValue, true);
    }
    if (!node->isOverridable())
        return false;
    if (value.isEmpty()) {
        node->markRemoved();
        node->setText(ArString(), false, true);
    } else if (parsed) {
        node->addChild(parsed.get());
    } else {
        node->setText(value, false, true);
    }

    // Only the nearest ancestor with a callback hears of the change. The callback may change
    // the tree; `node` and `start` keep their nodes alive across it.
    node->setChanging(true);
    for (ArConfigNode* p = node->parentNode(); p; p = p->parentNode()) {
        if (ArConfigNode::ChangeCallback callback = p->changeCallback()) {
            callback(p->userValue());
            break;
        }
    }
    node->setChanging(false);

    if (value.isEmpty()) {
        if (ArConfigNode* parent = node->parentNode())
            parent->removeChild(node.get());
        else
            node->setText(ArString(), false, true);
    }
    return true;
}
