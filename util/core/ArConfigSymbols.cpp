// ArConfig, symbols: the process-wide symbol table, "${...}" replacement and the table's
// rebuild from a configuration folder.
//
// The table and its lock are made on first use and never destroyed, so threads that still read
// configuration while the process exits find them intact. The lock is recursive: a rebuild
// holds it throughout while the files it reads substitute their texts on the same thread.
#include "util/core/ArConfig.h"

#include "util/core/ArConfigNode.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArLocale.h"
#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Configuration problems are warnings of this category, logged at level 2 (never full reports).
constexpr int kSymbolCategory = 269;
constexpr int kSymbolLogLevel = 2;

// A key-value line longer than this is read to its end and dropped, so a file without line
// breaks cannot take memory without bound.
constexpr size_t kMaxKeyValueLine = 16u << 20;

std::map<ArString, ArString>& symbols()
{
    static auto* table = new std::map<ArString, ArString>();
    return *table;
}

ArThreadOnlyMutex& symbolLock()
{
    static auto* lock = new ArThreadOnlyMutex(true);
    return *lock;
}

void warn(uint32_t id, const ArString& text)
{
    const char16_t* params[] = {text.c_str()};
    arreport::event(arreport::EventKind::Warning, kSymbolCategory, id, kSymbolLogLevel, params, 1);
}

// The table entry `name`; a missing one is reported and reads as the empty text.
ArString tableValue(const ArString& name)
{
    {
        ScopedMutexLock guard(&symbolLock());
        const auto it = symbols().find(name);
        if (it != symbols().end())
            return it->second;
    }
    warn(msgid::kConfigSymbolProblem, name);
    return ArString();
}

// The value of the text between "${" and "}": an environment variable for "%VAR%" (three units
// at least), the table entry otherwise.
ArString symbolValue(const ArString& name)
{
    const int n = name.length();
    if (n >= 3 && name.charAt(0) == u'%' && name.charAt(n - 1) == u'%') {
        const ArStringA variable = name.mid(1, n - 2).toUTF8();
        const char* value = variable.isEmpty() ? nullptr : std::getenv(variable.c_str());
        if (value)
            return ArString(value);
        warn(msgid::kConfigSymbolProblem, name);
        return ArString();
    }
    return tableValue(name);
}

// Reads one line without its "\n" into `line`; false when the stream is at its end before a
// byte was read. A line over the limit is consumed whole and comes back with `tooLong` set.
bool readLine(FILE* stream, std::string& line, bool& tooLong)
{
    line.clear();
    tooLong = false;
    bool any = false;
    int c;
    while ((c = ArFileUtil::fgetc(stream)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        if (line.size() < kMaxKeyValueLine)
            line += static_cast<char>(c);
        else
            tooLong = true;
    }
    return any;
}

// One KEY=VALUE line: stored, substituted, under the table lock.
void storeKeyValueLine(std::string& bytes)
{
    // A zero byte ends the text, as it would for any C reader of the file.
    const size_t zero = bytes.find('\0');
    if (zero != std::string::npos)
        bytes.resize(zero);
    ArString line(bytes);
    line.trim();
    if (line.isEmpty() || line.charAt(0) == u'#')
        return;
    const int eq = line.find(u'=');
    if (eq < 0)
        return;
    ArString key = line.left(eq);
    key.trim();
    if (key.isEmpty())
        return;
    ArString value = line.mid(eq + 1);
    value.trim();
    const int n = value.length();
    if (n >= 2 && value.charAt(0) == u'"' && value.charAt(n - 1) == u'"') {
        value = value.mid(1, n - 2);
        if (value.isEmpty())
            return;
    }
    ScopedMutexLock guard(&symbolLock());
    symbols()[key] = ArConfig::substitute(value);
}

} // namespace

