// ArServerConfig: the two family-wide configuration files of a server process, Server.xml and
// Admin.xml, as loaded trees, with their paths and the configuration folder.
//
// The process root owns one and loads it before anything else is configured; everything else
// reads it through the root. The configuration folder is also where HttpCache.xml, the adaptor
// folders and the configuration symbols are looked for.
//
// Not synchronised: loaded on the main thread at start-up and only read afterwards.
#pragma once

#include "util/core/ArConfigNode.h"
#include "util/core/ArString.h"

#include <vector>

class ArServerConfig {
public:
    // Kinds of getRoot.
    static constexpr int kServerRoot = 0;
    static constexpr int kAdminRoot = 1;

    // Both roots null, every text empty.
    ArServerConfig();
    ~ArServerConfig();
    ArServerConfig(const ArServerConfig&) = delete;
    ArServerConfig& operator=(const ArServerConfig&) = delete;

    // Loads the files, replacing what an earlier load held:
    //  1. The Server.xml path is AR_CONF_FILE ("\" read as "/"); when that is unset or empty,
    //     `folder` (empty: the executable's folder) + "/conf/Server.xml".
    //  2. No file there: the error msgid::kConfigFileMissing (category 258) with the path; false.
    //  3. The configuration folder becomes the path up to its last "/" ("/" for a file at the
    //     root; a bare file name keeps the folder, "." when it was empty), the configuration
    //     symbols are rebuilt for it (a Substitution.xml there that does not parse: the error
    //     msgid::kConfigFileUnreadable with "Substitution.xml", false), and Server.xml is read
    //     (".." allowed).
    //  4. "Admin.xml" in that folder is read when it exists; when it does not parse: the error
    //     msgid::kConfigFileUnreadable with "Admin.xml", false. A missing Admin.xml is fine.
    //  5. Server.xml did not parse: msgid::kConfigFileUnreadable with "Server.xml", false.
    // A file that stops early does not parse. True when every step read what it found. Throws
    // ArException only when the executable's folder is needed and cannot be read.
    bool load(const ArString& folder);

    // kServerRoot: Server.xml's root. kAdminRoot: Admin.xml's root, or Server.xml's when no
    // Admin.xml was loaded. Any other kind: Server.xml's root, after a failed check when an
    // Admin.xml was loaded.
    ArConfigNodePtr getRoot(int kind) const;

    // The element at `path` (element names, each optionally "name:value" to pick the child whose
    // "name" attribute is value; exact case), searched in Server.xml, then in Admin.xml; null
    // when neither holds it.
    ArConfigNodePtr lookup(const std::vector<ArString>& path) const;
    // The root of the file in which the element at `path` lives: the topmost ancestor of what
    // lookup found (a failed check when that is neither loaded root). Found nowhere: the
    // Admin.xml root (null without Admin.xml) when an element of the path is named "UserList"
    // or "HTTPCommands" (any case), else the Server.xml root.
    ArConfigNodePtr fileRootOf(const std::vector<ArString>& path) const;

    // The Server.xml path load used (also after a failed load, so the caller can name it).
    const ArString& getConfigFilePath() const { return m_configFilePath; }
    // The Admin.xml path of the configuration folder (whether or not the file exists).
    const ArString& getAdminFilePath() const { return m_adminFilePath; }
    // The configuration file's folder, without a trailing "/" (except for "/" itself).
    const ArString& getConfigFolder() const { return m_configFolder; }
    // After a failed load: the full path of the file that was missing or did not parse (the
    // first one when both did not); empty after a successful load.
    const ArString& getFailedFilePath() const { return m_failedFilePath; }
    // Why that file failed: "the file is missing" or the reader's problem text (for a document
    // that does not parse "line L, column C: <reason>"); empty after a successful load.
    const ArString& getFailureReason() const { return m_failureReason; }

    // The executable's folder + "/conf/Server.xml"; empty when the folder cannot be read.
    static ArString defaultConfigPath();

    // The command-line fragment that hands `path` on to another process of the family:
    // empty for an empty path or defaultConfigPath itself (exact case). Otherwise the path is
    // trimmed and loses one pair of enclosing double quotes (then trimmed again); a path that
    // still holds a double quote, or has 4 characters or fewer, gives empty. Else " -conf "
    // followed by the path resolved against the executable's folder, in double quotes.
    static ArString confArgument(const ArString& path);

private:
    static ArConfigNodePtr lookupIn(const ArConfigNodePtr& root, const std::vector<ArString>& path);
    void fail(uint32_t id, const ArString& parameter, const ArString& path, const ArString& reason);

    ArConfigNodePtr m_serverRoot;
    ArConfigNodePtr m_adminRoot;
    ArString m_configFilePath;
    ArString m_adminFilePath;
    ArString m_configFolder;
    ArString m_failedFilePath;
    ArString m_failureReason;
};
