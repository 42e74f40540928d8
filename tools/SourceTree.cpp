/*
 * Turns path arguments into the flat list of entries to write. For each argument, collectSources
 * gets an entry name from entryPrefixOf and passes it with the local path to one Walk, whose
 * recursive visit appends to a shared list, a directory ahead of what lies in it. Local path and
 * entry name go down the recursion side by side, because they differ once a root or ".." has been
 * removed. A path that cannot be taken is reported and ends its own visit, and the walk goes on
 * with the next.
 */
#include <tools/SourceTree.h>

#include <tools/ToolError.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tessim::tool {

namespace {

// Holds references to the arguments of collectSources, so it must not outlive that call. One Walk
// serves every argument: items accumulate, and a file named twice is listed twice.
struct Walk {
    const std::vector<FileIdentity>& excluded;
    CReporter& reporter;
    bool storeLinks = false;
    const SourceFilter& leaveOut;
    std::vector<SourceItem> items;
    std::vector<FileIdentity> ancestors;

    /// Whether -x leaves `entryName` out; the walk then does not look into it, so that nothing
    /// below it is read or reported.
    bool isLeftOut(const std::string& entryName, bool isDirectory) const
    {
        // An empty entry name is an unnamed top such as "." or "/", about which the filter is not
        // asked. The filter itself is tested first because calling an empty std::function throws.
        return leaveOut && !entryName.empty() && leaveOut(entryName, isDirectory);
    }

    bool isExcluded(const FileStatus& status) const
    {
        // Compared by identity rather than by path, so an excluded file is also recognised under
        // another spelling or through a link.
        return std::find(excluded.begin(), excluded.end(), status.identity) != excluded.end();
    }

    void visit(const std::string& path, const std::string& entryName)
    {
        int error = 0;
        // A top without an entry name cannot be stored as a link, so it is followed below even
        // with storeLinks.
        if (storeLinks && !entryName.empty()) {
            const std::optional<FileStatus> own = findStatus(path, false, error);
            if (own && own->kind == FileKind::symbolicLink) {
                if (isLeftOut(entryName, false)) return;
                try {
                    // Called for its exception alone: a name that cannot be converted is reported
                    // here instead of entering the list.
                    toFrameworkText(entryName, "the name");
                    SourceItem link{path, entryName, false, own->modified, 0, 0777, true, readSymbolicLink(path)};
                    link.size = static_cast<std::int64_t>(link.linkTarget.size());
                    items.push_back(std::move(link));
                } catch (const CToolError& e) {
                    reporter.fail("cannot add " + quoted(path), e);
                }
                return;
            }
        }
        const std::optional<FileStatus> found = findStatus(path, true, error);
        if (!found) {
            // Nothing is known of the path's kind here, so the filter is asked as for a
            // non-directory, and a path it leaves out causes no failure message.
            if (isLeftOut(entryName, false)) return;
            int linkError = 0;
            // ENOENT from the following lookup means either that nothing is there or that a link's
            // target is missing. A second look at the path itself tells the two apart for the
            // message.
            const std::optional<FileStatus> link =
                error == ENOENT ? findStatus(path, false, linkError) : std::nullopt;
            if (link && link->kind == FileKind::symbolicLink)
                reporter.fail("cannot add " + quoted(path) + ": the symbolic link leads nowhere");
            else
                reporter.fail("cannot add " + quoted(path) + ": " + std::strerror(error));
            return;
        }
        const FileStatus& status = *found;
        if (isExcluded(status) || isLeftOut(entryName, status.kind == FileKind::directory)) return;
        if (!entryName.empty()) {
            try {
                toFrameworkText(entryName, "the name");
            } catch (const CToolError& e) {
                reporter.fail("cannot add " + quoted(path), e);
                return;
            }
        }
        if (status.kind == FileKind::regular) {
            if (entryName.empty()) {
                reporter.fail("cannot add " + quoted(path) + ": it gives no entry name");
                return;
            }
            items.push_back({path, entryName, false, status.modified, status.size, status.permissions, false, {}});
            return;
        }
        if (status.kind != FileKind::directory) {
            reporter.fail("cannot add " + quoted(path) + ": not a regular file or a directory");
            return;
        }
        // Holds just the directories open above this one, so a directory reached twice by separate
        // links is taken twice, and only a loop is refused. With a/b linking to a, visiting "a"
        // records its identity, "a/b" resolves to the same one, and the visit ends before an item
        // is added.
        if (std::find(ancestors.begin(), ancestors.end(), status.identity) != ancestors.end()) {
            reporter.fail("cannot add " + quoted(path) +
                          ": a symbolic link leads back into a directory being added");
            return;
        }
        // Added before the directory is read, so its entry stays in the list even when listing its
        // names fails.
        if (!entryName.empty())
            items.push_back({path, entryName + "/", true, status.modified, 0, status.permissions, false, {}});

        std::vector<std::string> names;
        try {
            names = directoryNames(path, "cannot read directory " + quoted(path));
        } catch (const CToolError& e) {
            reporter.fail(e.what());
            return;
        }
        // Makes the entry order independent of the order in which the file system lists names.
        std::sort(names.begin(), names.end());

        // Pushed after the last early return, so that each push meets its pop below and siblings
        // do not see this directory as an ancestor.
        ancestors.push_back(status.identity);
        // Needs a non-empty path, which collectSources ensures by refusing empty arguments. The
        // test keeps "/" from giving "//etc".
        const std::string childPrefix = isPathSeparator(path.back()) ? path : path + "/";
        for (const std::string& name : names)
            visit(childPrefix + name, entryName.empty() ? name : entryName + "/" + name);
        ancestors.pop_back();
    }
};

// Keeps at least one character, so "/" stays "/" while "src//" becomes "src". With storeLinks this
// matters for "link/": on POSIX systems the trailing slash would name the directory behind the
// link, not the link.
std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && isPathSeparator(path.back())) path.pop_back();
    return path;
}

} // namespace

