#pragma once

// The tool's own failures, and how any failure becomes one readable line.

#include <framework/String.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace tessim::tool {

/// A failure that the tool itself detects (a refused entry name, a file in the way, a system
/// call that failed); its text is complete and meant for people.
class CToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    /// "`text`: <why, in words>" of the failure `cause` that this one reports; the cause's whole
    /// account (describe with `verbose`) is kept for -v.
    CToolError(const std::string& text, const std::exception& cause);
    /// `text`, and `detailedText` for -v.
    CToolError(const std::string& text, std::string detailedText);

    /// The text with the cause's whole account; what() when there is no cause.
    const std::string& detailedText() const noexcept { return detailed; }

private:
    std::string detailed;
};

/// A failure whose text already says what failed ("cannot open 'a.zip': No such file or
/// directory"): a report prints it in place of the report's own account of what failed.
class CNamedFailure : public CToolError {
public:
    using CToolError::CToolError;
};

/// Throws CToolError "`what`: <strerror(errno)>".
[[noreturn]] void throwSystemError(const std::string& what, int errorNumber);

/// Why `error` happened, in words on one line, for the person at the terminal: a framework
/// error's reason without its class, properties (the URI, minizip's result) or the calls that
/// led to it; a CToolError's text. With `verbose`, the whole account instead: a framework
/// error's what() names its type, message, properties and cause chain.
std::string describe(const std::exception& error, bool verbose = false);

/// `text` safe to print on a terminal: control characters (C0, DEL), which an archive's entry
/// names may carry, are written as \xNN escapes, line breaks too, so that every report stays
/// one line; what mustEscape names as \uNNNN; bytes that are not UTF-8 as \xNN.
std::string printable(std::string text);

/// Whether the character `code` is printed as an escape even though it is valid text: the C1
/// controls and the bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E,
/// U+2066..U+2069), which change what a terminal shows around them.
bool mustEscape(unsigned long code);

/// JSON text with the characters that mustEscape names written as \uNNNN escapes, which a JSON
/// reader decodes back to the same text; the escapes JSON requires are the serializer's part.
std::string escapedInJson(const std::string& json);

/// `text` in single quotes, made printable.
std::string quoted(const std::string& text);

/// The UTF-8 text of a path or name given on the command line or read from a directory; throws
/// CToolError when it is not valid UTF-8, since the framework's strings cannot carry it.
vesk::String toFrameworkText(const std::string& bytes, const char* whatItIs);

} // namespace tessim::tool
