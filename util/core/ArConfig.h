// ArConfig: the static operations on configuration trees (see ArConfigNode.h).
//
// Everything here is static and keeps no state of its own; the symbol table is the one
// process-wide exception and has its own lock. Operations that take a node pointer accept null.
// The implementation is split by concern: ArConfig.cpp (tree), ArConfigMerge.cpp (merge and
// path updates), and the reader and symbol files.
#pragma once

#include "util/core/ArConfigNode.h"
#include "util/core/ArString.h"

#include <cstdint>
#include <vector>

class ArConfig {
public:
    // ==== Configuration tree ===================================================================

    // A deep copy of `node` (no parent, depth 0), held by the returned pointer; null for null.
    static ArConfigNodePtr cloneNode(const ArConfigNode* node);
    static ArConfigNodePtr cloneNode(const ArConfigNodePtr& node) { return cloneNode(node.get()); }

    // Every direct child named `name`, in document order (no references held); empty for null.
    static std::vector<ArConfigNode*> getChildren(const ArConfigNodePtr& node, const ArString& name);

    // The path cut at "/" with empty pieces dropped ("/a//b/" gives a, b), looked up piece by
    // piece without create; null as soon as a piece is missing. No pieces: `start` itself.
    static ArConfigNodePtr findPath(const ArConfigNodePtr& start, const ArString& path);

    // The ArString getter for a plain node pointer: null or an empty text keeps `value`.
    static void getNodeText(const ArConfigNode* node, ArString& value);

    // The child-value getters. A null pointer, a missing child and an empty child text all give
    // the default (the empty text for getChildText). Numbers are read in the "C" locale.
    static ArString getChildText(const ArConfigNodePtr& node, const ArString& name);
    static ArString getChildString(const ArConfigNodePtr& node, const ArString& name, const ArString& def);
    static ArString getChildString(const ArConfigNodePtr& node, const ArString& name, const char16_t* def);
    // "true" and "false" with ASCII case ignored; any other text gives the default.
    static bool getChildBool(const ArConfigNodePtr& node, const ArString& name, bool def);
    // v := atoi of the text, clamped to the int32 range. v < min gives min with clamp, else the
    // default; v > max gives max with clamp, else the default; otherwise v.
    static int32_t getChildInt(const ArConfigNodePtr& node, const ArString& name, int32_t def, int32_t min,
                               int32_t max, bool clamp);
    // The same operation under its other name.
    static int32_t getChildValue(const ArConfigNodePtr& node, const ArString& name, int32_t def, int32_t min,
                                 int32_t max, bool clamp)
    {
        return getChildInt(node, name, def, min, max, clamp);
    }
    // The rule of getChildInt with strtod; a text that reads as NaN gives the default.
    static double getChildDouble(const ArConfigNodePtr& node, const ArString& name, double def, double min,
                                 double max, bool clamp);
    // Attribute present: out := true for "true" (ASCII case ignored), false for any other
    // value, and the result is true. Absent or null pointer: false, out unchanged.
    static bool getAttributeBool(const ArConfigNodePtr& node, const ArString& name, bool& out);

    // True when `text` is the word `word` (ASCII, lower case) with ASCII case ignored, as the
    // configuration words "true", "false" and "no" are read.
    static bool isWord(const ArString& text, const char16_t* word);

    // ==== Used by the tree; defined with the reader, the writer and the symbol table ==========

    // The text with every "${NAME}" and "${%VAR%}" replaced.
    static ArString substitute(const ArString& text);
    // The tree of XML held in a string (".." allowed), or null.
    static ArConfigNodePtr processString(const ArString& text);
    // " & ' < > as entities; everything else copied.
    static ArString escapeXml(const ArString& text);
};
