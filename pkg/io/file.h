// Files written whole or not at all.
//
// Any thread may call these; two writers of the same path at once leave one
// of the two texts, never a mixture.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace varndb::io {

/// Whether WriteFileWhole may put the text over a file already at the path.
enum class Existing { Replace, Keep };

/// Writes the text to the path so that the path holds either the whole text
/// or what it held before, also after a failed write, a full disk or a crash:
/// the text goes into a new temporary file beside the path, created with the
/// permission bits (less the file-creation mask), is flushed to disk and
/// then moved to the path. With Existing::Keep a file already at the path
/// (also one made meanwhile) is left alone and the error is "open PATH: File
/// exists". Errors name the path and the system's reason; no temporary file
/// is left behind.
Error WriteFileWhole(const std::string& path, std::string_view text, mode_t mode, Existing existing);

}  // namespace varndb::io
