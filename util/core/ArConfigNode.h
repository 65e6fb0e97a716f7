// ArConfigNode: one element of a parsed configuration file, and ArConfigNodePtr, the counted
// pointer through which every configuration reader walks the tree.
//
// A node has either a text or child elements, never both: adding the first child empties the
// text, setting a text removes the children. Texts and attribute values are kept twice, as
// written (raw) and with their "${...}" symbols replaced (substituted); every getter reads the
// substituted form. Names compare exactly, code unit by code unit.
//
// Ownership: a node lives while its parent's child list or some ArConfigNodePtr holds it. The
// parent link is a plain pointer and holds nothing. A new node has count 0 and belongs to
// nobody until a pointer or a parent takes it.
//
// No locks: one tree is built and read by one thread at a time. Symbol replacement inside
// setText and setAttribute takes the symbol-table lock.
#pragma once

#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/core/ArString.h"

#include <cstdint>
#include <map>
#include <vector>

class ArConfigBuffer;
class ArConfigNodePtr;

class ArConfigNode : public ArObject {
public:
    // Called by a path update with the user value stored beside it.
    using ChangeCallback = void (*)(uint64_t userValue);

    struct AttributeValue {
        ArString raw;
        ArString substituted;
    };
    // Ordered by code-unit comparison of the names, so attributes are visited in name order.
    using AttributeMap = std::map<ArString, AttributeValue>;

    // ==== Configuration tree ===================================================================

    // ---- Construction and copying ----

    // A node named `name` with an empty text (not CDATA) and no children, attributes or comments.
    explicit ArConfigNode(const ArString& name);
    // A deep copy without parent (depth 0): see copyFrom.
    ArConfigNode(const ArConfigNode& other);
    // copyFrom; nothing for self-assignment. The node's own holders are untouched.
    ArConfigNode& operator=(const ArConfigNode& other);
    // Releases every child (clearing its parent link), then the containers and strings.
    ~ArConfigNode() override;

    // name := other's name; clear(); the comments, the change callback and its user value and
    // every attribute (both values) are copied; other's text record when other has no children,
    // else a deep copy of each child added in order. Nothing when other is this node. The copy
    // of other is taken before this node lets go of anything, so other may lie inside this
    // node's own subtree.
    void copyFrom(const ArConfigNode& other);

    // Parent := null, depth := 0, changing and removed := false, change callback := null, user
    // value := 0, all attributes and children removed. Name, text record and comments stay.
    void clear();

    // ---- Reading ----

    void getName(ArString& out) const { out = m_name; }
    const ArString& name() const { return m_name; }
    // Without markup the substituted text. With markup a CDATA text comes back as
    // "<![CDATA[" text "]]>" (an inner "]]>" split as "]]]]><![CDATA[>", so the result stays
    // well-formed XML) and any other text XML-escaped.
    void getText(ArString& out, bool markup) const;
    // The substituted value, or the empty text when the attribute is absent.
    void getAttribute(ArString& out, const ArString& name) const;
    // Absent: false, out unchanged. Present: out := substituted value, true.
    bool getAttribute(const ArString& name, ArString& out) const;
    // The parent, null for a root.
    ArConfigNodePtr getParent() const;
    // False when this node's or an ancestor's "override" attribute is "no" (ASCII case
    // ignored); true otherwise, a root included.
    bool isOverridable() const;

    // Raw access for the writer, the reader and the merge.
    const ArString& text() const { return m_text; }
    const ArString& rawText() const { return m_rawText; }
    bool isCData() const { return m_cdata; }
    int32_t depth() const { return m_depth; }
    ArConfigNode* parentNode() const { return m_parent; }
    // Each entry holds one reference, in document order.
    const std::vector<ArConfigNode*>& children() const { return m_children; }
    bool hasChildren() const { return !m_children.empty(); }
    const AttributeMap& attributes() const { return m_attributes; }
    // The comments before the start tag, and those after the text or the last child.
    const std::vector<ArString>& commentsBefore() const { return m_commentsBefore; }
    const std::vector<ArString>& commentsAfter() const { return m_commentsAfter; }
    void addCommentBefore(const ArString& comment) { m_commentsBefore.push_back(comment); }
    void addCommentAfter(const ArString& comment) { m_commentsAfter.push_back(comment); }

