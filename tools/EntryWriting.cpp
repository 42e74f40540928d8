/*
 * Prepares a source file for its archive entry: opens it with a snapshot of its status, later
 * compares the file with that snapshot, and builds the entry's options. changedWhileRead relies on
 * the atOpen that openSource stored, so it belongs after the last read, while the descriptor is
 * still open.
 */
#include <tools/EntryWriting.h>

namespace tessim::tool {

OpenSource openSource(const SourceItem& item)
{
    OpenSource source{openForReading(item.localPath, "cannot open " + quoted(item.localPath)), {}};
    // Taken from the open descriptor, so it describes the file that will be read even if the path
    // has come to name another one.
    source.atOpen = statusOf(source.file, "cannot read " + quoted(item.localPath));
    if (source.atOpen.kind != FileKind::regular)
        throw CToolError(quoted(item.localPath) + " is no longer a regular file");
    return source;
}

std::string changedWhileRead(const SourceItem& item, const OpenSource& source, std::int64_t bytesRead)
{
    const FileStatus now = statusOf(source.file, "cannot read " + quoted(item.localPath));
    const FileStatus& before = source.atOpen;
    if (bytesRead == before.size && now.size == before.size && now.modified == before.modified &&
        now.modifiedNanoseconds == before.modifiedNanoseconds)
        return std::string();
    return quoted(item.localPath) + " changed as it was read: it had " + std::to_string(before.size) +
           " bytes when it was opened and has " + std::to_string(now.size) + " now; its entry " +
           quoted(item.entryName) + " holds the " + std::to_string(bytesRead) + " bytes that were read";
}

tessim::CZipEntryOptions entryOptionsFor(const SourceItem& item, tessim::CompressionMethod method)
{
    tessim::CZipEntryOptions entry;
    const std::uint32_t type = item.isSymbolicLink ? 0120000u : item.isDirectory ? 0040000u : 0100000u;
    // A regular file with permissions 0644 gives 0100644; the mask keeps type bits in
    // item.permissions from mixing with `type`.
    entry.unixMode = type | (item.isSymbolicLink ? 0777u : item.permissions & 07777u);
    entry.modifiedTimeUTC = static_cast<std::int64_t>(item.modified);
    entry.method = method;
    return entry;
}

} // namespace tessim::tool
