#pragma once

// Which entries a command's ENTRY arguments and -x exclusions select, by the reader's names.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessim::tool {

class CReporter;

/// True when `pattern` holds '*', '?' or '[', which wildcardMatches() gives a meaning.
bool hasWildcards(std::string_view pattern);

/// Whether `name` as a whole matches `pattern` as unzip matches its wildcards: '*' matches any
/// run of characters, '/' included; '?' one character; "[...]" one character of the set, with
/// ranges "a-z", a leading '!' or '^' negating it and a leading '-' taken literally; '\\' takes
/// the next character literally. A '[' without its ']' matches nothing. Characters are UTF-8
/// sequences, so '?' matches "ü" once. Case matters.
bool wildcardMatches(std::string_view pattern, std::string_view name);

/// Whether `pattern` selects the entry `name` (the reader's name; a directory's without its
/// trailing '/'). A pattern with wildcards selects what it matches as unzip matches it, a
/// directory also under its name with a trailing '/'. A name without them selects the entry of
/// that name and, as a directory's name, everything below it ("src" and "src/" select "src",
/// "src/a.c" and "src/deep/b.c").
bool patternSelects(std::string_view pattern, std::string_view name, bool isDirectory = false);

/// The ENTRY arguments and -x exclusions of one command run. With no ENTRY arguments every
/// entry that no exclusion selects is selected. Remembers which arguments selected something,
/// so that the command can report each one that selected nothing.
class CEntrySelection {
public:
    CEntrySelection(std::vector<std::string> patterns, std::vector<std::string> exclusions);

    /// True when ENTRY arguments were given.
    bool restricted() const noexcept { return !patterns.empty(); }
    /// Whether the entry `name` is selected; counts the arguments that select it as used.
    bool selects(std::string_view name, bool isDirectory = false);
    /// Whether an exclusion selects `name`.
    bool excludes(std::string_view name, bool isDirectory = false) const;
    /// The ENTRY arguments that selected nothing so far, in the order given.
    std::vector<std::string> unmatched() const;

private:
    std::vector<std::string> patterns;
    std::vector<std::string> exclusions;
    std::vector<bool> used;
};

/// Reports each ENTRY argument of `selection` that selected nothing in `archive` (as the user
/// named it): a failure each, the other arguments having been processed.
void reportUnmatched(const CEntrySelection& selection, CReporter& reporter, const std::string& archive);

} // namespace tessim::tool
