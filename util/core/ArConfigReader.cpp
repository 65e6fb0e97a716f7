// ArConfig, XML reader and writer: configuration trees from expat, and back to XML text.
//
// expat calls the handlers below from its C frames, so no handler lets an exception out: a
// handler that fails marks the parse state and stops the parser, and the reader then drops
// the partial tree. While the parse runs the root is held by the parse state, so a node that
// a handler refuses can be released without the tree going with it. A file's parse is told
// where the input ends, so a file cut short fails like any other malformed one.
#include "util/core/ArConfig.h"

#include "util/core/ArConfigBuffer.h"
#include "util/core/ArConfigNode.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArLocale.h"
#include "util/core/ArReport.h"
#include "util/platform/ArErrorText.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expat.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// processFile feeds the parser in pieces of this size.
constexpr size_t kChunkBytes = 1024;
// Longest text of one element, in bytes.
constexpr size_t kMaxTextBytes = 0x7FFFFFFE;
// Initial size of the writer's buffer.
constexpr int32_t kSaveBufferBytes = 16384;

// The five entities of the writer's escape; the reverse tests them in this order.
struct XmlEntity {
    std::u16string_view name;
    char16_t unit;
};
constexpr XmlEntity kXmlEntities[] = {
    {u"&lt;", u'<'}, {u"&gt;", u'>'}, {u"&amp;", u'&'}, {u"&apos;", u'\''}, {u"&quot;", u'"'}};

struct ParseState {
    explicit ParseState(bool dotDot) : allowDotDot(dotDot) {}

    ArConfigNodePtr root;
    // The open elements, innermost last; each is held by its parent or by `root`.
    std::vector<ArConfigNode*> stack;
    // Every piece of character data since the last tag, joined, as UTF-8.
    std::string text;
    // The joined text has a byte that is not white space.
    bool hasText = false;
    bool cdata = false;
    std::vector<ArString> comments;
    const bool allowDotDot;
    bool failed = false;
    // Why a handler stopped the parse, for the caller's problem text.
    const char* reason = nullptr;
};

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};
using ParserHolder = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

ParseState* stateOf(XML_Parser parser)
{
    return static_cast<ParseState*>(XML_GetUserData(parser));
}

void stop(XML_Parser parser, ParseState* state, const char* reason)
{
    if (state) {
        state->failed = true;
        if (!state->reason)
            state->reason = reason;
    }
    XML_StopParser(parser, XML_FALSE);
}

void clearText(ParseState& state)
{
    state.text.clear();
    state.hasText = false;
    state.cdata = false;
}

// The UTF-8 that expat hands over, as UTF-16 units. The coder takes one unit per character, so
// a character beyond 16 bits (a four-byte sequence) makes that one text empty, with the coder's
// report, as every string made from UTF-8 does; the rest of the file still loads.
bool decode(const char* bytes, size_t length, ArString& out)
{
    out = ArString(bytes, static_cast<int64_t>(length));
    return true;
}

bool decode(const char* text, ArString& out)
{
    return decode(text, std::strlen(text), out);
}

// Runs `body` for a live parse; an exception (or a missing state) stops the parser instead of
// unwinding through expat. A body that refuses sets state.reason before it answers false.
template <class F> void guarded(void* arg, F&& body)
{
    XML_Parser parser = static_cast<XML_Parser>(arg);
    ParseState* state = stateOf(parser);
    if (!state) {
        stop(parser, nullptr, nullptr);
        return;
    }
    if (state->failed)
        return;
    try {
        if (!body(*state))
            stop(parser, state, "the document cannot be read into a configuration tree");
    } catch (...) {
        stop(parser, state, "the reader failed");
    }
}

bool refuse(ParseState& state, const char* reason)
{
    state.reason = reason;
    return false;
}