ArString ArConfig::substitute(const ArString& text)
{
    int start = text.find(u"${");
    if (start < 0)
        return text;
    ArString result;
    int done = 0;
    while (start >= 0) {
        const int end = text.find(u'}', start + 2);
        if (end < 0)
            break;
        result += text.mid(done, start - done);
        result += symbolValue(text.mid(start + 2, end - start - 2));
        done = end + 1;
        start = text.find(u"${", done);
    }
    result += text.mid(done);
    return result;
}

ArString ArConfig::substituteSymbol(const ArString& text)
{
    const int n = text.length();
    if (n < 4 || text.charAt(0) != u'$' || text.charAt(1) != u'{' || text.charAt(n - 1) != u'}')
        return text;
    return tableValue(text.mid(2, n - 3));
}

bool ArConfig::readKeyValueFile(const ArString& path)
{
    const ArString file = ArFileUtil::toForwardPath(path);
    // Only regular files: a folder opens for reading here but holds no lines, and a pipe would
    // block the reader.
    if (!ArFileUtil::isRegularFile(file))
        return false;
    FILE* stream = ArFileUtil::fopen(file, u"r");
    if (!stream)
        return false;
    ArFileUtil::skipUtf8Bom(stream);
    bool ok = true;
    std::string line;
    bool tooLong = false;
    while (readLine(stream, line, tooLong)) {
        if (tooLong)
            ok = false;
        else
            storeKeyValueLine(line);
    }
    if (std::ferror(stream))
        ok = false;
    ArFileUtil::fclose(stream);
    return ok;
}

bool ArConfig::initSubstitutions(const ArString& confFolder, ArString* problem)
{
    if (problem)
        problem->clear();
    ScopedMutexLock guard(&symbolLock());
    // Read before the table is emptied, so a failure (which throws) leaves the old table.
    ArString root;
    ArFileUtil::getExecutableDirectory(root);
    const ArString conf = ArFileUtil::toForwardPath(confFolder);

    symbols().clear();
    symbols()[u"ROOT"] = root;
    symbols()[u"CONF"] = conf;

    ArString iniPath;
    ArFileUtil::combinePath(conf, u"pyl.ini", iniPath);
    if (ArFileUtil::exists(iniPath))
        readKeyValueFile(iniPath);

    ArString substitutionPath;
    ArFileUtil::combinePath(conf, u"Substitution.xml", substitutionPath);
    if (!ArFileUtil::exists(substitutionPath))
        return true;

    ArString why;
    ArConfigNodePtr tree = processFile(substitutionPath, true, why);
    if (!tree) {
        if (problem)
            *problem = why;
        warn(msgid::kText, ArString(u"Invalid substitution file : ") + substitutionPath);
        return false;
    }
    const ArConfigNodePtr symbolList(tree, u"Symbols");
    if (symbolList) {
        for (const ArConfigNode* entry : symbolList->children()) {
            if (entry->hasChildren())
                continue;
            symbols()[entry->name()] = substitute(entry->text());
        }
    }

    // Read again, so that its texts now see the Symbols entries.
    tree = processFile(substitutionPath, true);
    for (ArConfigNode* entry : ArConfig::getChildren(tree, u"KeyValueFile")) {
        ArString file = entry->text();
        file.trim();
        if (file.isEmpty())
            continue;
        ArFileUtil::normalizeSeparators(file);
        bool usable = true;
        if (!ArFileUtil::isAbsolutePath(file)) {
            // A name that climbs out of the folder is refused; the report names it as written,
            // not the folder that the refused combination leaves behind.
            ArString combined;
            usable = ArFileUtil::combinePath(conf, file, combined);
            if (usable)
                file = combined;
        }
        if (!usable || !ArFileUtil::exists(file) || !readKeyValueFile(file))
            warn(msgid::kText, ArString(u"Failed to process key-value file : ") + file);
    }
    return true;
}

std::map<ArString, ArString> ArConfig::symbolTable()
{
    ScopedMutexLock guard(&symbolLock());
    return symbols();
}
