/*
 * Exercises the disk cache entry against real files in a temporary folder, from the choice of the
 * cache folder to the removal of leftovers. An entry is a pair of files: the body under the key's
 * own path and the header block beside it with ".cxi" added. A store goes through create, write,
 * close and commit, and the pair can be opened once the commit has succeeded. While a store runs,
 * its data has no name or a ".cxi~" name, and the header is written to a ".cxi~h" file at commit.
 * The write function, clock, executable folder and use of nameless files are process-wide settings
 * that the tests replace and must put back.
 */
#include "server/httpcache/ArHttpCacheEntry.h"

#include "tests/server/httpcache/ConsoleCapture.h"
#include "tests/util/core/PoolThreads.h"
#include "tests/util/core/ReportCapture.h"
#include "util/core/ArException.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArPool.h"
#include "util/core/MessageIds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A relayed response header block: the spellings the filter must see through, in canonical,
// lower-case and no-space forms, and the lines it keeps.
const std::string kRelayedHeader = "HTTP/1.1 200 OK\r\n"
                                   "Content-Type: video/x-flv\r\n"
                                   "Content-Length: 10\r\n"
                                   "Transfer-Encoding: chunked\r\n"
                                   "transfer-encoding: chunked\r\n"
                                   "Transfer-Encoding:chunked\r\n"
                                   "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
                                   "date:now\r\n"
                                   "Set-Cookie: a=b\r\n"
                                   "set-cookie: c=d\r\n"
                                   "SET-COOKIE:e=f\r\n"
                                   "Connection: Keep-Alive\r\n"
                                   "connection:close\r\n"
                                   "Keep-Alive: timeout=5\r\n"
                                   "keep-alive:max=2\r\n"
                                   "Accept-Ranges: bytes\r\n"
                                   "accept-ranges:none\r\n"
                                   "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
                                   "X-Kestra-Cache: /k\r\n"
                                   "x-kestra-public-map: /a/,/b/\r\n"
                                   "X-Kestra-Private-Map:/p/,/k/\r\n"
                                   "ETag: \"x\"\r\n"
                                   "content-length:10\r\n"
                                   "X-Hidden: a\nSet-Cookie: z=y\r\n"
                                   "X-HttpCache-Host: proxy\r\n"
                                   "x-httpcache: v1.0\r\n"
                                   "X-HTTPCACHE:v1.0\r\n"
                                   "X-Dated: 1\r\n"
                                   "X-Kestra: kept\r\n"
                                   "\r\n";
// What the filter makes of the block above. Content-Length lines come out as X-Length with the
// rest of the line untouched, so both "X-Length: 10" and "X-Length:10" appear. The X-Hidden line
// goes as a whole because a bare LF inside it hides a Set-Cookie. X-Dated and X-Kestra stay, since
// they merely resemble dropped names. The closing empty line is not stored.
const std::string kStoredHeader = "HTTP/1.1 200 OK\r\n"
                                  "Content-Type: video/x-flv\r\n"
                                  "X-Length: 10\r\n"
                                  "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
                                  "ETag: \"x\"\r\n"
                                  "X-Length:10\r\n"
                                  "X-Dated: 1\r\n"
                                  "X-Kestra: kept\r\n";
// Declares 3 bytes, so a store using this header commits only with a 3-byte body such as "abc" or
// "two".
const std::string kSmallHeader = "HTTP/1.1 200 OK\r\nX-Length: 3\r\n";

std::string lengthHeader(long long length)
{
    return "HTTP/1.1 200 OK\r\nX-Length: " + std::to_string(length) + "\r\n";
}

std::string utf8(const ArString& text)
{
    // The conversion to std::string stops at the first NUL, so a key with an embedded NUL is shown
    // cut short in traces.
    return text.toUTF8().c_str();
}

std::string bytesOf(const ArBuffer& view)
{
    return std::string(reinterpret_cast<const char*>(view.beginPtr()), view.length());
}

ArBuffer bufferOf(const std::string& bytes)
{
    // The extra byte keeps the block from having size zero for an empty string; the view still
    // covers just the given bytes. The local pointer ends with this function, so the returned
    // buffer has to hold the block by itself.
    ArMemoryPtr block(static_cast<uint32_t>(bytes.size() + 1), nullptr);
    std::memcpy(block->data(), bytes.data(), bytes.size());
    return ArBuffer(block.get(), 0, static_cast<uint32_t>(bytes.size()));
}

// Lets the first write through (the body) and fails every later one with EIO (the header
// file written at commit).
void failWritesAfterTheFirst()
{
    // A static local can be used by the lambda without a capture, so the lambda still converts to
    // a plain function pointer. It is reset on each call because the count would otherwise carry
    // over from an earlier test. The body has to be stored in one piece: a second piece would be
    // call 2 and fail in place of the header.
    static int calls;
    calls = 0;
    ArHttpCacheEntry::setWriteFunctionForTest([](int fd, const void* data, size_t n) -> ssize_t {
        if (++calls == 1)
            return ::write(fd, data, n);
        errno = EIO;
        return -1;
    });
}

class ArHttpCacheEntryTest : public ::testing::Test {
protected:
    ArHttpCacheEntryTest()
    {
        char pattern[] = "/tmp/httpcache-entry-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        m_root = made != nullptr ? made : "";
        // The executable's folder is a subfolder of the temporary root, so tests can also place
        // files outside it, and the destructor still removes everything with one call.
        m_exe = m_root + "/bin";
        EXPECT_EQ(mkdir(m_exe.c_str(), 0755), 0);
        ArHttpCacheEntry::setExecutableFolderForTest(ArString(m_exe.c_str()));
        // setupFolder prints the folder it uses; the capture keeps that out of the test output.
        ConsoleCapture quiet;
        EXPECT_TRUE(ArHttpCacheEntry::setupFolder(ArString(u"cache")));
        m_cache = m_exe + "/cache";
    }
    ~ArHttpCacheEntryTest() override
    {
        // These settings outlive the fixture object, so they are restored here for the next test
        // even when an assertion ended this one early.
        ArHttpCacheEntry::setWriteFunctionForTest(nullptr);
        ArHttpCacheEntry::setAnonymousFilesForTest(true);
        ArHttpCacheEntry::setExecutableFolderForTest(ArString());
        if (!m_root.empty())
            ArFileUtil::removeAll(ArString(m_root.c_str()));
    }

    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void put(const std::string& path, const std::string& bytes)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    static bool exists(const std::string& path)
    {
        struct stat st;
        // lstat does not follow links, so a link counts as existing whatever its target.
        return lstat(path.c_str(), &st) == 0;
    }
    static mode_t modeOf(const std::string& path)
    {
        struct stat st;
        // A missing file gives 0, which no expected mode equals.
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    // Stores `body` under `key` through the whole write path; the commit's result.
    static bool store(const char16_t* key, const std::string& header, const std::vector<std::string>& body)
    {
        ArHttpCacheEntryPtr entry = ArHttpCacheEntry::create(ArString(key), bufferOf(header));
        if (!entry)
            return false;
        // The results of the writes are ignored on purpose: a failed write marks the entry as
        // failed, and the commit then returns false.
        for (const std::string& piece : body)
            entry->write(bufferOf(piece));
        entry->close();
        return entry->commit();
    }

    // The files below the cache folder, as relative paths.
    std::vector<std::string> files() const
    {
        std::vector<std::string> out;
        listInto(m_cache, "", out);
        return out;
    }
    static void listInto(const std::string& folder, const std::string& prefix, std::vector<std::string>& out)
    {
        std::vector<std::string> names;
        if (DIR* dir = opendir(folder.c_str())) {
            while (const dirent* e = readdir(dir)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.emplace_back(e->d_name);
            }
            closedir(dir);
        }
        // readdir gives names in no particular order; sorting makes the lists comparable. Folders
        // appear only through the files in them, so an empty folder is invisible to files().
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            struct stat st;
            const std::string full = folder + "/" + n;
            // With lstat a link to a folder is listed as a file and not entered, so a link that
            // leads out of the cache cannot pull foreign files into the list.
            if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                listInto(full, prefix + n + "/", out);
            else
                out.push_back(prefix + n);
        }
    }