void XMLCALL onStartElement(void* arg, const XML_Char* name, const XML_Char** attributes)
{
    guarded(arg, [&](ParseState& state) {
        // Text and child elements never mix: text before a child fails the parse.
        if (state.hasText)
            return refuse(state, "text stands before a child element");
        clearText(state);
        // The writer, the copy and the destructor walk the tree recursively.
        if (state.stack.size() >= static_cast<size_t>(ArConfig::kMaxNesting))
            return refuse(state, "elements are nested too deeply");
        ArString nodeName;
        if (!decode(name, nodeName))
            return false;
        ArConfigNodePtr node = new ArConfigNode(nodeName);
        if (!state.stack.empty())
            state.stack.back()->addChild(node.get(), -1);
        else if (!state.root)
            state.root = node;
        else
            return false;
        for (const XML_Char** a = attributes; a && a[0] && a[1]; a += 2) {
            ArString attribute, value;
            if (!decode(a[0], attribute) || !decode(a[1], value))
                return false;
            node->setAttribute(attribute, value);
        }
        for (const ArString& comment : state.comments)
            node->addCommentBefore(comment);
        state.comments.clear();
        state.stack.push_back(node.get());
        return true;
    });
}

void XMLCALL onEndElement(void* arg, const XML_Char*)
{
    guarded(arg, [&](ParseState& state) {
        if (state.stack.empty())
            return false;
        ArConfigNode* node = state.stack.back();
        state.stack.pop_back();
        bool ok = true;
        if (state.hasText) {
            ArString text;
            if (!decode(state.text.data(), state.text.size(), text))
                return false;
            ok = node->setText(text, state.cdata, state.allowDotDot);
        }
        if (ok) {
            for (const ArString& comment : state.comments)
                node->addCommentAfter(comment);
        }
        state.comments.clear();
        clearText(state);
        if (!ok) {
            // A refused text drops the element; a refused root stays, without its text.
            const ArConfigNodePtr parent = node->getParent();
            if (parent)
                parent->removeChild(node);
        }
        return true;
    });
}

void XMLCALL onCharacterData(void* arg, const XML_Char* data, int length)
{
    guarded(arg, [&](ParseState& state) {
        if (length <= 0)
            return true;
        const size_t n = static_cast<size_t>(length);
        if (n > kMaxTextBytes || state.text.size() > kMaxTextBytes - n)
            return refuse(state, "a text is too long");
        state.text.append(data, n);
        for (size_t i = 0; i < n && !state.hasText; ++i)
            state.hasText = !isspace_l(static_cast<unsigned char>(data[i]), ArLocale::c());
        return true;
    });
}

void XMLCALL onCdataStart(void* arg)
{
    guarded(arg, [](ParseState& state) {
        state.cdata = true;
        return true;
    });
}

void XMLCALL onCdataEnd(void*) {}

void XMLCALL onComment(void* arg, const XML_Char* data)
{
    guarded(arg, [&](ParseState& state) {
        ArString comment;
        if (!decode(data, comment))
            return false;
        state.comments.push_back(comment);
        return true;
    });
}

// A parser with the six handlers on `state`, or null.
ParserHolder makeParser(ParseState& state)
{
    ParserHolder parser(XML_ParserCreate(nullptr));
    if (!parser)
        return parser;
    XML_SetUserData(parser.get(), &state);
    XML_UseParserAsHandlerArg(parser.get());
    XML_SetElementHandler(parser.get(), onStartElement, onEndElement);
    XML_SetCharacterDataHandler(parser.get(), onCharacterData);
    XML_SetCdataSectionHandler(parser.get(), onCdataStart, onCdataEnd);
    XML_SetCommentHandler(parser.get(), onComment);
#if XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 6)
    // A string's input is never marked final, so a token held back for a later reparse would
    // be lost at the end of the data.
    XML_SetReparseDeferralEnabled(parser.get(), XML_FALSE);
#endif
    return parser;
}

// One piece of input; `last` tells the parser that the document ends with it.
bool feed(XML_Parser parser, const char* data, size_t length, bool last)
{
    return XML_Parse(parser, data, static_cast<int>(length), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK;
}

// Where and why the parse failed: "line L, column C: reason".
ArString parseProblem(XML_Parser parser, const ParseState& state)
{
    const char* reason = state.reason;
    if (!reason) {
        const XML_Error code = XML_GetErrorCode(parser);
        reason = code != XML_ERROR_NONE ? XML_ErrorString(code) : nullptr;
    }
    return ArString(arFormatted, u"line %lu, column %lu: %s",
                    static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
                    static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser)) + 1,
                    reason ? reason : "malformed XML");
}

ArString systemProblem(const char* what, int code)
{
    const std::string text = arplatform::knownErrorText(code);
    return text.empty() ? ArString(arFormatted, u"%s (error %d)", what, code)
                        : ArString(arFormatted, u"%s: %s", what, text.c_str());
}

