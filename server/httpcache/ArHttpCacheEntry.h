// ArHttpCacheEntry: one stored reply of the HTTP cache, while a connection writes it or reads
// it.
//
// An entry is two files in the cache folder: the body file, named by the key, holds the body
// bytes; the header file, the body file's name with ".cxi" added, holds the status line and
// the header lines worth keeping, each ending in CR LF, at most 4096 bytes, nothing else. An
// entry exists exactly when its header file exists. There is no index, no expiry and no
// eviction; a stored entry is never written again.
//
// Storing is atomic. The body is written to a file without a name in the entry's folder;
// commit writes the header to another such file, names the body file and then names the header
// file "<body>.cxi" without replacing, so a crash leaves either a whole entry or none, and the
// first commit of a key wins. Files without a name change the folder only when they are named,
// twice per store. Where the folder cannot have them (setupFolder probes it), the body goes to
// "<body>.cxi~" and the header to "<body>.cxi~h", which commit renames in the same order. While
// a key is being stored in this process a second create of it is refused. Keys can never name
// these temporaries, nor another entry's header file: a key with a component that holds ".cxi"
// is neither stored nor opened. At start the temporaries a killed process left behind are
// removed in the background (startTempSweep).
//
// Files on disk are untrusted: open refuses (null) a header file that is empty, longer than
// 4096 bytes, not made of CR LF lines beginning with an "HTTP/" status line, holding an empty
// line, a lone CR or LF, a framing field (Content-Length, Transfer-Encoding or Connection, in
// any case), an X-Length that is not a number or X-Length lines that disagree, or whose body
// file is missing or does not have the size its X-Length lines give; the caller then treats
// the request as a miss. Such a pair does not block its key: the next create of the key
// removes its header file and stores anew. Readers that opened the old files keep reading
// them, as nothing is written in place.
//
// Diagnostics go to the log at level 3 in the cache's category (276): a body whose size is not
// its stored length once per key, and a folder that cannot be made or written, a failed create,
// a failed write and a failed commit, each with the path and the system's error text, at most
// once a minute per kind. Forwarding is never affected by any of them.
//
// The cache folder is process-wide and set by setupFolder during start-up, before any entry
// is made; until then, and after a refused folder, every create and open gives null. Entries
// belong to one connection and are used on one thread at a time; the set of keys being stored
// is shared under its own mutex. Files are opened close-on-exec with mode 0600.
#pragma once

#include "util/core/ArBuffer.h"
#include "util/core/ArFdHolder.h"
#include "util/core/ArMemory.h"
#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/core/ArString.h"
#include "util/core/ArTime.h"

#include <cstdint>
#include <string_view>
#include <sys/types.h>

class ArHttpCacheEntryPtr;

class ArHttpCacheEntry : public ArObject {
public:
    // Longest header block stored or read.
    static constexpr uint32_t kHeaderLimit = 4096;

    // ---- The cache folder ----

    // Resolves and creates the cache folder from the configured text: "\" read as "/"; an
    // absolute text is used as it is, a relative one is placed under the executable's folder.
    // Prints "HttpCache folder: <folder>" and, when it is missing, "... Folder does not exists:
    // creating it." before creating it. A folder that cannot be created or written is
    // reported (see above) and still used: reading stored entries may work, and stores fail
    // one by one. A text with a ".." component, or one that resolves to the executable's folder
    // itself, is refused: a failure line on the console, an error report (category 276, the
    // text as msgid::kText) saying that caching is off, no folder, and false. True
    // otherwise. Not safe against concurrent create or open.
    static bool setupFolder(const ArString& configured);
    // The folder in use ("/" separators, no trailing one); empty when none is set.
    static ArString folder();

    // Removes the temporaries of unfinished stores ("<body>.cxi~" and "<body>.cxi~h") anywhere
    // below the folder, except those of stores running in this process. Links of those names
    // are removed themselves, never followed, and no other file is touched: entries stay. The
    // number removed; 0 without a folder.
    static int64_t removeTempFiles();
    // Runs removeTempFiles on a thread of its own, so the listeners do not wait for a large
    // folder. False when no thread could be started (the temporaries then stay).
    static bool startTempSweep();

    // The body file path of a key: every "\" of the key made "/", then the folder, "/" and
    // the key with every run of "/" made one. Says nothing about whether the key may be
    // stored (see create).
    static ArString entryPath(const ArString& key);

    // ---- Entries ----

    // A new entry for writing the reply under `key`, keeping `header` (a view of the stored
    // header block, see filterHeaderForCache) for commit. Null when no folder is set; for an
    // empty key, a key that (after "\" made "/") ends in "/" or has a "." or ".." component or
    // a component holding ".cxi", or holds a NUL; when the key has an entry that opens; and
    // while the key is being stored by another entry of this process, or when the key's files
    // cannot be looked at for want of descriptors or memory. A header file of a pair that does
    // not open is removed first (null, reported, when it cannot be). An entry whose
    // body file could not be opened is still returned, marked failed and reported: it stores
    // nothing.
    static ArHttpCacheEntryPtr create(const ArString& key, const ArBuffer& header);

