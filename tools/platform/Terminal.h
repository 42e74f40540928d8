#pragma once

// The terminal the tool may be run on: whether there is one, how wide it is, and a line typed
// without echo. Implemented for each operating system (tools/posix/Terminal.cpp).

#include <string>

namespace tessim::tool {

bool standardInputIsTerminal();
bool standardOutputIsTerminal();
bool standardErrorIsTerminal();

/// Makes standard output take bytes as they are, for an archive written to it (`create -`):
/// nothing to do where the system makes no difference between text and binary output.
void setStandardOutputBinary();

/// The width in columns of the terminal on standard error; 0 when it is not known.
int standardErrorColumns();

/// Turns off echo on the terminal at standard input, then prints `prompt` on standard error
/// and reads a line, and restores the terminal; also when SIGINT, SIGTERM or SIGHUP ends the
/// process meanwhile. Returns what was typed before the line feed or the end of input.
/// Throws CToolError "`what`: <reason>" when echo cannot be turned off: reading with it on
/// would show the password on the screen.
std::string readLineWithoutEcho(const std::string& prompt, const std::string& what);

} // namespace tessim::tool