// The parse's result: the root, or null after an error. A handler failure is traced at the
// highest trace level with the address of the dropped root.
ArConfigNodePtr finish(ParseState& state, bool parsedOk, const char16_t* traceFormat)
{
    if (state.failed && arreport::verboseLevel() == 4) {
        const ArString line(arFormatted, traceFormat, static_cast<const void*>(state.root.get()));
        arreport::trace(line.c_str());
    }
    state.stack.clear();
    if (!parsedOk || state.failed)
        state.root.reset();
    return state.root;
}

// The raw text of a CDATA element inside its markers; an inner "]]>" is split across two
// sections, since a section cannot hold its own end marker.
ArString cdataSection(const ArString& text)
{
    ArString out(u"<![CDATA[");
    int done = 0;
    for (int at = text.find(u"]]>"); at >= 0; at = text.find(u"]]>", done)) {
        out += text.mid(done, at - done);
        out += u"]]]]><![CDATA[>";
        done = at + 3;
    }
    out += text.mid(done);
    out += u"]]>";
    return out;
}

// Attribute values lose tab, line feed and carriage return to white-space normalisation on
// reading, and texts lose carriage returns to line-end normalisation; character references
// carry them through.
ArString escapeForFile(const ArString& text, bool attribute)
{
    const ArString escaped = ArConfig::escapeXml(text);
    std::u16string out;
    out.reserve(static_cast<size_t>(escaped.length()));
    for (const char16_t* p = escaped.c_str(); *p; ++p) {
        if (*p == u'\r')
            out += u"&#13;";
        else if (attribute && *p == u'\n')
            out += u"&#10;";
        else if (attribute && *p == u'\t')
            out += u"&#9;";
        else
            out += *p;
    }
    return ArString(out.c_str(), static_cast<int64_t>(out.size()));
}

} // namespace

ArConfigNodePtr ArConfig::processFile(const ArString& path, bool allowDotDot)
{
    ArString problem;
    return processFile(path, allowDotDot, problem);
}

ArConfigNodePtr ArConfig::processFile(const ArString& path, bool allowDotDot, ArString& problem)
{
    problem.clear();
    const ArString file = ArFileUtil::toForwardPath(path);
    if (file.isEmpty()) {
        problem = u"no file name";
        return ArConfigNodePtr();
    }
    // Regular files only: a pipe would block the reader and a device might never end.
    if (!ArFileUtil::isRegularFile(file)) {
        problem = ArFileUtil::exists(file) ? u"not a regular file" : u"the file is missing";
        return ArConfigNodePtr();
    }
    ParseState state(allowDotDot);
    const ParserHolder parser = makeParser(state);
    if (!parser) {
        problem = u"no parser";
        return ArConfigNodePtr();
    }
    FILE* stream = ArFileUtil::fopen(file, u"r");
    if (!stream) {
        problem = systemProblem("cannot be opened", errno);
        return ArConfigNodePtr();
    }
    ArFileUtil::skipUtf8Bom(stream);
    bool ok = true;
    char chunk[kChunkBytes];
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, stream);
        if (n == 0) {
            // A read error is no end of the document: the tree would be cut without a word.
            if (std::ferror(stream)) {
                problem = systemProblem("cannot be read", errno);
                ok = false;
            } else if (!feed(parser.get(), nullptr, 0, true) || state.failed) {
                ok = false;
            }
            break;
        }
        if (!feed(parser.get(), chunk, n, false) || state.failed) {
            ok = false;
            break;
        }
    }
    ArFileUtil::fclose(stream);
    if (!ok && problem.isEmpty())
        problem = parseProblem(parser.get(), state);
    return finish(state, ok, u"ArConfig::processFile XMLParse exception, pNode = %p");
}

ArConfigNodePtr ArConfig::processString(const ArString& text)
{
    if (text.isEmpty())
        return ArConfigNodePtr();
    const ArStringA utf8 = text.toUTF8();
    if (utf8.isEmpty())
        return ArConfigNodePtr();
    ParseState state(true);
    const ParserHolder parser = makeParser(state);
    if (!parser)
        return ArConfigNodePtr();
    const bool ok = feed(parser.get(), utf8.c_str(), static_cast<size_t>(utf8.length()), false);
    return finish(state, ok, u"ArConfig::processString XMLParse exception, pNode = %p");
}