    std::string m_root;
    std::string m_exe;
    std::string m_cache;
};

TEST_F(ArHttpCacheEntryTest, SetupFolder)
{
    const std::string absolute = m_root + "/abs/cache";
    // Relative names are placed below the executable's folder, and backslashes, doubled
    // separators, "./" and a trailing separator are normalised away. The second row names the same
    // folder as the first in another spelling, so it already exists and the "creating it" line is
    // missing. An absolute path is used as it is.
    const struct {
        std::string configured;
        std::string folder;
        bool created;
    } cases[] = {
        {"cache/http", m_exe + "/cache/http", true},
        {"cache\\http\\", m_exe + "/cache/http", false},
        {"./x//y/", m_exe + "/x/y", true},
        {absolute, absolute, true},
        {absolute, absolute, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        ConsoleCapture console;
        EXPECT_TRUE(ArHttpCacheEntry::setupFolder(ArString(c.configured.c_str())));
        EXPECT_EQ(console.text(), "HttpCache folder: " + c.folder + "\n" +
                                      (c.created ? "... Folder does not exists: creating it.\n" : ""));
        EXPECT_EQ(utf8(ArHttpCacheEntry::folder()), c.folder);
        EXPECT_TRUE(ArFileUtil::isDirectory(ArString(c.folder.c_str())));
    }
}

// A folder that would let client-chosen keys reach the process's own files is refused, and
// nothing is cached afterwards.
TEST_F(ArHttpCacheEntryTest, SetupFolderRefusesDotDotAndTheExecutableFolder)
{
    const struct {
        const char* configured;
        const char* reason;
    } cases[] = {
        {"..", "has a '..' component"},
        {"../conf", "has a '..' component"},
        {"cache\\..\\..", "has a '..' component"},
        {"", "is the executable's folder"},
        {".", "is the executable's folder"},
        {"./", "is the executable's folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        ReportCapture reports;
        ConsoleCapture console;
        EXPECT_FALSE(ArHttpCacheEntry::setupFolder(ArString(c.configured)));
        ArString shown(c.configured);
        // The message shows the configured name with normalised separators, so "cache\..\.." is
        // expected as "cache/../..".
        ArFileUtil::normalizeSeparators(shown);
        const std::string message = "HttpCache folder '" + utf8(shown) + "' " + c.reason + ": caching is off";
        // The leading number and the source line vary, so the pattern accepts any digits there and
        // captures the message for an exact comparison.
        const std::regex line("\\*\\*\\* [0-9]+ - Exception at "
                              "server/httpcache/ArHttpCacheEntry\\.cpp:[0-9]+ : (.*) \\*\\*\\*\n");
        std::smatch match;
        const std::string printed = console.text();
        ASSERT_TRUE(std::regex_match(printed, match, line)) << printed;
        EXPECT_EQ(match[1].str(), message);
        const auto events = reports.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, arreport::EventKind::Error);
        EXPECT_EQ(events[0].category, 276);
        EXPECT_EQ(events[0].id, msgid::kText);
        EXPECT_EQ(events[0].level, arreport::kReport);
        ASSERT_EQ(events[0].params.size(), 1u);
        EXPECT_EQ(ArString(events[0].params[0].c_str()).toUTF8().c_str(), message);
        // The refusal also clears the folder that the fixture had set up. With no folder, create
        // and open return null instead of falling back to the earlier cache.
        EXPECT_TRUE(ArHttpCacheEntry::folder().isEmpty());
        EXPECT_FALSE(ArHttpCacheEntry::create(ArString(u"/Server.xml"), bufferOf(kSmallHeader)));
        EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/Server.xml"), ArMemoryPtr()));
    }
    EXPECT_FALSE(exists(m_exe + "/Server.xml.cxi~"));
}

TEST_F(ArHttpCacheEntryTest, KeysAndRefusals)
{
    // Runs of separators and backslashes count as one slash, and a missing leading slash is
    // supplied. All five spellings therefore share one entry.
    for (const char16_t* key : {u"/a/b", u"/a//b", u"/a\\b", u"//a///b", u"a/b"})
        EXPECT_EQ(utf8(ArHttpCacheEntry::entryPath(ArString(key))), m_cache + "/a/b");
    EXPECT_EQ(utf8(ArHttpCacheEntry::entryPath(ArString(u"/"))), m_cache + "/");

    ASSERT_TRUE(store(u"/a/b", kSmallHeader, {"abc"}));
    // create returns null because the entry is already stored under its canonical path; open finds
    // it through the same path.
    for (const char16_t* key : {u"/a//b", u"/a\\b"}) {
        EXPECT_FALSE(ArHttpCacheEntry::create(ArString(key), bufferOf(kSmallHeader))) << "the same entry";
        EXPECT_TRUE(ArHttpCacheEntry::open(ArString(key), ArMemoryPtr()));
    }
    EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/A/b"), ArMemoryPtr())) << "case-sensitive";

    // The explicit length of 4 keeps the NUL inside the key. Taken as a C string it would end
    // after "/a" and name a different file.
    const std::u16string withNul(u"/a\0b", 4);
    // Refused are keys that name no file (empty or ending in a separator), keys with a "." or ".."
    // component, keys with ".cxi" in any component, which would collide with the cache's own
    // files, and keys with a NUL. "/x.cxibak/y" shows that ".cxi" need not stand at the end of a
    // component.
    const ArString refused[] = {
        ArString(u"/"),
        ArString(u"/a/"),
        ArString(u"/a/../b"),
        ArString(u"/./a"),
        ArString(u"/a\\..\\b"),
        ArString(u"/x.cxi"),
        ArString(u"/x.cxibak/y"),
        ArString(u""),
        ArString(u"/a\\"),
        ArString(u".."),
        ArString(u"/b.cxi~"),
        ArString(u"/a/b.cxi"),
        ArString(withNul.data(), static_cast<int64_t>(withNul.size())),
    };
    const std::vector<std::string> before = files();
    for (const ArString& key : refused) {
        SCOPED_TRACE(utf8(key));
        EXPECT_FALSE(ArHttpCacheEntry::create(key, bufferOf(kSmallHeader)));
        EXPECT_FALSE(ArHttpCacheEntry::open(key, ArMemoryPtr()));
    }
    // The refusals must not leave so much as a temporary behind, inside the cache or above it.
    EXPECT_EQ(files(), before);
    EXPECT_FALSE(exists(m_exe + "/b.cxi~"));

    // Bytes Windows forbade are ordinary here; a component the file system refuses is not stored.
    EXPECT_TRUE(store(u"/c:d|e?f", kSmallHeader, {"xyz"}));
    // Common Linux file systems limit a name to 255 bytes, so a component of 256 cannot be
    // created. The store fails as a whole and leaves no trace in the list below.
    EXPECT_FALSE(store((u"/" + std::u16string(256, u'n')).c_str(), kSmallHeader, {"xyz"}));
    EXPECT_EQ(files(), (std::vector<std::string>{"a/b", "a/b.cxi", "c:d|e?f", "c:d|e?f.cxi"}));
}

// Paths of ordinary length are built and opened on the stack; longer ones and wide keys must
// name the same files as the general file calls do.
TEST_F(ArHttpCacheEntryTest, LongAndWideKeys)
{
    std::u16string deep(u"/");
    // The backslash between the two long parts has to become a slash in the long form too, as it
    // does for short keys.
    deep.append(200, u'd').append(u"\\").append(1000, u'e');
    EXPECT_EQ(utf8(ArHttpCacheEntry::entryPath(ArString(deep.c_str()))),
              m_cache + "/" + std::string(200, 'd') + "/" + std::string(1000, 'e'));
    std::u16string tooLong;
    for (int i = 0; i < 60; ++i)
        tooLong.append(u"/").append(200, u'\u00e9'); // 2 bytes each: far beyond the stack buffer
    // 60 components of 401 bytes make 24060 bytes. Such a path must give a plain miss, not a cut
    // path that could name another file.
    EXPECT_FALSE(ArHttpCacheEntry::open(ArString(tooLong.c_str()), ArMemoryPtr()));

    ASSERT_TRUE(store(u"/caf\u00e9/\u65e5\u672c", lengthHeader(4), {"wide"}));
    // On disk the names are UTF-8 bytes. The lookup below uses backslashes, so conversion and
    // normalisation are tested together.
    EXPECT_TRUE(exists(m_cache + "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.cxi"));
    ArHttpCacheEntryPtr entry = ArHttpCacheEntry::open(ArString(u"\\caf\u00e9\\\u65e5\u672c"), ArMemoryPtr());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->bodySize(), 4);
    EXPECT_EQ(utf8(entry->path()), m_cache + "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac");
}

