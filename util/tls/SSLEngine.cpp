/*
 * Makes the crypto engine named in the settings the library's default for chosen methods.
 * loadEngine collects the method texts, then finds the engine, runs the first commands,
 * initialises it, runs the second commands and sets the default, each step only if the one before
 * succeeded. A loaded engine holds two references, which releaseEngine gives back.
 */
#include "util/tls/SSLEngine.h"

#include "util/core/ArConfig.h"
#include "util/core/MessageIds.h"
#include "util/tls/SSLLibrary.h"

#include <openssl/engine.h>

namespace arssl {

namespace {

struct MethodBit {
    const char16_t* text;
    unsigned bits;
};

constexpr MethodBit kMethodBits[] = {
    {u"ciphers", ENGINE_METHOD_CIPHERS}, {u"digests", ENGINE_METHOD_DIGESTS}, {u"rsa", ENGINE_METHOD_RSA},
    {u"dsa", ENGINE_METHOD_DSA},         {u"dh", ENGINE_METHOD_DH},           {u"rand", ENGINE_METHOD_RAND},
};

constexpr unsigned kAllMethods = 0xFFFF;

// Each child of `list` is one command: its name the command, its text the argument.
bool runCommands(ENGINE* engine, const ArConfigNodePtr& list)
{
    // No command node means nothing to run, which counts as success.
    if (!list)
        return true;
    for (const ArConfigNode* cmd : list->children()) {
        ArString name;
        cmd->getName(name);
        ArString value;
        ArConfig::getNodeText(cmd, value);
        // The final 0 makes a command the engine does not know an error instead of being skipped.
        if (ENGINE_ctrl_cmd_string(engine, name.toUTF8().c_str(), value.toUTF8().c_str(), 0) != 1)
            return false;
    }
    return true;
}

} // namespace

unsigned engineMethodBits(const std::vector<ArString>& texts)
{
    unsigned bits = 0;
    for (const ArString& text : texts) {
        if (ArConfig::isWord(text, u"all"))
            return kAllMethods;
        for (const MethodBit& m : kMethodBits)
            if (ArConfig::isWord(text, m.text))
                bits |= m.bits;
    }
    // "RSA" and "DH" give 0x01 | 0x04 = 0x05; a list of unknown words alone leaves 0 and so
    // selects everything.
    return bits == 0 ? kAllMethods : bits;
}

engine_st* loadEngine(const ArConfigNodePtr& ssl)
{
    ENGINE_load_builtin_engines();
    const ArString name = ArConfig::getChildString(ssl, ArString(u"SSLEngine"), u"");
    if (name.isEmpty())
        return nullptr;

    std::vector<ArString> methods;
    for (const ArConfigNode* m : ArConfig::getChildren(ssl, ArString(u"SSLEngineMethod"))) {
        ArString text;
        ArConfig::getNodeText(m, text);
        methods.push_back(text);
    }

    ENGINE* engine = ENGINE_by_id(name.toUTF8().c_str());
    bool initialised = false;
    bool ok = engine != nullptr && runCommands(engine, ArConfigNodePtr(ssl, u"SSLEnginePreCmds"));
    // initialised records the functional reference apart from ok, so a later failure still knows
    // to call ENGINE_finish.
    if (ok)
        ok = initialised = ENGINE_init(engine) == 1;
    if (ok)
        ok = runCommands(engine, ArConfigNodePtr(ssl, u"SSLEnginePostCmds"));
    if (ok)
        ok = ENGINE_set_default(engine, engineMethodBits(methods)) == 1;
    if (ok)
        return engine;

    if (initialised)
        ENGINE_finish(engine);
    if (engine)
        ENGINE_free(engine);
    // Taken even when not tracing, because it also empties the error queue.
    const std::string error = takeErrorText();
    if (tracing())
        trace(ArString(arFormatted, u"Failed to load engine (%S): %s", name.c_str(), error.c_str()));
    reportError(msgid::kCryptoEngineNotLoaded, {name});
    return nullptr;
}

void releaseEngine(engine_st* engine)
{
    if (!engine)
        return;
    ENGINE_finish(engine);
    ENGINE_free(engine);
}

} // namespace arssl
