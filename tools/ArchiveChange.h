#pragma once

// What every command that changes an existing archive (add, update, delete) says around its
// staged copy: that it waits for another run, and that the archive's other names keep the old one.

#include <tools/StagedArchive.h>

#include <string>

namespace tessim::tool {

class CReporter;

/// Takes the lock of the archive at `path` (`display`, as the user named it) for `staged`, saying
/// through `reporter` that this run waits when another run holds it. Returns the status of the
/// file locked; throws what CStagedArchive::lockOriginal throws.
FileStatus lockForChange(CStagedArchive& staged, const std::string& path, const std::string& display,
                         CReporter& reporter);

/// Once the new archive is in place: when the locked original had other names (hard links), says
/// that they keep the archive as it was and only `display` `what` ("has the new entries").
void noteOtherNames(const FileStatus& locked, const std::string& display, const std::string& what,
                    CReporter& reporter);

} // namespace tessim::tool