    // ---- Lookups (exact names) ----

    // The first direct child named `name`. None: with `create` a new child of that name is
    // appended and returned, without it null.
    ArConfigNodePtr getChild(const ArString& name, bool create);
    // The first direct child named `tag` whose substituted "name" attribute (empty when absent)
    // equals `nameValue`; an empty `nameValue` takes the first child named `tag`. None: with
    // `create` a new child `tag` is appended, given "name" = nameValue when that is not empty.
    ArConfigNodePtr getChild(const ArString& tag, const ArString& nameValue, bool create);
    // Every direct child named `name`, in document order. The entries hold no reference and
    // stay valid while this node holds them.
    std::vector<ArConfigNode*> getChildren(const ArString& name) const;

    // ---- Changing ----

    // Renames the element; attributes, text and children stay.
    void setName(const ArString& name) { m_name = name; }

    // Sets the text; children are removed first, even when the call then fails.
    //  1. t := text without white space ("C" locale) at both ends.
    //  2. cdata, or t does not begin with "<![CDATA[": store(t, cdata).
    //  3. Otherwise t must end with its last "]]>" and the given text, wrapped in an element,
    //     must parse as XML; then store(the characters between the markers, true). Else false.
    // store(t, flag): s := t with its symbols replaced; with allowDotDot false and ".." in s
    // nothing changes and the result is false; otherwise text := s, raw text := t, CDATA :=
    // flag; true.
    bool setText(const ArString& text, bool cdata, bool allowDotDot);
    // Raw value := value, substituted value := value with its symbols replaced; an attribute
    // of the same name is replaced. Values are neither trimmed nor checked for "..".
    void setAttribute(const ArString& name, const ArString& value);
    // Stores both values as given (no replacement), replacing an attribute of the same name.
    void setAttributeValues(const ArString& name, const ArString& raw, const ArString& substituted);
    // Adds `node` as a child and takes one reference on it. Nothing for null or this node.
    // The first child empties this node's text. `node` and its subtree get fresh depths. An
    // index from 0 to the child count - 1 inserts before that child; any other index (-1)
    // appends. A node that already has a parent, or that holds this node in its subtree, would
    // corrupt the tree: it is refused with a failed check.
    void addChild(ArConfigNode* node, int index = -1);
    // Takes the first entry that is this very node out of the child list, clears its parent
    // link and releases its reference (which may delete it); true. Not a child: false.
    bool removeChild(ArConfigNode* node);
    // Clears every child's parent link, releases it and empties the list.
    void removeAllChildren();

    // The path update's bookkeeping.
    void setChangeCallback(ChangeCallback callback, uint64_t userValue);
    ChangeCallback changeCallback() const { return m_callback; }
    uint64_t userValue() const { return m_userValue; }
    void setChanging(bool changing) { m_changing = changing; }
    bool isChanging() const { return m_changing; }
    void markRemoved() { m_removed = true; }
    bool isRemoved() const { return m_removed; }

    // ==== Configuration merge and path updates ==================================================

    // Merges `other` into this node, recursively:
    //  1. null, or the names differ (exact): false.
    //  2. other not overridable: a deep copy of other takes this node's place in its parent
    //     (this node removed, the copy appended); no parent: false. The merge below still runs
    //     on this, now detached, node, which the call keeps alive until it returns.
    //  3. For each child C of other: this node's first child named like C merges C; without
    //     one a deep copy of C is appended.
    //  4. true.
    bool mergeFrom(const ArConfigNodePtr& other);

    // ==== XML reader and writer ===============================================================
    //
    // Written XML is UTF-8 without a byte-order mark or an XML declaration; texts and values
    // are the raw ones, so "${...}" symbols stay and are replaced again when the file is read.
    // Saving a tree and reading the file back gives an equal tree.

