// TlsFixtures: certificates, keys and Diffie-Hellman files made with the openssl tool once
// per test process in a temporary folder (no private key lives in the tree), and the small
// helpers the TLS tests share.
//
// Files: ca.pem/ca.key (test CA), server.pem/server.key (CN=localhost, by the CA),
// server-enc.key (the same key under kPhrase), client.pem/client.key (by the CA),
// stranger.pem/stranger.key (self-signed, trusted by nobody), wrong.key (matches nothing),
// weak.pem/weak.key (1024-bit RSA), sha1.pem (server key, SHA-1 signature by the CA),
// bad-ca.pem (no certificate), cafolder/ (the CA, rehashed), dh512.pem, dh1024.pem,
// dh2048.pem (the named 2048-bit group; 1024 in the quick DSA-style form).
#pragma once

#include "util/core/ArConfig.h"
#include "util/core/ArReport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace tlstest {

// The pass phrase of server-enc.key; its Base64 form holds a "/" (written "-" as well).
constexpr const char* kPhrase = "pass??phrase";
constexpr const char* kPhraseBase64 = "cGFzcz8/cGhyYXNl";
constexpr const char* kPhraseBase64Dash = "cGFzcz8-cGhyYXNl";

inline int run(const std::string& command)
{
    return std::system(command.c_str());
}

// A new empty folder under /tmp.
inline std::string makeTempFolder(const char* prefix)
{
    std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

inline void removeFolder(const std::string& folder)
{
    if (folder.rfind("/tmp/", 0) == 0)
        run("rm -rf '" + folder + "'");
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The folder of the fixture files, made on first use (empty when the tool failed).
inline const std::string& folder()
{
    // Removed when the test process ends.
    struct Holder {
        std::string path;
        ~Holder() { removeFolder(path); }
    };
    static const Holder made{[] {
        std::string f = makeTempFolder("tlsfixtures");
        const std::string q = "cd '" + f + "' && ";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
        const std::string steps =
            q + "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 30 -sha256 -subj '/CN=Test CA'" +
            " && openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=localhost" +
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256"
            " -out server.pem" +
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -days 30 -sha1 -out sha1.pem" +
            " && openssl req" + ec + "-keyout client.key -out client.csr -subj /CN=client" +
            " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -days 30 -sha256 -out client.pem" +
            " && openssl req -x509" + ec + "-keyout stranger.key -out stranger.pem -days 30 -subj /CN=stranger" +
            " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out wrong.key" +
            " && openssl pkey -in server.key -aes256 -passout 'pass:" + kPhrase + "' -out server-enc.key" +
            " && openssl req -x509 -newkey rsa:1024 -nodes -keyout weak.key -out weak.pem -days 30 -subj /CN=weak" +
            " && echo 'not a certificate' > bad-ca.pem" +
            " && mkdir cafolder && cp ca.pem cafolder/ && openssl rehash cafolder" +
            " && openssl dhparam -out dh512.pem 512" +
            " && openssl dhparam -dsaparam -out dh1024.pem 1024" +
            " && openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh2048.pem";
        if (f.empty() || run("(" + steps + ") >/dev/null 2>&1") != 0) {
            removeFolder(f);
            return std::string();
        }
        return f;
    }()};
    return made.path;
}

inline std::string file(const char* name)
{
    return folder() + "/" + name;
}

// A stand-in for the executable's folder: the three dh files and a "certs" folder that
// trusts the test CA. The fixture folder itself is one without "certs".
inline const std::string& exeFolder()
{
    static const std::string made = [] {
        if (folder().empty())
            return std::string();
        const std::string f = folder() + "/exe";
        const std::string steps = "mkdir -p '" + f + "' && cp -r '" + folder() + "/cafolder' '" + f + "/certs' && cp '" +
                                  folder() + "'/dh*.pem '" + f + "/'";
        return run(steps) == 0 ? f : std::string();
    }();
    return made;
}

// Copies the named fixture files into `to`.
inline bool copyFiles(const std::string& to, std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (run("cp '" + file(n) + "' '" + to + "/'") != 0)
            return false;
    return true;
}

// A configuration tree from XML text (its root element).
inline ArConfigNodePtr parseXml(const std::string& xml)
{
    return ArConfig::processString(ArString(xml.c_str()));
}

// Trace level 4 for a test's scope.
class TraceLevel {
public:
    explicit TraceLevel(int level) : m_previous(arreport::verboseLevel()) { arreport::setVerboseLevel(level); }
    ~TraceLevel() { arreport::setVerboseLevel(m_previous); }

private:
    int m_previous;
};

inline std::string narrow(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

} // namespace tlstest

namespace tlstest {

// PYL_IPC_DIR set to a new private folder for a test's scope (the process locks live there).
class IpcDirScope {
public:
    IpcDirScope() : m_folder(makeTempFolder("tlsipc"))
    {
        if (const char* v = std::getenv("PYL_IPC_DIR")) {
            m_hadOld = true;
            m_old = v;
        }
        ::setenv("PYL_IPC_DIR", m_folder.c_str(), 1);
    }
    ~IpcDirScope()
    {
        if (m_hadOld)
            ::setenv("PYL_IPC_DIR", m_old.c_str(), 1);
        else
            ::unsetenv("PYL_IPC_DIR");
        removeFolder(m_folder);
    }
    IpcDirScope(const IpcDirScope&) = delete;
    IpcDirScope& operator=(const IpcDirScope&) = delete;

private:
    std::string m_folder;
    bool m_hadOld = false;
    std::string m_old;
};

// A folder under /tmp for one test, removed afterwards.
class TempFolder {
public:
    explicit TempFolder(const char* prefix = "tlstest") : m_path(makeTempFolder(prefix)) {}
    ~TempFolder()
    {
        run("chmod -R u+w '" + m_path + "' 2>/dev/null");
        removeFolder(m_path);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

} // namespace tlstest