EntryPrefix entryPrefixOf(const std::string& argument)
{
    // The path as given, as zip, bsdtar and 7-Zip name entries, but never one that a reader
    // would place outside its target: no leading '/' and nothing up to the last "..", as GNU tar
    // cleans member names ("src/deep/../c.o" is "c.o": dropping only the ".." would name
    // another file), and "." and empty segments, which name nothing, left out.
    EntryPrefix result;
    const std::size_t root = rootLength(argument);
    if (root > 0) result.removedRoot = true;
    std::size_t start = root;
    // The bound includes the end, where a last empty segment may be read and skipped. For
    // "/a/./../b//c" the root is skipped, "a" is taken, "." is ignored, ".." clears the prefix,
    // then "b" and "c" follow around an empty segment, giving "b/c" with both flags set.
    while (start <= argument.size()) {
        std::size_t end = start;
        while (end < argument.size() && !isPathSeparator(argument[end])) ++end;
        const std::string segment = argument.substr(start, end - start);
        if (segment == "..") {
            result.removedParents = true;
            result.prefix.clear();
        } else if (!segment.empty() && segment != ".") {
            if (!result.prefix.empty()) result.prefix += '/';
            result.prefix += segment;
        }
        start = end + 1;
    }
    return result;
}

std::vector<SourceItem> collectSources(const std::vector<std::string>& arguments,
                                       const std::vector<FileIdentity>& excluded,
                                       CReporter& reporter, bool storeLinks, const SourceFilter& leaveOut)
{
    Walk walk{excluded, reporter, storeLinks, leaveOut, {}, {}};
    // Shared by all arguments. Each flag is set only when its note is due, since the && below
    // skips the exchange for arguments from which nothing was removed.
    bool toldRoot = false;
    bool toldParents = false;
    for (const std::string& argument : arguments) {
        if (argument.empty()) {
            reporter.fail("cannot add '': empty path");
            continue;
        }
        const EntryPrefix name = entryPrefixOf(argument);
        // Said once for the run, as bsdtar says it: the user learns the names, not every path.
        if (name.removedRoot && !std::exchange(toldRoot, true))
            reporter.note("removing the leading " + quoted(argument.substr(0, rootLength(argument))) +
                          " from entry names (" + quoted(argument) + " is stored as " +
                          quoted(name.prefix) + ")");
        if (name.removedParents && !std::exchange(toldParents, true))
            reporter.note("removing what leads up to '..' from entry names (" + quoted(argument) + " is stored as " +
                          quoted(name.prefix) + ")");
        walk.visit(withoutTrailingSlashes(argument), name.prefix);
    }
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // list would be copied.
    return std::move(walk.items);
}

} // namespace tessim::tool
