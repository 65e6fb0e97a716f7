// ArIpcNames: where the named objects of the server family live and how a name becomes a file.
//
// Every named mutex, event and shared segment is one file in a private per-user directory:
// $PYL_IPC_DIR when set and not empty, else /dev/shm/pyl-<effective uid>. The directory is
// made 0700 when missing; an existing one is used only when it is a real directory (not a
// link) owned by the effective uid and writable by nobody else, because anyone who can put a
// file there could hand the family a forged lock or segment. Files are made 0600, and an
// existing file is used only when it is a regular file of ours without group or other bits.
#pragma once

#include <string>

namespace arplatform {

// The directory in use right now (read from the environment on every call).
std::string ipcDirectory();

// The file name of an object: its name (UTF-8 bytes, used as given, case-sensitive) with
// every byte outside [A-Za-z0-9._-] written as "%XX" (upper-case hex), then `suffix`. A file
// name that would exceed 255 bytes keeps a prefix of the escaped name and ends in "-", 16 hex
// digits of a hash of the whole name, and the suffix, so long names stay distinct.
std::string ipcFileName(const std::string& name, const char* suffix);

// The full path of the object file (directory, "/", file name).
std::string ipcFilePath(const std::string& name, const char* suffix);

// Opens the directory, creating it first when it is missing. The descriptor, or -1 with errno
// set: the system call's error, ENOTDIR or ELOOP for something that is not a real directory,
// EPERM for a directory of another owner or one that group or others may write.
int openIpcDirectory();

// Opens the object file read-write, creating it when missing; `created` (may be null) tells
// whether this call made it. The descriptor (close-on-exec), or -1 with errno set: the
// directory's error, the system call's, or EPERM for a file that is not regular, not ours or
// open to group or others.
int openIpcFile(const std::string& name, const char* suffix, bool* created);

// flock(2) on an object file, resumed after interruptions: 0, or -1 with errno set.
int lockIpcFile(int fd, int how);

} // namespace arplatform