    // Writes the subtree as indented XML (writeTo) to the file at `path` ("\" read as "/"),
    // created or truncated; an empty path writes to the standard error stream. False when the
    // file cannot be opened or the bytes cannot all be written and closed.
    bool save(const ArString& path) const;
    // Appends the subtree's XML at `depth` levels of four spaces: each comment before on its
    // own line; the start tag with the attributes in name order, raw values escaped (tab, line
    // feed and carriage return as character references); then either the raw text, escaped
    // (a carriage return as a character reference), or for a CDATA text a CDATA section (an
    // inner "]]>" split across two sections), followed by the comments after and the end tag;
    // or a line break, each child at depth + 1, the comments after (one blank line first) and
    // the end tag on its own line. False when the buffer refuses (the 32-bit limit).
    bool writeTo(ArConfigBuffer& buffer, int depth) const;
    // The subtree as one line of XML: substituted attribute values escaped, in name order; each
    // child, or the text through getText with markup; no comments, no indentation.
    ArString toXmlString() const;

private:
    bool store(const ArString& text, bool cdata, bool allowDotDot);
    void setDepths();

    ArString m_name;
    ArConfigNode* m_parent;
    int32_t m_depth;
    ArString m_text;
    bool m_cdata;
    ArString m_rawText;
    std::vector<ArConfigNode*> m_children;
    AttributeMap m_attributes;
    std::vector<ArString> m_commentsBefore;
    std::vector<ArString> m_commentsAfter;
    bool m_changing;
    bool m_removed;
    ChangeCallback m_callback;
    uint64_t m_userValue;
};

// The counted pointer of ArConfigNode; null means that the node does not exist. Every lookup
// returns one and every operation that takes one accepts null.
class ArConfigNodePtr : public ArPtr<ArConfigNode> {
public:
    AR_PTR_MEMBERS(ArConfigNodePtr, ArConfigNode)

    // ==== Configuration tree ===================================================================

    // The child lookup without create: null when the parent is null or has no such child.
    ArConfigNodePtr(const ArConfigNodePtr& parent, const ArString& name);
    ArConfigNodePtr(const ArConfigNode* parent, const ArString& name);

    // False for a null pointer or an absent attribute (out unchanged); else out := the
    // substituted value, true.
    bool getAttribute(const ArString& name, ArString& out) const;
    // The pointer is not null and the substituted text is not empty.
    bool hasText() const;

    // Typed getters. A null pointer or an empty substituted text leaves `value` as the caller
    // set it (its default); otherwise the text is converted in the "C" locale:
    //  ArString the text; int32 atoi clamped to the int32 range ("12abc" 12, "abc" 0); uint32
    //  the same clamped int32 stored as unsigned ("-1" 4294967295, "4294967295" 2147483647);
    //  int64 and uint64 strtoll (uint64 the int64 stored as unsigned); float and double strtod;
    //  bool true for "true" (ASCII case ignored), false for anything else.
    void getValue(ArString& value) const;
    void getValue(int32_t& value) const;
    void getValue(uint32_t& value) const;
    void getValue(int64_t& value) const;
    void getValue(uint64_t& value) const;
    void getValue(float& value) const;
    void getValue(double& value) const;
    void getValue(bool& value) const;

    // ==== Configuration merge and path updates ==================================================

    // Sets `value` at the path of `steps` below this node ("tag" or "tag:nameValue" each,
    // created as needed) and notifies the nearest ancestor that has a change callback:
    //  1. null pointer: false.
    //  2. The target is reached through getChild(tag, nameValue, create).
    //  3. Target not overridable: false.
    //  4. A value that parses as XML becomes the target's last child; another non-empty value
    //     its text (".." allowed); an empty value marks it removed and empties its text.
    //  5. With the target's changing flag set, the first ancestor of the target (from its
    //     parent upwards) that has a callback is called with its user value.
    //  6. An empty value then removes the target from its parent (no parent: its text is
    //     emptied). true.
    // The target and this node are kept alive across the callback.
    bool setPathValue(const std::vector<ArString>& steps, const ArString& value);
};
