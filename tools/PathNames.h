#pragma once

// Paths and names as text: a path's directory part, and unique names for temporary files.

#include <string>
#include <utility>

namespace tessim::tool {

/// Twelve random hexadecimal digits for temporary names.
std::string randomSuffix();

/// The directory part of `path` ("." when it has none) and the last component.
std::pair<std::string, std::string> splitDirectory(const std::string& path);

} // namespace tessim::tool