TEST_F(ArHttpCacheEntryTest, RoundTrip)
{
    ArMemoryPool pool(arpool::kLargeMemPool, 65536, 100u << 20, 4096, 0.125f, 0.4f, 4096, 1024, 0.5f);
    ThreadCacheScope cache(arpool::kLargeMemPool);
    ArBuffer header = bufferOf(kRelayedHeader);
    ArHttpCacheEntry::filterHeaderForCache(header, &pool);
    // The filter builds a new block from the given pool and puts it into `header`; it does not
    // edit the old bytes in place.
    EXPECT_EQ(header.memory()->pool(), &pool);
    EXPECT_EQ(bytesOf(header), kStoredHeader);

    ArHttpCacheEntryPtr entry = ArHttpCacheEntry::create(ArString(u"/media/clip.flv"), header);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->hasFailed());
    EXPECT_EQ(entry->bodySize(), 0);
    // The empty piece must succeed without ending or failing the store. Each view is compared
    // afterwards because the same buffer still has to go to the client.
    for (const char* piece : {"0123", "", "456", "789"}) {
        const ArBuffer view = bufferOf(piece);
        EXPECT_TRUE(entry->write(view));
        EXPECT_EQ(bytesOf(view), piece) << "the view is left for the client";
    }
    const std::string body = m_cache + "/media/clip.flv";
    EXPECT_FALSE(exists(body + ".cxi")) << "nothing is an entry before the commit";
    EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/media/clip.flv"), ArMemoryPtr()));
    entry->close();
    EXPECT_TRUE(entry->commit());
    // A finished entry cannot be committed again, and the second call must leave the files as they
    // are.
    EXPECT_FALSE(entry->commit()) << "once";
    entry.reset();

    EXPECT_EQ(read(body + ".cxi"), kStoredHeader);
    EXPECT_EQ(read(body), "0123456789");
    EXPECT_EQ(modeOf(body), 0600u);
    EXPECT_EQ(modeOf(body + ".cxi"), 0600u);
    EXPECT_EQ(files(), (std::vector<std::string>{"media/clip.flv", "media/clip.flv.cxi"}));

    // The caller supplies the block that the header file is read into, and the entry's header is a
    // view of that same block. It has 4096 bytes, the largest header file that opens.
    ArMemoryPtr block(4096, &pool);
    ArHttpCacheEntryPtr stored = ArHttpCacheEntry::open(ArString(u"/media//clip.flv"), block);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->header().memory().get(), block.get());
    EXPECT_EQ(bytesOf(stored->header()), kStoredHeader);
    EXPECT_EQ(stored->bodySize(), 10);
    EXPECT_FALSE(stored->write(bufferOf("x"))) << "read only";
    EXPECT_FALSE(stored->commit());
    // The chunk holds 4 bytes, so the 10-byte body takes at least three reads. The rewind after
    // each makes the block free for the next one.
    ArBuffer chunk(ArMemoryPtr(4, nullptr).get(), 0, 0);
    std::string got;
    for (int64_t n; (n = stored->read(chunk)) > 0; chunk.rewind())
        got += bytesOf(chunk);
    EXPECT_EQ(got, "0123456789");
    stored->close();
    // Reading after close gives -1, which callers can tell from the 0 that marks the end of the
    // body.
    EXPECT_EQ(stored->read(chunk), -1);
    EXPECT_EQ(read(body + ".cxi"), kStoredHeader) << "reading changes nothing";
}

