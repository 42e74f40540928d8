#pragma once

// What the process is given by the system it runs on: its arguments, its environment and its
// standard streams, as the rest of the tool takes them (UTF-8 text, bytes as they are).
// Implemented for each operating system (tools/posix/Process.cpp).

#include <optional>
#include <string>
#include <vector>

namespace tessim::tool {

/// The process's arguments, argv[0] first, as UTF-8: on Windows from the wide command line,
/// since main's argv there is in the ANSI code page, which cannot hold most names.
std::vector<std::string> commandLineArguments(int argc, char** argv);

/// The environment variable `name` as UTF-8, empty when it is not set. On Windows from the
/// wide environment: a password in the ANSI code page would encrypt with other bytes.
std::optional<std::string> environmentVariable(const char* name);

/// Makes standard input, output and error carry the tool's bytes as they are (no CR LF for
/// LF: cat's data and an archive on standard input are binary) and a console show the tool's
/// UTF-8 text and the progress line's escapes; what it changes on a console is given back at
/// exit. Call once, before any output.
void prepareStandardStreams();

} // namespace tessim::tool
