#pragma once

// An archive written anew from the entries of another that it keeps, as they are stored: what
// delete and update do where appending cannot.

#include <tools/StagedArchive.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tessim::tool {

/// Whether a rewrite leaves an entry out, by its name as the reader reports it (a directory's
/// without its '/').
using EntryDropper = std::function<bool(const std::string& name, bool isDirectory)>;

/// Writes the staged file of `staged`, whose original at `archivePath` (`display` as the user
/// named it) is locked, anew: every entry of the original that `drop` keeps, in archive order,
/// copied as it is stored (no password needed, nothing recompressed), and the archive's comment;
/// then gives it the original's owner and mode. Calls staged.prepareRewrite() first. Returns how
/// many entries it kept. Throws CToolError (CNamedFailure for an archive that cannot be read),
/// with the library's error as the cause.
std::int64_t rewriteKeeping(CStagedArchive& staged, const std::string& archivePath, const std::string& display,
                            const EntryDropper& drop);

} // namespace tessim::tool
