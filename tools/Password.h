#pragma once

// Where passwords come from. Never from the command line, where other users would see them in
// the process list.

#include <cstddef>
#include <optional>
#include <string>

namespace tessim::tool {

/// The longest password taken, in bytes: far beyond what people type or password managers
/// make, and short enough that a file that is no password file is refused at once.
constexpr std::size_t maxPasswordBytes = 1024;

/// Refuses (CToolError naming `origin`, never the password) a password longer than
/// maxPasswordBytes, one with a zero byte and one that is not valid UTF-8: each would
/// otherwise be cut, changed or dropped on its way to the library, and entries meant to be
/// encrypted with it would be encrypted with another password or not at all.
void checkPassword(const std::string& password, const std::string& origin);

/// The password of one run: from --password-file (its first line), else from the environment
/// variable TESSIM_PASSWORD, else, when standard input is a terminal and an entry turns out to
/// need one, from a prompt without echo. The text is never printed.
class CPasswordSource {
public:
    /// `passwordFile` empty: none given. Throws CToolError when the file cannot be read, its
    /// first line is empty, or the password is refused by checkPassword.
    explicit CPasswordSource(const std::string& passwordFile);

    /// The password known without asking (file or environment); empty when there is none.
    const std::string& initial() const noexcept { return known; }

    /// Whether prompt() may ask: no password is known yet, none was asked for before, and
    /// standard input is a terminal.
    bool canPrompt() const;
    /// Asks on the terminal, with echo off, for the password of `archiveName`. Empty when the
    /// user enters nothing or input ends; throws CToolError for what checkPassword refuses.
    std::string prompt(const std::string& archiveName);
    /// What prompt() returned, once it was asked; extract -j and test -j workers whose readers
    /// were opened before it take the answer from here.
    const std::optional<std::string>& answer() const noexcept { return answered; }

private:
    std::string known;
    bool prompted = false;
    std::optional<std::string> answered;
};

/// The first line of `text` without its line break (LF or CR LF).
std::string firstLine(const std::string& text);

} // namespace tessim::tool
