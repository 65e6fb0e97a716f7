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
#include <map>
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
    // The rule of getChildInt for unsigned 64-bit settings: v := the strtoll value stored as
    // unsigned (as ArConfigNodePtr::getValue(uint64_t&) reads it, so "-1" is the largest value).
    static uint64_t getChildValue(const ArConfigNodePtr& node, const ArString& name, uint64_t def,
                                  uint64_t min, uint64_t max, bool clamp);
    // The rule of getChildInt with strtod; a text that reads as NaN gives the default.
    static double getChildDouble(const ArConfigNodePtr& node, const ArString& name, double def, double min,
                                 double max, bool clamp);
    // Attribute present: out := true for "true" (ASCII case ignored), false for any other
    // value, and the result is true. Absent or null pointer: false, out unchanged.
    static bool getAttributeBool(const ArConfigNodePtr& node, const ArString& name, bool& out);

    // True when `text` is the word `word` (ASCII, lower case) with ASCII case ignored, as the
    // configuration words "true", "false" and "no" are read.
    static bool isWord(const ArString& text, const char16_t* word);

    // ==== Configuration merge and path updates ==================================================

    // Mode of merge: 0 replaces base elements by override elements and honours "override"="no";
    // any other value keeps every base element and only adds the missing ones.
    static constexpr int32_t kMergeReplace = 0;
    static constexpr int32_t kMergeAddOnly = 1;

    // A new tree: base null gives null; override null a deep copy of base; root names that
    // differ (case ignored) give null. Otherwise a copy of base into which every child of the
    // override root is merged by element identity (the steps of element name and "name" value
    // from the root). In replace mode an override leaf replaces every base child of the same
    // name whose "name" value matches ignoring case, and lands last among its siblings; an
    // override element with children merges into its base element and sets its attributes
    // there. The override root's own attributes and text are not used. Neither input changes.
    static ArConfigNodePtr merge(const ArConfigNodePtr& base, const ArConfigNodePtr& over, int32_t mode);
    // merge of the two files read with ".." allowed in texts.
    static ArConfigNodePtr mergeFiles(const ArString& basePath, const ArString& overPath, int32_t mode);
    // At the first ":": name := the text before, value := the text after. No ":": name :=
    // the whole text, value := empty.
    static void splitNameValue(const ArString& text, ArString& name, ArString& value);

    // ==== XML reader and writer ===============================================================
    //
    // Every text and attribute value is read through ArConfigNode::setText and setAttribute, so
    // symbols are replaced while the tree is built. Texts are trimmed; an element's text is all
    // its character data joined (entities, line breaks and CDATA sections included). Text
    // before a child element fails the parse; text after the last child replaces the children.
    // Comments before a start tag belong to that element, comments after an element's text or
    // last child to the element itself; comments after the root are dropped. A file's end is
    // the document's end, so a file that stops early is malformed; a string's input is never
    // marked final, so a string that stops early gives the elements read so far (an element
    // whose end tag never came keeps no text). Documents nested deeper than
    // kMaxNesting elements, and names, texts or comments that UTF-16 units cannot hold, fail
    // the parse. Each call has its own parser: the reader may run on several threads at once.

    static constexpr int kMaxNesting = 1000;

    // The root of the file's tree, or null: empty path, missing or unreadable file (or one
    // that is no regular file), a read error, malformed XML, or a failed handler. "\" in the
    // path is read as "/". A UTF-8 byte-order mark is skipped. The file goes to the parser in
    // 1024-byte pieces. With `allowDotDot` false an element whose substituted text holds ".."
    // is dropped (a refused root stays, without its text); attribute values are never
    // checked. A failed handler is traced at trace level 4 with the address of the dropped
    // root. Takes the symbol-table lock for each replacement.
    static ArConfigNodePtr processFile(const ArString& path, bool allowDotDot);
    // The same; on null, `problem` says why ("the file is missing", "cannot be opened: <error>",
    // or for a document that does not parse "line L, column C: <reason>"), else it is empty.
    static ArConfigNodePtr processFile(const ArString& path, bool allowDotDot, ArString& problem);
    // The same for XML held in a string, in one piece, ".." always allowed; null for an empty
    // text.
    static ArConfigNodePtr processString(const ArString& text);

    // " & ' < > become &quot; &amp; &apos; &lt; &gt;; everything else is copied ("${...}"
    // included).
    static ArString escapeXml(const ArString& text);
    // &lt; &gt; &amp; &apos; &quot;, tested in that order, each only when the whole entity
    // stands in the text, become their characters; any other "&" is copied ("&lt" at the end
    // stays).
    static ArString unescapeXml(const ArString& text);

    // ==== Configuration symbols and substitution ==============================================
    //
    // One process-wide table of symbol names (exact, case-sensitive) to values, behind one
    // recursive lock. Both are made on first use and never destroyed. Missing symbols and
    // environment variables become the empty text and are reported once per occurrence as the
    // warning msgid::kConfigSymbolProblem (category 269, log level 2) with the text between
    // "${" and "}". Values go in literally and are not scanned again.

    // The text with every "${NAME}" replaced by its table value and every "${%VAR%}" (three
    // units at least between the braces) by the environment variable VAR, read as UTF-8. A
    // "${" without a later "}" stays as it is; "${%%}" is looked up in the table. Takes the
    // symbol-table lock for each lookup.
    static ArString substitute(const ArString& text);
    // For a text of at least four units that is "${" NAME "}": NAME's table value (missing:
    // reported, empty). Any other text is returned unchanged. No environment form.
    static ArString substituteSymbol(const ArString& text);

    // Rebuilds the table from the configuration folder `confFolder` ("\" read as "/"), holding
    // the lock throughout, so other threads see the old table or the whole new one:
    //  1. The table is emptied; ROOT := the executable's folder (no trailing "/"), CONF := the
    //     folder. Throws ArException, with the old table kept, when the executable's folder
    //     cannot be read.
    //  2. "pyl.ini" in the folder, when it exists, goes through readKeyValueFile.
    //  3. "Substitution.xml" in the folder, when it exists, is read; a file that does not
    //     parse is reported (msgid::kText, "Invalid substitution file : " + path) and gives
    //     false, the table keeping steps 1 and 2; `problem`, when given, then says why
    //     (processFile's problem text), else it is emptied.
    //  4. Each child without children of the first "Symbols" element: table[its name] := its
    //     text substituted once more.
    //  5. The file is read again (now seeing the Symbols entries); each "KeyValueFile" child
    //     of its root names a file (trimmed; empty: skipped; relative to the folder unless it
    //     begins with "/"; one that climbs out of the folder with ".." is refused) for
    //     readKeyValueFile. A missing or unreadable one is reported (msgid::kText, "Failed to
    //     process key-value file : " + path) and the rebuild goes on.
    // True unless step 3 failed.
    static bool initSubstitutions(const ArString& confFolder, ArString* problem = nullptr);

    // Adds the KEY=VALUE lines of the file ("\" read as "/") to the table. A UTF-8 byte-order
    // mark is skipped; lines of any length up to 16 MiB are read whole. Each line is trimmed;
    // empty lines, lines starting with "#", lines without "=" and lines with an empty key are
    // skipped. Key and value are trimmed; a value of two characters or more enclosed in double
    // quotation marks loses them, and then skips its line when empty (an unquoted empty value
    // is stored). The value is stored substituted, so it may use every key of earlier lines
    // and files; a later key replaces an earlier one. False when the path is no regular file
    // or cannot be opened, when reading fails, or when a line was too long (dropped); the
    // lines read are kept either way.
    static bool readKeyValueFile(const ArString& path);

    // A copy of the table, taken under the lock (for diagnostics and tests).
    static std::map<ArString, ArString> symbolTable();
};
