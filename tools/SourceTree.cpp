#include <tools/SourceTree.h>

#include <tools/ToolError.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessim::tool {

namespace {

struct Walk {
    const std::vector<FileIdentity>& excluded;
    CReporter& reporter;
    std::vector<SourceItem> items;
    std::vector<FileIdentity> ancestors;

    bool isExcluded(const struct stat& status) const
    {
        return std::any_of(excluded.begin(), excluded.end(), [&](const FileIdentity& identity) {
            return identity.device == status.st_dev && identity.inode == status.st_ino;
        });
    }

    void visit(const std::string& path, const std::string& entryName)
    {
        struct stat status {};
        if (stat(path.c_str(), &status) != 0) {
            const int error = errno;
            struct stat linkStatus {};
            if (error == ENOENT && lstat(path.c_str(), &linkStatus) == 0 && S_ISLNK(linkStatus.st_mode))
                reporter.fail("cannot add " + quoted(path) + ": the symbolic link leads nowhere");
            else
                reporter.fail("cannot add " + quoted(path) + ": " + std::strerror(error));
            return;
        }
        if (isExcluded(status)) return;
        if (!entryName.empty()) {
            try {
                toFrameworkText(entryName, "the name");
            } catch (const CToolError& e) {
                reporter.fail("cannot add " + quoted(path), e);
                return;
            }
        }
        if (S_ISREG(status.st_mode)) {
            if (entryName.empty()) {
                reporter.fail("cannot add " + quoted(path) + ": it gives no entry name");
                return;
            }
            items.push_back({path, entryName, false, status.st_mtim.tv_sec, status.st_size});
            return;
        }
        if (!S_ISDIR(status.st_mode)) {
            reporter.fail("cannot add " + quoted(path) + ": not a regular file or a directory");
            return;
        }
        for (const FileIdentity& ancestor : ancestors) {
            if (ancestor.device == status.st_dev && ancestor.inode == status.st_ino) {
                reporter.fail("cannot add " + quoted(path) +
                              ": a symbolic link leads back into a directory being added");
                return;
            }
        }
        if (!entryName.empty())
            items.push_back({path, entryName + "/", true, status.st_mtim.tv_sec, 0});

        DIR* directory = opendir(path.c_str());
        if (!directory) {
            reporter.fail("cannot read directory " + quoted(path) + ": " + std::strerror(errno));
            return;
        }
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* child = readdir(directory)) {
            if (std::strcmp(child->d_name, ".") != 0 && std::strcmp(child->d_name, "..") != 0)
                names.emplace_back(child->d_name);
            errno = 0;
        }
        const int readError = errno;
        closedir(directory);
        if (readError != 0) {
            reporter.fail("cannot read directory " + quoted(path) + ": " + std::strerror(readError));
            return;
        }
        std::sort(names.begin(), names.end());

        ancestors.push_back({status.st_dev, status.st_ino});
        const std::string childPrefix = path.back() == '/' ? path : path + "/";
        for (const std::string& name : names)
            visit(childPrefix + name, entryName.empty() ? name : entryName + "/" + name);
        ancestors.pop_back();
    }
};

std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

} // namespace

std::string entryPrefixOf(const std::string& argument)
{
    const std::string path = withoutTrailingSlashes(argument);
    if (path == "/") return std::string();
    const std::string last = path.substr(path.find_last_of('/') + 1);
    if (last == "." || last == "..") return std::string();
    return last;
}

std::vector<SourceItem> collectSources(const std::vector<std::string>& arguments,
                                       const std::vector<FileIdentity>& excluded,
                                       CReporter& reporter)
{
    Walk walk{excluded, reporter, {}, {}};
    for (const std::string& argument : arguments) {
        if (argument.empty()) {
            reporter.fail("cannot add '': empty path");
            continue;
        }
        walk.visit(withoutTrailingSlashes(argument), entryPrefixOf(argument));
    }
    return std::move(walk.items);
}

} // namespace tessim::tool
