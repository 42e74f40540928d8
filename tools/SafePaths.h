#pragma once

// Extraction that never writes outside its target directory: the entry names it accepts.
//
// Entry names come from the archive, which may be hostile: a name may climb out with "..", be
// absolute, carry a drive letter or backslashes, or lead through a symbolic link that already
// sits in the target directory and points elsewhere. Every name is checked before anything is
// written; how the directories below the target are opened without following a link is
// platform/TargetDirectory.h's part.

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessim::tool {

/// An entry path split into the segments to create below the target directory, or why it is
/// refused.
struct EntryPathCheck {
    std::vector<std::string> segments;
    /// Empty when the path is accepted.
    std::string refusal;
};

/// Which file names the system that extraction writes to takes as they are written.
enum class NameRules {
    Unix,    ///< any name but "." and ".."
    Windows, ///< also no ':' (an alternate data stream), no device names (CON, NUL, COM1, ...,
             ///< with any extension), no trailing dot or space (Windows drops them, so
             ///< "a." and "a" would be one file), and none of the characters that Windows
             ///< takes in no file name (< > \" | ? * and the control characters)
};

/// Accepts relative paths of non-empty segments separated by '/'; refuses the empty path,
/// absolute paths, drive letters ("C:..."), backslashes, and "." and ".." segments, and under
/// `rules` Windows what Windows would take for another name or for something else than a file.
EntryPathCheck checkEntryPath(const std::string& path, NameRules rules);

/// Why a name as the archive stores it would escape the target directory: an absolute path
/// (a leading '/' or '\\'), a drive letter, or a ".." segment, with '/' and '\\' both taken as
/// separators, also once the name is read as the reader reads it (nameAsTheReaderReadsIt).
/// Empty when it would not. The reader cleans such names into harmless relative paths, but an
/// archive that holds them is hostile or broken, and the user is told rather than given files
/// under other names.
std::string storedNameEscape(const std::string& storedName);

/// Why a symbolic link in the directory `depth` levels below the target, pointing at
/// `target`, could lead outside the target; empty when it cannot. Only a relative target is
/// accepted, whose ".." segments all come first and climb no higher than the target: the climb
/// then starts from a real directory (extraction creates directories without following links),
/// and what follows only descends, through directories or links that obey the same rule, so no
/// chain of links leads out, whatever order the entries come in.
std::string symbolicLinkRefusal(std::size_t depth, const std::string& target);

/// The stored name with the reader's changes of its characters made, but not its path
/// normalisation: '\\' as '/', no slashes at either end, no colons, and no blanks at either end.
/// What storedNameEscape looks at a second time.
std::string nameAsTheReaderReadsIt(const std::string& storedName);

/// Whether the reader's path for the stored name loses characters of it beyond its separators
/// (colons, blanks at either end): then the file extracted does not have the name the archive
/// gives, and the user is told so.
bool readerChangesCharacters(const std::string& storedName);

/// `path` in lower case, for comparing names as a file system that ignores case compares them.
std::string caseFolded(const std::string& path);

/// The paths that one extraction has accepted, for a target directory that takes names in any
/// case (Windows, and FAT or case-insensitive directories on Linux): there "README" and
/// "readme" are one file, and the second entry would replace the first or fail as if the file
/// had been there before.
class CExtractedNames {
public:
    /// Why `path` may not be extracted after the paths accepted before: it differs from one of
    /// them in case only. Empty when it may, and then `path` is accepted; the same path again
    /// is left to the rules for existing files (--overwrite), as on any target.
    std::string caseClash(const std::string& path);

private:
    /// Each accepted path under its folded form.
    std::unordered_map<std::string, std::string> accepted;
};

/// True for the name of a directory entry: it ends with '/' (or '\\', as some Windows tools write).
bool isDirectoryName(const std::string& storedName);

} // namespace tessim::tool
