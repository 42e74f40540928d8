/*
 * Splits paths by their text alone, without asking the file system, and draws the random part of
 * temporary names.
 */
#include <tools/PathNames.h>

#include <tools/platform/Files.h>

#include <cstdio>
#include <random>

namespace tessim::tool {

std::string randomSuffix()
{
    // One generator per thread: extract -j names temporary files on several at once.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[17];
    // The mask keeps 48 bits, just what twelve hexadecimal digits hold; smaller values are padded
    // with zeros.
    std::snprintf(text, sizeof text, "%012llx",
                  static_cast<unsigned long long>(generator() & 0xFFFFFFFFFFFFULL));
    return text;
}

std::pair<std::string, std::string> splitDirectory(const std::string& path)
{
    std::size_t slash = std::string::npos;
    for (std::size_t i = path.size(); i-- > 0;)
        if (isPathSeparator(path[i])) {
            slash = i;
            break;
        }
    if (slash == std::string::npos) return {".", path};
    // Cutting before the slash would leave the directory empty here: "/a" gives "/" and "a".
    if (slash == 0) return {"/", path.substr(1)};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace tessim::tool