TEST_F(ArHttpCacheEntryTest, OneStorePerKey)
{
    ArHttpCacheEntryPtr first = ArHttpCacheEntry::create(ArString(u"/k"), bufferOf(kSmallHeader));
    // While `first` lives, its key is taken although no entry exists yet, and that holds for every
    // spelling of the key tested here. discard() gives the key free, as the successful store below
    // shows.
    ASSERT_TRUE(first);
    EXPECT_FALSE(ArHttpCacheEntry::create(ArString(u"/k"), bufferOf(kSmallHeader))) << "being stored";
    EXPECT_FALSE(ArHttpCacheEntry::create(ArString(u"//k"), bufferOf(kSmallHeader))) << "same entry";
    EXPECT_TRUE(first->write(bufferOf("one")));
    first->discard();
    EXPECT_TRUE(files().empty()) << "a discarded store leaves nothing";

    ASSERT_TRUE(store(u"/k", kSmallHeader, {"two"}));
    EXPECT_FALSE(ArHttpCacheEntry::create(ArString(u"/k"), bufferOf(kSmallHeader))) << "stored";
    EXPECT_EQ(read(m_cache + "/k"), "two");

    // A store that began before another one committed loses: the first entry stays.
    std::remove((m_cache + "/k.cxi").c_str());
    ArHttpCacheEntryPtr late = ArHttpCacheEntry::create(ArString(u"/k"), bufferOf(kSmallHeader));
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->write(bufferOf("late")));
    put(m_cache + "/k.cxi", kSmallHeader);
    EXPECT_FALSE(late->commit());
    // The losing commit must not have put its own body in place: "late" beside the other store's
    // header would be a mixed pair.
    EXPECT_EQ(read(m_cache + "/k"), "two");
    EXPECT_EQ(files(), (std::vector<std::string>{"k", "k.cxi"}));
}

TEST_F(ArHttpCacheEntryTest, FailedStoresCommitNothing)
{
    {
        SCOPED_TRACE("the temporary body cannot be opened");
        // With named temporaries the body goes to "d.cxi~", and a folder of that name makes
        // opening it fail. create still returns an entry, already marked as failed, so the caller
        // can go on relaying without a special case.
        ArHttpCacheEntry::setAnonymousFilesForTest(false);
        ASSERT_EQ(mkdir((m_cache + "/d.cxi~").c_str(), 0755), 0);
        ArHttpCacheEntryPtr entry = ArHttpCacheEntry::create(ArString(u"/d"), bufferOf(kSmallHeader));
        ASSERT_TRUE(entry);
        EXPECT_TRUE(entry->hasFailed());
        EXPECT_FALSE(entry->write(bufferOf("abc")));
        EXPECT_FALSE(entry->commit());
        EXPECT_FALSE(exists(m_cache + "/d.cxi"));
        EXPECT_FALSE(exists(m_cache + "/d"));
        rmdir((m_cache + "/d.cxi~").c_str());
        ArHttpCacheEntry::setAnonymousFilesForTest(true);
    }
    {
        SCOPED_TRACE("a write fails");
        ArHttpCacheEntry::setWriteFunctionForTest([](int, const void*, size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        });
        ArHttpCacheEntryPtr entry = ArHttpCacheEntry::create(ArString(u"/w"), bufferOf(kSmallHeader));
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->write(bufferOf("abc")));
        EXPECT_TRUE(entry->hasFailed());
        ArHttpCacheEntry::setWriteFunctionForTest(nullptr);
        // The write function works again here. The refusal comes from the entry's own state, since
        // storing "def" after the lost "abc" would leave a body with a hole.
        EXPECT_FALSE(entry->write(bufferOf("def"))) << "a failed entry stays failed";
        entry->close();
        EXPECT_FALSE(entry->commit());
    }
    {
        SCOPED_TRACE("the header file cannot be written");
        // The single piece "abc" is the first write and succeeds; the header is the second and
        // gets EIO. The body alone must not become an entry.
        failWritesAfterTheFirst();
        EXPECT_FALSE(store(u"/h", kSmallHeader, {"abc"}));
        ArHttpCacheEntry::setWriteFunctionForTest(nullptr);
        EXPECT_FALSE(exists(m_cache + "/h.cxi"));
    }
    {
        // In turn: an empty block, one without a status line, and one whose last line has no CR
        // LF. The commit rejects them by the same form that open demands.
        SCOPED_TRACE("a header block that is not a stored one");
        for (const std::string& header :
             {std::string(), std::string("X-Length: 3\r\n"), std::string("HTTP/1.1 200 OK\r\nX: cut")})
            EXPECT_FALSE(store(u"/b", header, {"abc"}));
    }
    EXPECT_EQ(files(), std::vector<std::string>{});
}

// Short writes and interruptions are written through.
TEST_F(ArHttpCacheEntryTest, ShortWrites)
{
    // Every third call is interrupted and the others take at most 2 bytes. For "0123456" that
    // means 2, 2, interrupted, 2 and 1 bytes. Treating a short count or EINTR as failure would
    // lose the store; restarting from the beginning would repeat bytes.
    ArHttpCacheEntry::setWriteFunctionForTest([](int fd, const void* data, size_t n) -> ssize_t {
        static int calls;
        if (++calls % 3 == 0) {
            errno = EINTR;
            return -1;
        }
        return ::write(fd, data, n < 2 ? n : 2);
    });
    EXPECT_TRUE(store(u"/s", kStoredHeader, {"0123456", "789"}));
    ArHttpCacheEntry::setWriteFunctionForTest(nullptr);
    EXPECT_EQ(read(m_cache + "/s"), "0123456789");
    EXPECT_EQ(read(m_cache + "/s.cxi"), kStoredHeader);
}

// Header files on disk are untrusted: what is not a stored header block opens as a miss.
TEST_F(ArHttpCacheEntryTest, BrokenEntriesOpenAsNull)
{
    // The status line with its CR LF takes 17 bytes, and "X: " with the closing CR LF takes 5, so
    // 4074 filler bytes bring the block to exactly 4096. One byte more must not open, which shows
    // that an oversized file is a miss and is not cut to fit.
    const std::string longest = "HTTP/1.1 200 OK\r\nX: " + std::string(4096 - 17 - 5, 'v') + "\r\n";
    ASSERT_EQ(longest.size(), 4096u);
    const struct {
        const char* what;
        std::string header;
        bool opens;
    } cases[] = {
        {"empty", "", false},
        {"4096 bytes", longest, true},
        {"4097 bytes", longest + "\n", false},
        {"no status line", "X-Length: 3\r\n", false},
        {"status line without CR LF", "HTTP/1.1 200 OK", false},
        {"status line with CR alone", "HTTP/1.1 200 OK\rX: y\r\n", false},
        {"last line cut", "HTTP/1.1 200 OK\r\nX: y", false},
        {"not HTTP", "HTTPS 200 OK\r\n", false},
        {"well formed", kStoredHeader, true},
    };
    // The body is 10 bytes long to agree with the X-Length of kStoredHeader; any other size would
    // make the last row a miss for the wrong reason.
    put(m_cache + "/e", "0123456789");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(m_cache + "/e.cxi", c.header);
        ArHttpCacheEntryPtr entry = ArHttpCacheEntry::open(ArString(u"/e"), ArMemoryPtr());
        EXPECT_EQ(static_cast<bool>(entry), c.opens);
        if (entry) {
            EXPECT_EQ(bytesOf(entry->header()), c.header);
            EXPECT_EQ(entry->bodySize(), 10);
        }
    }
    std::remove((m_cache + "/e").c_str());
    EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/e"), ArMemoryPtr())) << "no body file";
    ASSERT_EQ(mkdir((m_cache + "/e").c_str(), 0755), 0);
    EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/e"), ArMemoryPtr())) << "the body is a folder";

    put(m_cache + "/f", "abc");
    EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/f"), ArMemoryPtr())) << "a body without header file";
    ASSERT_EQ(mkdir((m_cache + "/f.cxi").c_str(), 0755), 0);
    EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/f"), ArMemoryPtr())) << "the header file is a folder";
    // Opening a FIFO for reading normally waits for a writer. No writer ever comes here, so an
    // open that waited would hang the test.
    ASSERT_EQ(mkfifo((m_cache + "/g.cxi").c_str(), 0600), 0);
    put(m_cache + "/g", "abc");
    EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/g"), ArMemoryPtr())) << "a FIFO neither blocks nor opens";
}

