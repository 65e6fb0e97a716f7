/*
 * Turns argv into a parameter map and then applies the entries that act at once. Parsing is a
 * single pass in which the current key carries over from one argument to the next. The effects are
 * read from the finished map, so the last occurrence of an option decides, and an entry the caller
 * put there beforehand acts too.
 */
#include "server/common/QrvCommandLine.h"

#include "server/common/QrvConstants.h"
#include "util/core/ArCharBuffer.h"
#include "util/core/ArFileUtil.h"
#include "util/thread/ArProcess.h"

#include <atomic>
#include <vector>

namespace {

std::atomic<bool> g_assertSwitch{false};

} // namespace

void QrvCommandLine::parseArguments(int argc, char** argv, Parameters& params)
{
    ArString key;
    for (int i = 0; i < argc; ++i) {
        const ArString arg(argv[i] != nullptr ? argv[i] : "");
        if (arg.charAt(0) == u'-') {
            ArString option = arg.mid(1);
            option.toUpper();
            key = ArString(QrvConstants::kParamPrefix) + option;
            // Resetting the entry here makes "-conf a -conf b" end as "b", not "a b".
            params[key] = ArString();
            continue;
        }
        ArString& entry = params[key];
        if (entry.isEmpty()) {
            entry = arg;
        } else {
            entry += u' ';
            entry += arg;
        }
    }
}

QrvCommandLine::Switches QrvCommandLine::parseCommandLine(int argc, char** argv, Parameters& params)
{
    parseArguments(argc, argv, params);
    Switches switches;

    const auto conf = params.find(ArString(QrvConstants::kParamConf));
    if (conf != params.end()) {
        ArFileUtil::normalizeSeparators(conf->second);
        const ArCharBuffer narrow = conf->second.toOEM();
        // setEnv refuses an empty value; the loader reads an unset variable as "use the default".
        if (conf->second.isEmpty())
            ArProcess::unsetEnv(QrvConstants::kConfFileEnv);
        else
            ArProcess::setEnv(QrvConstants::kConfFileEnv, narrow.c_str());
    }
    if (params.count(ArString(QrvConstants::kParamConsole)) != 0)
        switches.console = true;
    // Presence only switches on: a later parse without the option leaves an earlier true standing.
    if (params.count(ArString(QrvConstants::kParamAssert)) != 0) {
        switches.assertSwitch = true;
        setAssertSwitch(true);
    }
    // Critical-error and fault dialogs do not exist here: nothing to switch off.
    return switches;
}

void QrvCommandLine::setAssertSwitch(bool on)
{
    g_assertSwitch.store(on);
}

bool QrvCommandLine::assertSwitch()
{
    return g_assertSwitch.load();
}

bool QrvCommandLine::isVersionAtLeast(const char16_t* text, int major, int minor)
{
    if (text == nullptr)
        return false;
    std::vector<ArString> tokens;
    const ArString all(text);
    int start = 0;
    for (int i = 0; i <= all.length(); ++i) {
        const char16_t c = all.charAt(i);
        // The end of the text closes the last token like a separator. "WIN/10,2,0,1" gives WIN,
        // 10, 2, 0 and 1; asked for 10 and 1 the answer is true, since 10 equals 10 and 2 >= 1.
        if (i == all.length() || c == u'/' || c == u',') {
            if (i > start)
                tokens.push_back(all.mid(start, i - start));
            start = i + 1;
        }
    }
    if (tokens.size() < 4)
        return false;
    const int textMajor = tokens[1].toInt();
    const int textMinor = tokens[2].toInt();
    return textMajor > major || (textMajor == major && textMinor >= minor);
}
