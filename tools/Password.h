#pragma once

// Where passwords come from. Never from the command line, where other users would see them in
// the process list.

#include <optional>
#include <string>

namespace tessim::tool {

/// The password of one run: from --password-file (its first line), else from the environment
/// variable TESSIM_PASSWORD, else, when standard input is a terminal and an entry turns out to
/// need one, from a prompt without echo. The text is never printed.
class CPasswordSource {
public:
    /// `passwordFile` empty: none given. Throws CToolError when the file cannot be read or its
    /// first line is empty.
    explicit CPasswordSource(const std::string& passwordFile);

    /// The password known without asking (file or environment); empty when there is none.
    const std::string& initial() const noexcept { return known; }

    /// Whether prompt() may ask: no password is known yet, none was asked for before, and
    /// standard input is a terminal.
    bool canPrompt() const;
    /// Asks on the terminal, with echo off, for the password of `archiveName`. Empty when the
    /// user enters nothing or input ends.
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