ArString ArConfig::escapeXml(const ArString& text)
{
    std::u16string out;
    out.reserve(static_cast<size_t>(text.length()));
    for (const char16_t* p = text.c_str(); *p; ++p) {
        const XmlEntity* entity = nullptr;
        for (const XmlEntity& e : kXmlEntities)
            if (e.unit == *p)
                entity = &e;
        if (entity)
            out += entity->name;
        else
            out += *p;
    }
    return ArString(out.c_str(), static_cast<int64_t>(out.size()));
}

ArString ArConfig::unescapeXml(const ArString& text)
{
    const std::u16string_view in(text.c_str(), static_cast<size_t>(text.length()));
    std::u16string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const XmlEntity* entity = nullptr;
        if (in[i] == u'&') {
            for (const XmlEntity& e : kXmlEntities) {
                if (in.substr(i, e.name.size()) == e.name) {
                    entity = &e;
                    break;
                }
            }
        }
        if (entity) {
            out += entity->unit;
            i += entity->name.size() - 1;
        } else {
            out += in[i];
        }
    }
    return ArString(out.c_str(), static_cast<int64_t>(out.size()));
}

bool ArConfigNode::save(const ArString& path) const
{
    ArConfigBuffer buffer(kSaveBufferBytes);
    if (!writeTo(buffer, 0))
        return false;
    FILE* stream = path.isEmpty() ? stderr : ArFileUtil::fopen(ArFileUtil::toForwardPath(path), u"w");
    if (!stream)
        return false;
    const size_t length = static_cast<size_t>(buffer.length());
    bool ok = length == 0 || ArFileUtil::fwrite(buffer.data(), 1, length, stream) == length;
    if (stream == stderr)
        ok = ArFileUtil::fflush(stream) == 0 && ok;
    else
        ok = ArFileUtil::fclose(stream) && ok;
    return ok;
}

bool ArConfigNode::writeTo(ArConfigBuffer& buffer, int depth) const
{
    bool ok = true;
    for (const ArString& comment : commentsBefore())
        ok = ok && buffer.indent(depth) && buffer.append("<!--", 4) && buffer.appendString(comment) &&
             buffer.append("-->\n", 4);
    ok = ok && buffer.indent(depth) && buffer.append("<", 1) && buffer.appendString(name());
    for (const auto& [attribute, values] : attributes())
        ok = ok && buffer.append(" ", 1) && buffer.appendString(attribute) && buffer.append("=\"", 2) &&
             buffer.appendString(escapeForFile(values.raw, true)) && buffer.append("\"", 1);
    ok = ok && buffer.append(">", 1);
    if (!hasChildren()) {
        if (!rawText().isEmpty())
            ok = ok &&
                 buffer.appendString(isCData() ? cdataSection(rawText()) : escapeForFile(rawText(), false));
        for (const ArString& comment : commentsAfter())
            ok = ok && buffer.append("<!--", 4) && buffer.appendString(comment) && buffer.append("-->", 3);
    } else {
        ok = ok && buffer.append("\n", 1);
        for (const ArConfigNode* child : children())
            ok = ok && child->writeTo(buffer, depth + 1);
        if (!commentsAfter().empty())
            ok = ok && buffer.append("\n", 1);
        for (const ArString& comment : commentsAfter())
            ok = ok && buffer.indent(depth + 1) && buffer.append("<!--", 4) && buffer.appendString(comment) &&
                 buffer.append("-->\n", 4);
        ok = ok && buffer.indent(depth);
    }
    return ok && buffer.append("</", 2) && buffer.appendString(name()) && buffer.append(">\n", 2);
}

ArString ArConfigNode::toXmlString() const
{
    ArString out(u"<");
    out += name();
    for (const auto& [attribute, values] : attributes()) {
        out += u' ';
        out += attribute;
        out += u"=\"";
        out += ArConfig::escapeXml(values.substituted);
        out += u'"';
    }
    out += u'>';
    if (!hasChildren()) {
        ArString text;
        getText(text, true);
        out += text;
    } else {
        for (const ArConfigNode* child : children())
            out += child->toXmlString();
    }
    out += u"</";
    out += name();
    out += u'>';
    return out;
}