// Opens go through a kept descriptor of the entry's directory: a directory moved away or
// replaced meanwhile must neither go on serving its old entries nor hide the new ones.
TEST_F(ArHttpCacheEntryTest, ReplacedDirectoryIsSeenAfresh)
{
    // The pair is written by hand, so the entry exists without any store having run in this
    // process.
    ASSERT_EQ(mkdir((m_cache + "/d").c_str(), 0755), 0);
    put(m_cache + "/d/x", "one");
    put(m_cache + "/d/x.cxi", kSmallHeader);
    ArHttpCacheEntryPtr first = ArHttpCacheEntry::open(ArString(u"/d/x"), ArMemoryPtr());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bodySize(), 3);

    ASSERT_EQ(std::rename((m_cache + "/d").c_str(), (m_cache + "/old").c_str()), 0);
    // The kept descriptor still reaches the moved folder and its files. The miss proves that the
    // path itself is checked again before the descriptor is used.
    EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/d/x"), ArMemoryPtr())) << "the directory moved away";
    ASSERT_EQ(mkdir((m_cache + "/d").c_str(), 0755), 0);
    put(m_cache + "/d/x", "second");
    put(m_cache + "/d/x.cxi", "HTTP/1.1 200 OK\r\nX-Length: 6\r\n");
    ArHttpCacheEntryPtr second = ArHttpCacheEntry::open(ArString(u"/d/x"), ArMemoryPtr());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->bodySize(), 6);
    // An entry that is already open keeps its own view: it still reports the old body of 3 bytes
    // after the new one of 6 is in place.
    EXPECT_EQ(first->bodySize(), 3);
    ASSERT_EQ(ArFileUtil::removeAll(ArString((m_cache + "/d").c_str())), true);
    EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/d/x"), ArMemoryPtr())) << "the directory removed";
}

