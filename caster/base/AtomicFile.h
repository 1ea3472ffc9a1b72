// Replacing a file so that a crash at any moment leaves either the old or the new content, never
// none and never a mix: the text goes to "<path>.tmp", which is synced and then renamed over
// path, and the directory is synced so that the rename itself survives a power loss.
//
// Readers of such files may find only "<path>.tmp" after a crash during the very first write
// (or in installations whose older writers deleted first); how they treat it is theirs to say.
// Any thread; concurrent replacements of the same path must be serialised by the caller.
#ifndef CORVANE_CASTER_BASE_ATOMICFILE_H
#define CORVANE_CASTER_BASE_ATOMICFILE_H

#include <sys/types.h>

#include <string>
#include <string_view>

// Writes text to path through "<path>.tmp" with the given mode (also forced on a temporary file
// left by someone else). True on success; on failure path is unchanged, errno is set and *error
// (when given) gets a short reason naming the file. A complete temporary file is kept when only
// the rename failed.
bool ReplaceFileAtomically(const std::string& path, std::string_view text, mode_t mode,
                           std::string* error = nullptr);

// Writes all of text to fd (continuing partial writes). False with errno set.
bool WriteAll(int fd, std::string_view text);

// Syncs the directory that holds path, so that a rename or creation in it is durable.
void SyncDirectoryOf(const std::string& path);

#endif
