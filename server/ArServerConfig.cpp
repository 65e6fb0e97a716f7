/*
 * Loads the server's XML configuration into one or two trees and answers lookups in them. load
 * settles the path of the main file, derives the folder from it, reads the substitutions and then
 * parses Server.xml and, when present, Admin.xml. The lookups work on the roots that load leaves
 * behind, so before a load they find nothing. Problems go through fail, which logs each one and
 * keeps the first for the caller. The last two functions use no loaded state; they work out the
 * default path and a command-line argument.
 */
#include "server/ArServerConfig.h"

#include "util/core/ArCharBuffer.h"
#include "util/core/ArConfig.h"
#include "util/core/ArException.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"
#include "util/log/ErrorMessage.h"
#include "util/log/NTEventLogger.h"
#include "util/thread/ArProcess.h"

namespace {

constexpr int kConfigCategory = 258;
constexpr const char* kConfFileEnv = "AR_CONF_FILE";

} // namespace

ArServerConfig::ArServerConfig() = default;

ArServerConfig::~ArServerConfig() = default;

void ArServerConfig::fail(uint32_t id, const ArString& parameter, const ArString& path,
                          const ArString& reason)
{
    if (m_failedFilePath.isEmpty()) {
        m_failedFilePath = path;
        m_failureReason = reason;
    }
    ErrorMessage message(kConfigCategory, id, parameter);
    NTEventLogger::instance()->report(message, nullptr);
}

bool ArServerConfig::load(const ArString& folder)
{
    // Cleared up front, so a load that fails early does not leave the trees or the failure of a
    // previous load visible.
    m_serverRoot.reset();
    m_adminRoot.reset();
    m_failedFilePath.clear();
    m_failureReason.clear();

    ArString path;
    // The environment variable wins over `folder`; unset or empty, it leaves the path to be built
    // below.
    if (const auto env = ArProcess::getEnv(kConfFileEnv))
        path = ArString::fromOEM(*env);
    ArFileUtil::normalizeSeparators(path);
    if (path.isEmpty()) {
        ArString base = folder;
        if (base.isEmpty())
            ArFileUtil::getExecutableDirectory(base);
        ArString conf;
        ArFileUtil::combinePath(base, ArString(u"conf"), conf);
        ArFileUtil::combinePath(conf, ArString(u"Server.xml"), path);
    }
    m_configFilePath = path;

    if (!ArFileUtil::exists(path)) {
        fail(msgid::kConfigFileMissing, path, path, ArString(u"the file is missing"));
        return false;
    }
    // A bare file name lives in the working folder; an empty folder would put the files
    // joined to it at the file-system root. "/Server.xml" keeps "/" for the same reason.
    const int slash = path.findLast(u'/');
    // For "/opt/conf/Server.xml" the last slash is at 9, and the 9 characters before it give
    // "/opt/conf".
    if (slash > 0)
        m_configFolder = path.left(slash);
    else if (slash == 0)
        m_configFolder = ArString(u"/");
    else if (m_configFolder.isEmpty())
        m_configFolder = ArString(u".");

    bool ok = true;
    // Texts read without the symbols of a broken Substitution.xml would be half a
    // configuration, so that file fails the load like the others.
    ArString substitutionProblem;
    // Must run before the first processFile, whose texts use these symbols. A failure does not end
    // the load, so the other files are still checked and reported in the same run.
    if (!ArConfig::initSubstitutions(m_configFolder, &substitutionProblem)) {
        ArString substitutionPath;
        ArFileUtil::combinePath(m_configFolder, ArString(u"Substitution.xml"), substitutionPath);
        fail(msgid::kConfigFileUnreadable, ArString(u"Substitution.xml"), substitutionPath,
             substitutionProblem);
        ok = false;
    }
    ArString serverProblem;
    // A null result is reported only after Admin.xml has been handled, so when both files are
    // broken the failure kept is the one of Admin.xml.
    m_serverRoot = ArConfig::processFile(path, true, serverProblem);

    ArFileUtil::combinePath(m_configFolder, ArString(u"Admin.xml"), m_adminFilePath);
    // Admin.xml is optional: without it the admin root stays null and the load can still succeed.
    if (ArFileUtil::exists(m_adminFilePath)) {
        ArString adminProblem;
        m_adminRoot = ArConfig::processFile(m_adminFilePath, true, adminProblem);
        if (!m_adminRoot) {
            fail(msgid::kConfigFileUnreadable, ArString(u"Admin.xml"), m_adminFilePath, adminProblem);
            ok = false;
        }
    }
    if (!m_serverRoot) {
        fail(msgid::kConfigFileUnreadable, ArString(u"Server.xml"), path, serverProblem);
        ok = false;
    }
    return ok;
}

