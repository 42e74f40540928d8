#pragma once

// What extract -j and test -j do alike around their work on each entry: one thread for each
// range of entries, each with its own reader on the archive and its own reporter, whose lines
// come out in archive order however the threads finish.

#include <tools/ArchiveInput.h>
#include <tools/Reporter.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tessim::tool {

class CPasswordSource;
class CProgress;

/// One lane's share of the entries, as its work gets it.
struct EntryLane {
    int index;
    CArchiveInput& input;   ///< on its own file system, before the range's first entry
    CReporter& reporter;    ///< reports in archive order
    std::size_t count;      ///< entries in the range

    /// Moves the input to the next entry of the range; throws CToolError when the archive has
    /// fewer entries than the walk that made the ranges found.
    void next();
};

/// Runs `work` for each of `ranges` (from splitByWeight) on a thread of its own and returns
/// when all have ended, with the lanes' failures counted into `reporter`. `command` names the
/// lanes' reporters, `progress` (may be null) is cleared around their lines, and what escapes
/// `work` (or opening the archive) is reported as `failure` with the error.
void runEntryLanes(const std::string& command, const CArchiveArgument& archive, CPasswordSource& passwords,
                   const std::vector<std::pair<std::size_t, std::size_t>>& ranges, CProgress* progress,
                   const std::string& failure, CReporter& reporter,
                   const std::function<void(EntryLane& lane)>& work);

} // namespace tessim::tool