TEST_F(ArHttpCacheEntryTest, BodySizeBeyondFourGigabytesMinusOne)
{
    const std::string body = m_cache + "/big";
    const int fd = ::open(body.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The result is kept and checked after the close, so a failing assertion does not leave the
    // descriptor open. ftruncate sets the size without writing data, so the file takes almost no
    // space where sparse files are supported.
    const int truncated = ftruncate(fd, 3221225472LL);
    ::close(fd);
    ASSERT_EQ(truncated, 0) << "the temporary folder cannot hold a sparse 3 GiB file";
    put(body + ".cxi", lengthHeader(3221225472LL));
    ArHttpCacheEntryPtr entry = ArHttpCacheEntry::open(ArString(u"/big"), ArMemoryPtr());
    ASSERT_TRUE(entry);
    // 3221225472 is above 2147483647, the largest signed 32-bit value. Held in such an integer
    // anywhere between the header line, the file size and bodySize(), it would turn negative or
    // fail to match.
    EXPECT_EQ(entry->bodySize(), 3221225472LL);
}

// A store in progress is a file without a name, or a named temporary where the file system has
// no such files; either way nothing of it opens, and nothing stays when it is dropped.
TEST_F(ArHttpCacheEntryTest, UnfinishedStoresLeaveNoEntry)
{
    struct Case {
        bool anonymous;
        std::vector<std::string> whileStoring;
        std::vector<std::string> afterKilled; // what a store leaves after a killed process's files
    } cases[] = {
        // The killed process's header temporary waits for the sweep at start.
        {true, {}, {"u/v", "u/v.cxi", "u/v.cxi~h"}},
        {false, {"u/v.cxi~"}, {"u/v", "u/v.cxi"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.anonymous ? "without a name" : "named temporaries");
        if (c.anonymous) {
            // The folder's probe turns them on, and leaves nothing behind.
            ArHttpCacheEntry::setAnonymousFilesForTest(false);
            ConsoleCapture quiet;
            ASSERT_TRUE(ArHttpCacheEntry::setupFolder(ArString(u"cache")));
        } else {
            ArHttpCacheEntry::setAnonymousFilesForTest(false);
        }
        {
            ArHttpCacheEntryPtr entry = ArHttpCacheEntry::create(ArString(u"/u/v"), bufferOf(kSmallHeader));
            ASSERT_TRUE(entry);
            EXPECT_TRUE(entry->write(bufferOf("abc")));
            EXPECT_EQ(files(), c.whileStoring);
            EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/u/v"), ArMemoryPtr()));
        }
        // The block above ended without commit or discard; the destructor alone has to clean up.
        // The folder "u" may remain, since files() does not list folders.
        EXPECT_EQ(files(), std::vector<std::string>{}) << "destroyed without commit";

        // What a killed process leaves: both temporaries and a stale body.
        put(m_cache + "/u/v", "stale body");
        put(m_cache + "/u/v.cxi~", "half a body");
        put(m_cache + "/u/v.cxi~h", "HTTP/1.1 200 OK\r\nX-Len");
        // A body without a ".cxi" file is a miss, whatever temporaries lie beside it.
        EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/u/v"), ArMemoryPtr()));
        EXPECT_TRUE(store(u"/u/v", kSmallHeader, {"new"}));
        EXPECT_EQ(files(), c.afterKilled);
        EXPECT_EQ(read(m_cache + "/u/v"), "new");
        EXPECT_EQ(read(m_cache + "/u/v.cxi"), kSmallHeader);
        // Takes the folder away as well, so the second case starts without the files of the first.
        ASSERT_TRUE(ArFileUtil::removeAll(ArString((m_cache + "/u").c_str())));
    }
}

TEST_F(ArHttpCacheEntryTest, FilterHeaderForCache)
{
    {
        SCOPED_TRACE("a line without CR");
        ArBuffer header = bufferOf("HTTP/1.1 200 OK\r\nX-Length: 3");
        ConsoleCapture console;
        // The last line has no CR, so its end is unknown. The filter throws instead of storing a
        // line that may have been cut.
        EXPECT_THROW(ArHttpCacheEntry::filterHeaderForCache(header, nullptr), ArTunnelReadError);
        const std::regex line(
            "\\*\\*\\* [0-9]+ - Exception at server/httpcache/ArHttpCacheEntry\\.cpp:[0-9]+ : "
            "Header not terminated \\*\\*\\*\n");
        EXPECT_TRUE(std::regex_match(console.text(), line));
    }
    {
        SCOPED_TRACE("CR without LF ends a line too; the walk stops at the empty line");
        ArBuffer header = bufferOf("HTTP/1.0 200 OK\rA: 1\r\n\r\nB: 2\r\n");
        ArHttpCacheEntry::filterHeaderForCache(header, nullptr);
        // The bare CR after the status line is written back as CR LF, so the stored block has one
        // form of line end. "B: 2" follows the empty line and is already body, so it is left out.
        EXPECT_EQ(bytesOf(header), "HTTP/1.0 200 OK\r\nA: 1\r\n");
        EXPECT_EQ(header.memory()->pool(), nullptr);
        // Without a pool the block is allocated by itself, with the same 4096 bytes.
        EXPECT_EQ(header.memory()->capacity(), 4096u);
    }
    {
        SCOPED_TRACE("cut at a line boundary within 4096 bytes");
        std::string relayed = "HTTP/1.1 200 OK\r\n";
        // Each line is 21 bytes long. After the 17-byte status line, 194 of them fit: 17 + 194 *
        // 21 = 4091, and one more would make 4112.
        for (int i = 0; i < 200; ++i)
            relayed += "X-Field-" + std::to_string(1000 + i) + ": value\r\n";
        relayed += "\r\n";
        ArBuffer header = bufferOf(relayed);
        ArHttpCacheEntry::filterHeaderForCache(header, nullptr);
        const std::string stored = bytesOf(header);
        ASSERT_LE(stored.size(), 4096u);
        // Less than one line of room is left, so the filter fills the block as far as whole lines
        // allow; a cut inside a line would produce a block that open refuses.
        EXPECT_GT(stored.size(), 4096u - 21);
        EXPECT_EQ(relayed.compare(0, stored.size(), stored), 0);
        EXPECT_EQ(stored.substr(stored.size() - 2), "\r\n");
    }
}

} // namespace

namespace {

std::string textOf(const ReportCapture::Event& event)
{
    return event.params.empty() ? std::string() : utf8(ArString(event.params[0].c_str()));
}

// The cache's own diagnostics among the captured events: category 276, level 3.
std::vector<std::string> diagnostics(const ReportCapture& reports)
{
    std::vector<std::string> out;
    // The checks run on each captured event, so an unrelated report also fails the test instead of
    // being skipped. The list covers everything since the capture began: a second call returns the
    // earlier texts again.
    for (const ReportCapture::Event& e : reports.events()) {
        EXPECT_EQ(e.category, 276);
        EXPECT_EQ(e.id, msgid::kText);
        EXPECT_EQ(e.level, 3);
        out.push_back(textOf(e));
    }
    return out;
}

// The time that testClock hands to the cache, in milliseconds. Tests move it by hand, so the
// once-a-minute limit is tested without waiting.
int64_t g_now = 0;

int64_t testClock()
{
    return g_now;
}

} // namespace

// A body file of another size than its header says is never served: the key is a miss until
// it is stored anew, and the damage is reported once per key. A reply stored without a length
// (chunked) gets one at commit, so its body is checked as well.
TEST_F(ArHttpCacheEntryTest, BodyOfAnotherSizeIsAMissAndIsStoredAnew)
{
    // Which keys were already reported is remembered for the whole process, so a test that counts
    // reports has to start from an empty record.
    ArHttpCacheEntry::resetReportsForTest();
    const std::string chunkedHeader = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    ASSERT_TRUE(store(u"/c", chunkedHeader, {"0123", "456789"}));
    // The two pieces have 4 and 6 bytes. The header names no length, so the commit adds "X-Length:
    // 10" from what was really written.
    EXPECT_EQ(read(m_cache + "/c.cxi"), chunkedHeader + "X-Length: 10\r\n");
    // The header announces 4 bytes and 10 were written. The commit fails rather than create a pair
    // that open would reject at once.
    EXPECT_FALSE(store(u"/m", lengthHeader(4), {"0123456789"})) << "a header that says otherwise";
    EXPECT_FALSE(exists(m_cache + "/m"));

    const struct {
        const char* what;
        std::string header;
        std::string body; // what the body file is made to hold
    } cases[] = {
        {"truncated", kStoredHeader, "01234"},
        {"emptied", kStoredHeader, ""},
        {"grown", kStoredHeader, "0123456789+"},
        {"stored without a length, truncated", chunkedHeader, "0123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReportCapture reports;
        ASSERT_TRUE(store(u"/k", c.header, {"01234", "56789"}));
        // Overwrites the committed body behind the cache's back, so the header still says 10 while
        // the file has 5, 0, 11 or 4 bytes.
        put(m_cache + "/k", c.body);
        EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/k"), ArMemoryPtr()));
        // "//k" is another spelling of the same entry, so this miss adds no second report.
        EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"//k"), ArMemoryPtr()));
        const std::vector<std::string> reported = diagnostics(reports);
        ASSERT_EQ(reported.size(), 1u) << "once per key";
        EXPECT_EQ(reports.events()[0].kind, arreport::EventKind::Warning);
        EXPECT_EQ(reported[0], "HttpCache entry '" + m_cache + "/k' has a body of " +
                                   std::to_string(c.body.size()) +
                                   " bytes where its header says 10: it is not served and is stored anew");

        // The next store replaces the pair, and its damage would be reported again.
        ASSERT_TRUE(store(u"/k", kSmallHeader, {"new"}));
        ArHttpCacheEntryPtr entry = ArHttpCacheEntry::open(ArString(u"/k"), ArMemoryPtr());
        ASSERT_TRUE(entry);
        EXPECT_EQ(bytesOf(entry->header()), kSmallHeader);
        EXPECT_EQ(entry->bodySize(), 3);
        EXPECT_EQ(read(m_cache + "/k"), "new");
        entry.reset();
        put(m_cache + "/k", "");
        EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/k"), ArMemoryPtr()));
        EXPECT_EQ(diagnostics(reports).size(), 2u);
        // Leaves the emptied body alone in the folder; the next row's store has to replace it, and
        // the final list still shows it.
        std::remove((m_cache + "/k.cxi").c_str());
    }
    EXPECT_EQ(files(), (std::vector<std::string>{"c", "c.cxi", "k"}));
}

