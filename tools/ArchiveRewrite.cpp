/*
 * Streams a locked original into a staged file: the reader steps through the entries, the callback
 * decides on each, and the writer copies the one the reader stands at. The writer is closed before
 * ownership is matched, and committing the staged file is left to the caller.
 */
#include <tools/ArchiveRewrite.h>

#include <tools/ArchiveInput.h>
#include <tools/Password.h>
#include <tools/Reporter.h>
#include <tools/ToolError.h>

#include <archive/ZipWriter.h>

#include <framework/LocalFileSystem.h>

namespace tessim::tool {

std::int64_t rewriteKeeping(CStagedArchive& staged, const std::string& archivePath, const std::string& display,
                            const EntryDropper& drop)
{
    staged.prepareRewrite();
    auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    // Entries are copied encrypted as they are: nobody is asked for a password.
    CPasswordSource noPassword{std::string()};
    CArchiveInput original(fileSystem.get(), archivePath, noPassword, display);
    vesk::P<tessim::CZipWriter> writer;
    try {
        writer = vesk::makeNew<tessim::CZipWriter>(fileSystem.get(), localPathToURI(staged.path()), vesk::String(),
                                                   tessim::CZipWriter::DefaultCompression);
    } catch (const std::exception& error) {
        throw CToolError("cannot write " + quoted(staged.path()), error);
    }
    std::int64_t kept = 0;
    try {
        while (original.nextFile()) {
            // The callback is asked once for each entry, in archive order, so it may count or
            // report what it drops, as delete's does.
            if (drop(original.currentPath(), original.currentIsDirectory())) continue;
            try {
                writer->copyEntry(original.zipReader());
            } catch (const std::exception& error) {
                throw CToolError("cannot copy entry " + quoted(original.currentStoredName()) + " of " + quoted(display),
                                 error);
            }
            ++kept;
        }
        writer->copyArchiveComment(original.zipReader());
        // Closed inside the try, so that an archive that cannot be finished fails the rewrite and
        // the caller does not go on to commit it.
        writer->close();
    } catch (const std::exception&) {
        // This second close has its own try so that an exception from it cannot replace the first
        // error, which is the one rethrown below.
        try {
            writer->close();
        } catch (const std::exception&) {
            // The staged file is thrown away; why it could not even be finished adds nothing.
        }
        throw;
    }
    staged.matchOriginalOwnership();
    return kept;
}

} // namespace tessim::tool