    // The stored entry of `key` for reading: its header block read into `block` (from offset
    // 0; null, or a block below 4096 bytes, gets an unpooled 4096-byte block instead) and its
    // body file open, with the body size from that descriptor. Null when the key may not be
    // stored (as for create), when the header file cannot be opened or read, is empty, longer
    // than 4096 bytes or not a stored header block, or when the body file cannot be opened or
    // examined, or when its size is not the stored length (reported once per key). Temporaries of
    // an unfinished store are never looked at. Both files are opened relative to a descriptor of
    // their directory that is kept for later opens (while the directory's path still names that
    // directory), and the header file is read to the size its descriptor reports.
    static ArHttpCacheEntryPtr open(const ArString& key, const ArMemoryPtr& block);

    // Replaces `header`, a response header block as relayed (CR LF lines up to the empty
    // line), by the form that is stored, in a new 4096-byte block from `largePool` (null: an
    // unpooled block). The status line stays as it is; header fields are matched by name (the
    // text before the first ":"), ASCII case-insensitively: Transfer-Encoding, Accept-Ranges,
    // Date, Set-Cookie, Connection, Keep-Alive and every name beginning with "X-Kestra-" or
    // "X-HttpCache" are dropped; Content-Length is stored as "X-Length:" followed by everything
    // after its colon; a line holding a lone LF is dropped too (a client would read it as two
    // lines, one of which the filter never saw); every other line is kept in order. Each kept
    // line ends in CR LF and the empty line is not stored. The first line that does not fit
    // into 4096 bytes is left out whole, with every line after it. A line without CR is the
    // failure "Header not terminated" (ArTunnelReadError).
    static void filterHeaderForCache(ArBuffer& header, ArMemoryPool* largePool);

    // Appends the view's bytes to the body file (the view is not changed), through short
    // writes and interruptions. False when the entry is not being stored, has failed, or the
    // write fails; a failed write is reported and marks the entry failed, so it will not be
    // committed.
    bool write(const ArBuffer& view);

    // Reads from the body file into the view's free space and commits what was read to the
    // view's end. The count, 0 at the end of the file, -1 on an error or without a body file.
    int64_t read(ArBuffer& view);

    // The body file's descriptor while it is open, else -1. For sends straight from the file:
    // whoever sends keeps a reference to the entry, and the entry is closed only after.
    int bodyDescriptor() const { return m_body.get(); }

    // Closes the body file. For an entry being stored, a failed close is reported as a failed
    // write and marks the entry failed.
    void close();

    // Finishes a store: closes the body file when still open, then moves the body into place
    // and writes the header file, as described above. A header block without X-Length gets
    // one with the bytes written (when it fits), so that every new entry can be checked when
    // it is opened. False, with both temporaries removed and no header file written, when the
    // entry failed, its header block is not a stored header block or gives another length than
    // the bytes written, the key's header file exists already, or any step fails (reported,
    // except for a header file that appeared meanwhile). Also false for an entry that is not
    // being stored (opened for reading, or already committed or discarded).
    bool commit();

    // Gives up a store: closes the body file and removes both temporaries. Nothing for an
    // entry that is not being stored. The destructor discards an entry that was not committed.
    void discard();

    ~ArHttpCacheEntry() override;

    // ---- State ----

    const ArString& key() const { return m_key; }
    // The body file path (see entryPath).
    const ArString& path() const { return m_path; }
    // The header block: to be stored (an entry being written) or as read.
    const ArBuffer& header() const { return m_header; }
    // The body file's size for an entry being read; 0 for one being written.
    int64_t bodySize() const { return m_bodySize; }
    // Set from the header block by the caching transport (which keeps a plain-ASCII content
    // type as a view of the header block instead); 0 and empty until then.
    const ArTime& lastModified() const { return m_lastModified; }
    void setLastModified(const ArTime& time) { m_lastModified = time; }
    const ArString& contentType() const { return m_contentType; }
    void setContentType(const ArString& type) { m_contentType = type; }
    // A store whose body could not be opened or written.
    bool hasFailed() const { return m_failed; }
    bool isStoring() const { return m_storing; }

    // ---- Test seams ----

    // Stands in for the executable's folder in setupFolder; empty restores the real one.
    static void setExecutableFolderForTest(const ArString& folder);
    // Replaces write(2) for the body and header files; null restores it.
    using WriteFunction = ssize_t (*)(int fd, const void* data, size_t count);
    static void setWriteFunctionForTest(WriteFunction function);
    // Replaces the monotonic millisecond clock that spaces the reports; null restores it.
    using ClockFunction = int64_t (*)();
    static void setClockForTest(ClockFunction function);
    // Forgets which reports were given, so the next of each kind and key goes out.
    static void resetReportsForTest();
    // Off: stores write named temporaries, as where the file system has no files without a
    // name. setupFolder decides it anew, from a probe of the folder.
    static void setAnonymousFilesForTest(bool on);

private:
    ArHttpCacheEntry(const ArString& key, ArString path);
    // Write the header (and `more`) and put both files in place, the body first; false
    // (reported) when a step fails. The first names files without a name, the second renames
    // the named temporaries.
    bool commitAnonymous(std::string_view more);
    bool commitNamed(std::string_view more);

    ArString m_key;
    ArString m_path;
    ArBuffer m_header;
    ArTime m_lastModified;
    ArString m_contentType;
    int64_t m_bodySize = 0;
    ArFdHolder m_body;
    int64_t m_written = 0;
    bool m_storing = false;
    bool m_failed = false;
    // The body being stored is a file with no name yet (commitAnonymous names it).
    bool m_anonymous = false;
};

AR_DECLARE_PTR(ArHttpCacheEntry);