// Header blocks that would put framing lines beside the generated ones, or that say nothing
// sound about the length, are refused both when stored and when found on disk; a refused
// pair does not keep its key from being stored.
TEST_F(ArHttpCacheEntryTest, RefusedHeaderFilesAreReplacedByTheNextStore)
{
    const std::string status = "HTTP/1.1 200 OK\r\n";
    // Three groups: framing and connection headers in various spellings, X-Length values that are
    // empty, no number, negative, contradictory or too large for 64 bits (20 nines), and line
    // breaks that could hide a header, namely an empty line inside the block and a bare LF.
    const std::string refused[] = {
        status + "Content-Length: 3\r\n",
        status + "content-length:3\r\n",
        status + "X-A: 1\r\nTransfer-Encoding: chunked\r\n",
        status + "TRANSFER-ENCODING : chunked\r\n",
        status + "Connection: close\r\n",
        status + "connection:Keep-Alive\r\nX-Length: 3\r\n",
        status + "X-Length: three\r\n",
        status + "X-Length:\r\n",
        status + "X-Length: -3\r\n",
        status + "X-Length: 3\r\nX-Length: 4\r\n",
        status + "X-Length: 99999999999999999999\r\n",
        status + "\r\nX-Length: 3\r\n",
        status + "X-A: 1\nX-Length: 3\r\n",
    };
    for (const std::string& header : refused) {
        SCOPED_TRACE(header);
        EXPECT_FALSE(store(u"/r", header, {"abc"})) << "never written";
        EXPECT_TRUE(files().empty());
        // The body has the 3 bytes that several of these headers announce, so the miss comes from
        // the header and not from a wrong body size.
        put(m_cache + "/r", "abc");
        put(m_cache + "/r.cxi", header);
        EXPECT_FALSE(ArHttpCacheEntry::open(ArString(u"/r"), ArMemoryPtr()));
        // create has to judge the header file's content, not its mere existence; otherwise a
        // damaged file would block its key for good.
        ASSERT_TRUE(store(u"/r", kSmallHeader, {"xyz"}));
        ArHttpCacheEntryPtr entry = ArHttpCacheEntry::open(ArString(u"/r"), ArMemoryPtr());
        ASSERT_TRUE(entry);
        EXPECT_EQ(bytesOf(entry->header()), kSmallHeader);
        EXPECT_EQ(read(m_cache + "/r"), "xyz");
        entry.reset();
        std::remove((m_cache + "/r").c_str());
        std::remove((m_cache + "/r.cxi").c_str());
    }
    // Spaces around the number are allowed, and a repeated X-Length is accepted while the values
    // agree. kStoredHeader depends on that, since it carries the length twice.
    for (const std::string& header :
         {status + "X-Length:  3 \r\n", status + "x-length:3\r\nX-Length: 3\r\n"}) {
        SCOPED_TRACE(header);
        EXPECT_TRUE(store(u"/r", header, {"abc"}));
        EXPECT_TRUE(ArHttpCacheEntry::open(ArString(u"/r"), ArMemoryPtr()));
        std::remove((m_cache + "/r.cxi").c_str());
    }

    {
        SCOPED_TRACE("a header file without its body, a FIFO and an empty one are replaced");
        put(m_cache + "/p.cxi", kSmallHeader);
        EXPECT_TRUE(store(u"/p", kSmallHeader, {"abc"}));
        // Looking into the old header file must not wait for a writer, and the FIFO has to be
        // replaced by a regular file.
        ASSERT_EQ(mkfifo((m_cache + "/q.cxi").c_str(), 0600), 0);
        EXPECT_TRUE(store(u"/q", kSmallHeader, {"abc"}));
        put(m_cache + "/e.cxi", "");
        EXPECT_TRUE(store(u"/e", kSmallHeader, {"abc"}));
        for (const char16_t* key : {u"/p", u"/q", u"/e"})
            EXPECT_TRUE(ArHttpCacheEntry::open(ArString(key), ArMemoryPtr()));
    }
    {
        SCOPED_TRACE("a header file that cannot be removed is reported and keeps the key uncached");
        ArHttpCacheEntry::resetReportsForTest();
        ReportCapture reports;
        // A folder cannot be unlinked like a file, so the damaged name stays in the way. create
        // returns null before it opens a temporary, and 21 in the message is the errno value
        // EISDIR.
        ASSERT_EQ(mkdir((m_cache + "/d.cxi").c_str(), 0755), 0);
        EXPECT_FALSE(ArHttpCacheEntry::create(ArString(u"/d"), bufferOf(kSmallHeader)));
        const std::vector<std::string> reported = diagnostics(reports);
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reports.events()[0].kind, arreport::EventKind::Error);
        EXPECT_EQ(reported[0], "HttpCache cannot remove the damaged header file '" + m_cache +
                                   "/d.cxi': Is a directory 21; replies are forwarded without being stored");
        EXPECT_FALSE(exists(m_cache + "/d.cxi~")) << "nothing is written";
    }
}

