// FileReplacement.h - replacing a file on the flash so that a power loss at
// any moment leaves either the old content or the new one, never a mix.
//
// A replacement runs in two steps with a check between them:
//   1. Stage: the new bytes are written whole to a temporary file, pushed to
//      the storage (fsync) and closed, each step checked.
//   2. The caller checks the temporary (for a settings file: that it parses
//      back) and then commits it, or discards it.
//   3. Commit: the temporary is renamed over the target (an atomic step of
//      the file system: the name points at the old file or at the new one)
//      and the target's directory is pushed to the storage, so that the new
//      name survives a power loss as well.
// Until the commit the target is never opened, truncated or removed: a
// failure at any step (a full partition, a write error) leaves it as it was
// and removes the temporary.
//
// Temporaries live in a staging directory at the top of the target's file
// system ("/yaffs/.staging"), never beside the target, so that no file a
// host can store (group files, user files) is ever taken for one. A
// temporary is named after the target's path below the mount point, '/'
// written as '%' ("settings%comm_parms%x"); a power loss leaves at most one
// stale temporary per target, which the next replacement of that target
// overwrites, and which the start-up removes (DiscardStaleReplacements).
//
// Context: any thread; two replacements of the same target must not overlap
// (the callers serialise them).
// Depends on: the platform file layer (plat::fs).
// Results: the firmware's error numbers: 0; 9 the target's directory does not
// exist or the temporary cannot be created; 11 a write, the sync, the close,
// the rename or the directory sync failed.
// Limits: the temporary's path must stay within the file layer's path bounds
// (else 9).
#pragma once

#include <string>

// The staging directory of a file system, below its mount point.
constexpr const char* kStagingDirectoryName = ".staging";

// The temporary that stages a replacement of `path` ("" for a path that is
// not below a mount point).
std::string FileReplacementTemporary(const std::string& path);

// Step 1: write `bytes` as the coming content of `path` into its temporary
// (stored in *temporary). On failure nothing is left of the temporary.
int StageFileReplacement(const std::string& path, const std::string& bytes, std::string* temporary);

// Step 3: put the staged temporary in place of `path`. On failure the
// temporary is removed and the target is as it was.
int CommitFileReplacement(const std::string& temporary, const std::string& path);

// Remove a staged temporary that will not be committed.
void DiscardFileReplacement(const std::string& temporary);

// Remove every temporary left in the staging directory of the file system
// mounted at `mountPoint` (a power loss during a replacement); only while no
// replacement runs (the start-up, before any save).
void DiscardStaleReplacements(const std::string& mountPoint);
