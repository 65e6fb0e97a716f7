// ArFileUtil: the process's one place for path texts and file access.
//
// Paths are ArString values with "/" as the separator of results. "\" is accepted as a
// separator where paths are taken apart, and turned into "/" where stated, because names from
// configuration and keys may still spell it. System calls get the UTF-8 form of a path.
//
// Everything is static, keeps no state and takes no lock. Nothing throws but
// getExecutableDirectory; failures are results (false, -1, 0 or null) with errno set where a
// system call failed. Every wrapper retries a call that was interrupted (EINTR), close excepted.
// Descriptors and streams are opened close-on-exec.
#pragma once

#include "util/core/ArString.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

struct ArFileUtil {
    // ---- Path texts ----

    // Every "\" becomes "/", in place.
    static void normalizeSeparators(ArString& path);
    // True for "/" and "\".
    static bool isSeparator(char16_t unit) { return unit == u'/' || unit == u'\\'; }
    // False when the path is exactly "..", begins with ".." and a separator, ends with a
    // separator and "..", or holds a separator, ".." and a separator; true otherwise ("a..b",
    // ".../a" are harmless).
    static bool hasNoDotDot(const ArString& path);
    // True when the first unit is a separator. Drive letters and doubled separators mean
    // nothing here.
    static bool isAbsolutePath(const ArString& path);

    // Joins `folder` and `relative` into `out`:
    //  1. allowAbsolute and `relative` is absolute: out := relative (separators made "/"); true.
    //  2. out := folder, and "/" is appended when folder is not empty and does not end in "/"
    //     (a folder ending in "\" still gets one: "/data\" and "x" give "/data//x").
    //  3. allowDotDot false and `relative` has a ".." component: false.
    //  4. allowAbsolute false and `relative` is absolute: false.
    //  5. `relative` is appended, without its first unit when that is a separator.
    //  6. Every "\" in out becomes "/"; true.
    // After a false result out holds the folder part of step 2, separators made "/".
    static bool combinePath(const ArString& folder, const ArString& relative, ArString& out,
                            bool allowAbsolute = false, bool allowDotDot = false);

    // At the last separator: folder := the text before it, name := the text after it. Without
    // one: folder := empty, name := path ("/x" gives "" and "x").
    static void splitPath(const ArString& path, ArString& folder, ArString& name);

    // A copy without one trailing separator; a path of one unit ("/") is left as it is.
    static ArString directoryForStat(const ArString& path);
    // A copy with every "\" made "/".
    static ArString toForwardPath(const ArString& path);
    // A copy in which each of \ / : * ? " < > | becomes "_", so the name is one plain file name.
    static ArString sanitizeFileName(const ArString& name);

    // out := the absolute, lexically normal form of `path` ("\" read as "/") against the
    // current folder: "." and ".." components are resolved as text, links are not followed,
    // separators are single and there is no trailing one except for "/". False, with out
    // empty, when the current folder cannot be read, the result does not fit PATH_MAX bytes
    // (ENAMETOOLONG) or is not valid UTF-8 (EILSEQ).
    static bool fullPath(ArString& out, const ArString& path);

    // The folder of the running executable (from /proc/self/exe), without a trailing
    // separator. Throws ArException ("GetModuleFileName failed. Error was " followed by the
    // errno value and its text) when it cannot be read.
    static void getExecutableDirectory(ArString& out);

    // The path's parent: "\" made "/", then the text before the last component ("/a/b" gives
    // "/a", "/a" gives "/", "a" and "/" give "").
    static ArString parentDirectory(const ArString& path);

    // ---- File system state ----
    //
    // Each stat call first cuts one trailing separator (directoryForStat). Mode bits are the
    // usual ones: regular file 0x8000, folder 0x4000, owner read 0x100, owner write 0x80.

    // stat(2) for callers that keep sizes in 32 bits: 0 on success; -1 with errno set, also
    // EOVERFLOW when the size exceeds 2^31 - 1 bytes (the record is filled then, but must not
    // be used).
    static int stat(const ArString& path, struct stat& st);
    // stat(2) with 64-bit sizes: 0 on success, -1 with errno set.
    static int stat64(const ArString& path, struct stat& st);
    // The 64-bit stat succeeds (files, folders and anything else alike).
    static bool exists(const ArString& path);
    // The 64-bit stat succeeds and the path is a regular file (after links).
    static bool isRegularFile(const ArString& path);
    // On directoryForStat of the path: the 64-bit stat succeeds and names a folder; when the
    // stat fails, access(F_OK) decides.
    static bool isDirectory(const ArString& path);
    // The 64-bit stat succeeds, owner read is set and owner write is clear.
    static bool isReadOnly(const ArString& path);
    // st_size (64-bit), 0 when stat fails.
    static int64_t fileSize(const ArString& path);
    static int64_t fileSize(int fd);
    // st_mtime in seconds (64-bit), 0 when stat fails.
    static int64_t modificationTime(const ArString& path);
    static int64_t modificationTime(int fd);
    // access(2) on the path as given: 0 or -1.
    static int access(const ArString& path, int mode);

    // ---- Changing the file system ----

