#include <tools/ArchiveChange.h>

#include <tools/Reporter.h>
#include <tools/ToolError.h>

namespace tessim::tool {

FileStatus lockForChange(CStagedArchive& staged, const std::string& path, const std::string& display,
                         CReporter& reporter)
{
    return staged.lockOriginal(path, [&] {
        reporter.note("waiting for another tessim run to finish changing " + quoted(display));
    });
}

void noteOtherNames(const FileStatus& locked, const std::string& display, const std::string& what,
                    CReporter& reporter)
{
    // The rename gave the name a new file; writing the old one in place instead would lose the
    // archive to a crash half-way.
    if (locked.links > 1)
        reporter.note("only " + quoted(display) + " " + what + ": the archive's " + std::to_string(locked.links - 1) +
                      " other name(s) (hard links) keep it as it was");
}

} // namespace tessim::tool
