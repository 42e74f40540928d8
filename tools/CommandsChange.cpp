// delete: entries taken out of an archive, which is written anew from the entries it keeps.

#include <tools/ArchiveChange.h>
#include <tools/ArchiveRewrite.h>
#include <tools/Commands.h>
#include <tools/EntryPatterns.h>
#include <tools/Reporter.h>
#include <tools/StagedArchive.h>
#include <tools/ToolError.h>
#include <tools/platform/Files.h>

#include <optional>

namespace tessim::tool {

int runDelete(const DeleteOptions& options)
{
    CReporter reporter("delete", options.verbosity);
    const std::string unchanged = "nothing was deleted; " + quoted(options.archive) + " is unchanged";
    try {
        // Staged beside the real file, so that deleting through a symbolic link keeps the link.
        const std::string archivePath = resolvedPath(options.archive, "cannot open " + quoted(options.archive));
        CStagedArchive staged(archivePath);
        // The lock is taken before the original is read, since rewriteKeeping expects it to be
        // held; the status it returns is kept for noteOtherNames after the commit.
        const FileStatus locked = lockForChange(staged, archivePath, options.archive, reporter);

        CEntrySelection selection(options.entries, {});
        std::int64_t deleted = 0;
        // Returning true drops the entry. The messages appear while the others are being copied,
        // before anything is committed, so a later failure adds the line that nothing was deleted.
        rewriteKeeping(staged, archivePath, options.archive, [&](const std::string& name, bool isDirectory) {
            if (!selection.selects(name, isDirectory)) return false;
            ++deleted;
            reporter.entry("deleting: " + name + (isDirectory ? "/" : ""));
            return true;
        });
        // Comes after the rewrite, when the selection has been asked about every entry. An
        // argument without a match does not stop the rest: if only the first of two names is in
        // the archive, deleted is 1 and the commit goes ahead.
        reportUnmatched(selection, reporter, options.archive);
        // Without a match the staged copy is not committed, so the original is not replaced by an
        // equivalent one.
        if (deleted == 0) {
            reporter.fail(unchanged);
            return reporter.exitStatus();
        }
        staged.commit(true, "entries were being deleted");
        noteOtherNames(locked, options.archive, "lost the entries", reporter);
    } catch (const std::exception& error) {
        reporter.fail("cannot delete from " + quoted(options.archive), error);
        reporter.fail(unchanged);
    }
    return reporter.exitStatus();
}

} // namespace tessim::tool