    // unlink(2) of a file; true on success.
    static bool deleteFile(const ArString& path);
    // rmdir(2) of an empty folder; true on success.
    static bool removeDirectory(const ArString& path);
    // Renames unless `to` exists, atomically: 0 on success, -1 with errno set (EEXIST when the
    // target exists). On file systems that cannot refuse a rename, files are linked and
    // unlinked instead, and folders cannot be renamed (EPERM).
    static int rename(const ArString& from, const ArString& to);
    // rename(2), replacing an existing target: 0 on success, -1 with errno set.
    static int moveFile(const ArString& from, const ArString& to);
    // Copies the regular file `from` to `to`: bytes, permission bits (for a new target) and
    // access and modification times. With failIfExists an existing target is an error
    // (EEXIST); otherwise it is overwritten. Copying a file onto itself fails (EINVAL) and
    // leaves it whole. A copy that fails after the target was opened removes the target, so a
    // half-written file is never left behind. True on success.
    static bool copyFile(const ArString& from, const ArString& to, bool failIfExists);
    // Sets access and modification times (seconds); null `times` sets the current time. 0 on
    // success, -1 with errno set.
    static int setFileTimes(const ArString& path, const struct utimbuf* times);
    static int setFileTimes(int fd, const struct utimbuf* times);

    // Creates the folder and every missing one above it ("\" read as "/"). True when they all
    // exist afterwards (an existing folder gives true); false when one cannot be made, for
    // example because a file of that name stands in the way, or for an empty path.
    static bool createDirectories(const ArString& path);
    // createDirectories of the path's parentDirectory. A path without a folder part does
    // nothing and gives true; false when a folder cannot be made (a file on the way).
    static bool createParentDirectories(const ArString& filePath);
    // Removes the path and, for a folder, everything below it. Links are removed themselves and
    // never followed, so nothing outside the tree is touched. An entry that is already gone is
    // no error; a missing path gives true. False when anything could not be removed.
    static bool removeAll(const ArString& path);

    // ---- Streams ----
    //
    // Each call tolerates a null stream and then answers as noted.

    // fopen(3) of the UTF-8 path; the mode's "t" is dropped (there is no text mode) and "e"
    // (close-on-exec) is added. Null when it fails or the mode is null or longer than 15 units.
    static FILE* fopen(const ArString& path, const char16_t* mode);
    // True when the stream was closed without error (null: false).
    static bool fclose(FILE* stream);
    // Items moved; a partial last item counts as not moved (null, size 0 or size * count
    // beyond the address range: 0).
    static size_t fread(void* data, size_t size, size_t count, FILE* stream);
    static size_t fwrite(const void* data, size_t size, size_t count, FILE* stream);
    // 0 or EOF (null: -1; a null stream never means "all streams" here).
    static int fflush(FILE* stream);
    // The position (null: -1).
    static int64_t ftell(FILE* stream);
    // True on success (null: false).
    static bool fseek(FILE* stream, int64_t offset, int origin);
    // The end-of-file indicator (null: true).
    static bool feof(FILE* stream);
    // The C results (null: -1).
    static int fgetc(FILE* stream);
    static int fputc(int c, FILE* stream);
    static int ungetc(int c, FILE* stream);

    // One character, -1 at the end (null: -1). Without `utf8`: one byte as its unit. With it:
    // one UTF-8 character of up to three bytes decoded to one UTF-16 unit; a lead byte of a
    // four-byte sequence, a stray continuation byte, or a sequence that is cut, overlong or has
    // a bad continuation byte gives the lead byte itself, and the stream is put back right
    // after it. At most three bytes are read per call.
    static int readChar(FILE* stream, bool utf8);
    // Reads up to three bytes; unless they are EF BB BF the stream is put back to offset 0 (or,
    // when it cannot seek, the bytes are pushed back). True when a mark was skipped.
    static bool skipUtf8Bom(FILE* stream);
    // With more than two bytes starting EF BB BF: data + 3, length - 3, true. Otherwise (also
    // for null data or a negative length) nothing changes and the result is false.
    static bool skipUtf8Bom(const char*& data, int64_t& length);

    // Appends the printf-style line (formatted in the "C" locale) and "\n" to the file at the
    // UTF-8 path, creating it when needed. True only when the file was opened and the line,
    // its "\n" and the close all succeeded.
    static bool appendLine(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));

    // ---- Descriptors ----

    // open(2) with POSIX flags (O_CLOEXEC is always added) and the permission bits for a new
    // file; the descriptor or -1.
    static int open(const ArString& path, int flags, mode_t mode = 0666);
    // close(2), once: Linux releases the descriptor even when close reports EINTR, and a retry
    // could close a descriptor another thread has just been given. 0 or -1.
    static int close(int fd);
    // read(2) / write(2): bytes moved or -1.
    static ssize_t read(int fd, void* buffer, size_t count);
    static ssize_t write(int fd, const void* buffer, size_t count);
    // Repeat read / write until `count` bytes moved or a call moves 0 bytes (the end of the
    // data); the total, or -1 when a call fails (bytes moved before are then lost to the
    // caller).
    static ssize_t readFully(int fd, void* buffer, size_t count);
    static ssize_t writeFully(int fd, const void* buffer, size_t count);
    // lseek(2): the new position or -1.
    static int64_t seek(int fd, int64_t offset, int origin);
    // ftruncate(2): 0, or the errno value of the failure.
    static int truncate(int fd, int64_t size);
    // Moves to offset `size` and writes one zero byte there (the file ends up size + 1 bytes
    // long unless it was longer); the offset `size`, or -1 when the move or the write fails
    // (also for fd -1).
    static int64_t preallocate(int fd, int64_t size);
    // Files here grow sparse by themselves (a seek past the end leaves a hole), so there is
    // nothing to do: true for an open descriptor, false otherwise.
    static bool setSparse(int fd);
    // fstat(2) with the size limit of stat() above: 0, or -1 with errno set (EOVERFLOW beyond
    // 2^31 - 1 bytes).
    static int fstat(int fd, struct stat& st);
    // fstat(2) with 64-bit sizes: 0, or -1 with errno set.
    static int fstat64(int fd, struct stat& st);
};
