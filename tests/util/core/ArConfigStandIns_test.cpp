// Stand-ins for the three operations the configuration tree borrows from the reader, the
// writer and the symbol table, so the tree links and its tests run before those land.
// Delete this file when the real ones come in: the linker names the duplicates.
//  - substitute returns the text unchanged (the tree tests use no symbols);
//  - processString gives a node for any text that begins with "<", else null;
//  - escapeXml is the real five-entity escape.
#include "util/core/ArConfig.h"

ArString ArConfig::substitute(const ArString& text)
{
    return text;
}

ArConfigNodePtr ArConfig::processString(const ArString& text)
{
    return text.charAt(0) == u'<' ? ArConfigNodePtr(new ArConfigNode(u"tag")) : ArConfigNodePtr();
}

ArString ArConfig::escapeXml(const ArString& text)
{
    ArString out;
    for (int i = 0; i < text.length(); ++i) {
        switch (const char16_t u = text.charAt(i)) {
        case u'"':
            out += u"&quot;";
            break;
        case u'&':
            out += u"&amp;";
            break;
        case u'\'':
            out += u"&apos;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        default:
            out += u;
        }
    }
    return out;
}