// Each kind of store trouble is reported with the path and the system's text, at most once a
// minute per kind; the entry fails, and nothing half-written becomes an entry.
TEST_F(ArHttpCacheEntryTest, StoreFailuresAreReportedOnceAMinutePerKind)
{
    ArHttpCacheEntry::resetReportsForTest();
    g_now = 1000000;
    // The limit is measured with this clock from here on. It starts at 1000000 and not at 0, so
    // the first report is not mistaken for one within a minute of an unset time.
    ArHttpCacheEntry::setClockForTest(&testClock);
    ReportCapture reports;
    const std::string tail = "; replies are forwarded without being stored";
    const auto fullDisk = [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };

    ArHttpCacheEntry::setWriteFunctionForTest(fullDisk);
    EXPECT_FALSE(store(u"/w", kSmallHeader, {"abc"}));
    EXPECT_FALSE(store(u"/w", kSmallHeader, {"abc"}));
    // Now 59999 ms after the first report, one short of a minute. The failure of "/v" stays silent
    // although it is another key, because the limit counts by kind of trouble.
    g_now += 59999;
    EXPECT_FALSE(store(u"/v", kSmallHeader, {"abc"}));
    EXPECT_EQ(diagnostics(reports),
              std::vector<std::string>{"HttpCache cannot write the entry file '" + m_cache +
                                       "/w.cxi~': No space left on device 28" + tail});
    // Exactly 60000 ms after the first report the next one is allowed, so the boundary itself
    // counts as past. It names "/v", the store that failed now, not the ones suppressed in
    // between.
    g_now += 1;
    EXPECT_FALSE(store(u"/v", kSmallHeader, {"abc"}));
    EXPECT_EQ(diagnostics(reports).size(), 2u) << "a minute later";
    EXPECT_EQ(diagnostics(reports).back(), "HttpCache cannot write the entry file '" + m_cache +
                                               "/v.cxi~': No space left on device 28" + tail);

    // The header file written at commit: another kind, so reported within the same minute.
    failWritesAfterTheFirst();
    EXPECT_FALSE(store(u"/h", kSmallHeader, {"abc"}));
    ArHttpCacheEntry::setWriteFunctionForTest(nullptr);
    EXPECT_EQ(diagnostics(reports).size(), 3u);
    EXPECT_EQ(diagnostics(reports).back(), "HttpCache cannot write the header file '" + m_cache +
                                               "/h.cxi~h': Input/output error 5" + tail);

    // A body file that cannot be created: the entry is still given, failed, so the reply is
    // relayed without being stored.
    ArHttpCacheEntry::setAnonymousFilesForTest(false);
    // A folder with the temporary's name makes the creation fail. Named files are needed for this,
    // because a nameless body would not touch that path.
    ASSERT_EQ(mkdir((m_cache + "/x.cxi~").c_str(), 0755), 0);
    ArHttpCacheEntryPtr entry = ArHttpCacheEntry::create(ArString(u"/x"), bufferOf(kSmallHeader));
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->hasFailed());
    entry.reset();
    EXPECT_EQ(diagnostics(reports).size(), 4u);
    EXPECT_EQ(diagnostics(reports).back(),
              "HttpCache cannot create the entry file '" + m_cache + "/x.cxi~': Is a directory 21" + tail);
    rmdir((m_cache + "/x.cxi~").c_str());
    ArHttpCacheEntry::setAnonymousFilesForTest(true);
    put(m_cache + "/y", "in the way");
    // "y" is a regular file, so no folder can be made for "/y/z". This counts as the same kind of
    // trouble as "/x" just before and is therefore not reported again.
    EXPECT_FALSE(store(u"/y/z", kSmallHeader, {"abc"}));
    EXPECT_EQ(diagnostics(reports).size(), 4u) << "within the minute";
    for (const ReportCapture::Event& e : reports.events())
        EXPECT_EQ(e.kind, arreport::EventKind::Error);
    EXPECT_EQ(files(), std::vector<std::string>{"y"});

    // A folder that cannot be made is reported, and used all the same: stores fail one by one.
    {
        ConsoleCapture console;
        // Returns true although the folder is missing, unlike the refusals for ".." or the
        // executable's folder. It lies below the regular file "y", hence error 20, ENOTDIR.
        EXPECT_TRUE(ArHttpCacheEntry::setupFolder(ArString((m_cache + "/y/sub").c_str())));
    }
    EXPECT_EQ(diagnostics(reports).size(), 5u);
    EXPECT_EQ(diagnostics(reports).back(),
              "HttpCache cannot create the folder '" + m_cache + "/y/sub': Not a directory 20" + tail);
    EXPECT_FALSE(store(u"/a", kSmallHeader, {"abc"}));
    // The fixture's destructor does not restore the clock, so the test does it itself.
    ArHttpCacheEntry::setClockForTest(nullptr);
}

// Temporaries that a killed process left are removed, wherever they are below the folder;
// entries, other files, links' targets and the temporaries of running stores stay.
TEST_F(ArHttpCacheEntryTest, TempFilesOfUnfinishedStoresAreRemoved)
{
    ASSERT_TRUE(store(u"/a/kept", kSmallHeader, {"abc"}));
    ASSERT_TRUE(store(u"/a/b/c/deep", kSmallHeader, {"abc"}));
    put(m_cache + "/a/kept.cxi~", "half a body");
    put(m_cache + "/a/b/c/deep.cxi~h", "HTTP/1.1 200 OK\r\nX-Len");
    put(m_cache + "/a/b/gone.cxi~", "");
    put(m_cache + "/top.cxi~", "x");
    // The name merely contains ".cxi~" and goes on after it, so it is no temporary and has to
    // survive.
    put(m_cache + "/not.cxi~x", "other");
    put(m_root + "/outside.cxi~", "outside");
    // The link itself has a temporary's name and is removed, while its target outside the cache
    // must keep its content.
    ASSERT_EQ(symlink((m_root + "/outside.cxi~").c_str(), (m_cache + "/link.cxi~").c_str()), 0);
    // Following this link would lead the sweep to the temporary root, where "outside.cxi~" would
    // be found and deleted.
    ASSERT_EQ(symlink(m_root.c_str(), (m_cache + "/into").c_str()), 0);
    ASSERT_EQ(mkdir((m_cache + "/dir.cxi~").c_str(), 0755), 0);
    // Running stores with named temporaries, which the sweep must leave alone.
    ArHttpCacheEntry::setAnonymousFilesForTest(false);
    ArHttpCacheEntryPtr running = ArHttpCacheEntry::create(ArString(u"/a/running"), bufferOf(kSmallHeader));
    ASSERT_TRUE(running);
    ASSERT_TRUE(running->write(bufferOf("abc")));
    // A running store with a non-ASCII key: the sweep has to recognise its UTF-8 file name as
    // belonging to a live entry.
    ArHttpCacheEntryPtr wide = ArHttpCacheEntry::create(ArString(u"/\u00e9t\u00e9"), bufferOf(kSmallHeader));
    ASSERT_TRUE(wide);
    // These bytes are not valid UTF-8, so the sweep must work on the raw file name; converting it
    // to text and back could name another file.
    put(m_cache + "/\xff\xfe.cxi~", "a name no key makes");

    // The six are kept.cxi~, deep.cxi~h, gone.cxi~, top.cxi~, link.cxi~ and the name that is not
    // UTF-8. The folder dir.cxi~ and the two running stores are not counted.
    EXPECT_EQ(ArHttpCacheEntry::removeTempFiles(), 6);
    EXPECT_EQ(files(),
              (std::vector<std::string>{"a/b/c/deep", "a/b/c/deep.cxi", "a/kept", "a/kept.cxi",
                                        "a/running.cxi~", "into", "not.cxi~x", "\xc3\xa9t\xc3\xa9.cxi~"}));
    EXPECT_TRUE(exists(m_cache + "/dir.cxi~")) << "only files and links go";
    EXPECT_EQ(read(m_root + "/outside.cxi~"), "outside");
    // The commit shows that the running store's temporary was still there after the sweep and
    // could become the entry.
    EXPECT_TRUE(running->commit());
    EXPECT_EQ(read(m_cache + "/a/running"), "abc");

    // At start the same runs on a thread of its own.
    put(m_cache + "/a/later.cxi~", "x");
    put(m_cache + "/a/later.cxi~h", "x");
    ASSERT_TRUE(ArHttpCacheEntry::startTempSweep());
    // The sweep runs beside the test, so the loop checks every 10 ms for both files to go and
    // gives up after about 10 s. The checks after it then report which file remained.
    for (int i = 0; i < 1000 && (exists(m_cache + "/a/later.cxi~") || exists(m_cache + "/a/later.cxi~h"));
         ++i)
        usleep(10000);
    EXPECT_FALSE(exists(m_cache + "/a/later.cxi~"));
    EXPECT_FALSE(exists(m_cache + "/a/later.cxi~h"));
    EXPECT_TRUE(ArHttpCacheEntry::open(ArString(u"/a/kept"), ArMemoryPtr()));
}