// Without an admin tree the server tree answers for every kind. An unknown kind is a failed check
// only when there are two trees, since only then is the choice ambiguous.
ArConfigNodePtr ArServerConfig::getRoot(int kind) const
{
    switch (kind) {
    case kServerRoot:
        return m_serverRoot;
    case kAdminRoot:
        return m_adminRoot ? m_adminRoot : m_serverRoot;
    default:
        if (m_adminRoot)
            AR_CHECK_FAILED();
        return m_serverRoot;
    }
}

// Goes down one child per element. An empty path gives the root itself, and a step that finds no
// child ends the walk with null.
ArConfigNodePtr ArServerConfig::lookupIn(const ArConfigNodePtr& root, const std::vector<ArString>& path)
{
    ArConfigNodePtr node = root;
    for (const ArString& element : path) {
        if (!node)
            break;
        ArString name, value;
        ArConfig::splitNameValue(element, name, value);
        node = node->getChild(name, value, false);
    }
    return node;
}

// The server tree is searched first, so a path present in both files resolves to the one in
// Server.xml.
ArConfigNodePtr ArServerConfig::lookup(const std::vector<ArString>& path) const
{
    ArConfigNodePtr node = lookupIn(m_serverRoot, path);
    if (!node)
        node = lookupIn(m_adminRoot, path);
    return node;
}

// An existing node is traced up through its parents to its root. For a path not found, the element
// names decide: UserList or HTTPCommands at any depth points to the admin root, which is null when
// no Admin.xml was loaded; other paths go to the server root.
ArConfigNodePtr ArServerConfig::fileRootOf(const std::vector<ArString>& path) const
{
    ArConfigNodePtr node = lookup(path);
    if (node) {
        while (node->parentNode() != nullptr)
            node = ArConfigNodePtr(node->parentNode());
        if (node.get() != m_serverRoot.get() && node.get() != m_adminRoot.get())
            AR_CHECK_FAILED();
        return node;
    }
    for (const ArString& element : path) {
        ArString name, value;
        ArConfig::splitNameValue(element, name, value);
        if (name.equalsIgnoreCase(u"UserList") || name.equalsIgnoreCase(u"HTTPCommands"))
            return m_adminRoot;
    }
    return m_serverRoot;
}

// Gives an empty path instead of throwing when the executable's folder cannot be determined.
ArString ArServerConfig::defaultConfigPath()
{
    ArString folder;
    try {
        ArFileUtil::getExecutableDirectory(folder);
    } catch (const ArException&) {
        return ArString();
    }
    return folder + u"/conf/Server.xml";
}

// Returns an empty text when no argument is needed or the path cannot be used. Otherwise the
// result starts with a space, so it can be appended directly to a command line.
ArString ArServerConfig::confArgument(const ArString& path)
{
    ArString result;
    if (path.isEmpty() || path.equals(defaultConfigPath()))
        return result;
    ArString p = path;
    p.trim();
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    // The second trim removes blanks that stood inside the quotes.
    if (p.length() > 1 && p.charAt(0) == u'"' && p.charAt(p.length() - 1) == u'"') {
        p = p.mid(1, p.length() - 2);
        p.trim();
    }
    // A quote left inside would end the quoted argument early and split it.
    if (p.find(u'"') >= 0 || p.length() <= 4)
        return result;
    ArString folder;
    try {
        ArFileUtil::getExecutableDirectory(folder);
    } catch (const ArException&) {
        return result;
    }
    ArString resolved;
    ArFileUtil::combinePath(folder, p, resolved, true, true);
    result = ArString(u" -conf \"") + resolved + u"\"";
    return result;
}
