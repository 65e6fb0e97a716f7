// ArRenameNoReplace: renaming that never replaces an existing target.
//
// rename(2) silently replaces its target; the file layer's rename must fail instead, and a
// check-then-rename would race with other writers. The kernel does it atomically with
// renameat2(RENAME_NOREPLACE); file systems without that flag get a link-then-unlink, which is
// just as safe for files (link never replaces) but cannot move a folder.
#pragma once

// Renames `from` to `to` unless `to` exists. 0 on success; -1 with errno set on failure
// (EEXIST when the target exists). Falls back to arRenameByLink when the file system or kernel
// does not know the flag (EINVAL, ENOSYS).
int arRenameNoReplace(const char* from, const char* to);

// The fallback on its own: link(from, to), then unlink(from). 0 on success; -1 with errno set
// (EEXIST when the target exists, EPERM for a folder). When the old name cannot be removed,
// the new link is taken back again, so a failure never leaves both names behind.
int arRenameByLink(const char* from, const char* to);
