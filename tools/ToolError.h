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
};

/// Throws CToolError "`what`: <strerror(errno)>".
[[noreturn]] void throwSystemError(const std::string& what, int errorNumber);

/// The text of any exception on one line. A framework error's what() already names its type,
/// message, properties and cause chain.
std::string describe(const std::exception& error);

/// `text` safe to print on a terminal: control characters (C0, DEL and C1), which an archive's
/// entry names may carry, are written as \xNN escapes; line breaks too, so that every report
/// stays one line.
std::string printable(std::string text);

/// `text` in single quotes, made printable.
std::string quoted(const std::string& text);

/// The UTF-8 text of a path or name given on the command line or read from a directory; throws
/// CToolError when it is not valid UTF-8, since the framework's strings cannot carry it.
vesk::String toFrameworkText(const std::string& bytes, const char* whatItIs);

} // namespace tessim::tool
