#pragma once

#include <framework/Base.h>
#include <framework/Props.h>
#include <framework/String.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

namespace vesk {

/// The framework's error: a message, a second text with details, a 64-bit number, an ordered list
/// of properties and an optional cause. Errors are thrown by value; `clone()` gives a counted copy
/// that can be kept after the handler ends, and `raise()` throws the object as its own dynamic
/// type, so a kept error can be rethrown without slicing.
///
/// `what()` reads "Type (kind): message [details] (name=value, ...); caused by: <the cause's
/// what()>", each part only when there is something to say: the kind is a subclass's code or
/// problem ("(code 10 Closed)", "(problem 1 NotFound)") or a plain CError's number other than
/// −1, for example "vesk::CError: File is not a valid ZIP archive. (uri=file:///tmp/a.txt)".
class VESK_API CError : public std::exception, public CBase {
public:
    /// An error with `message`, a second text `details` (often empty), a `number` (−1 when it
    /// has none), properties and the error that caused it (or null).
    CError(const String& message, const String& details, std::int64_t number,
           const CProps& props = CProps(), P<CError> cause = nullptr);
    /// A copy with the same texts, properties and cause (the cause is shared, not copied).
    CError(const CError& other);
    CError& operator=(const CError&) = delete;
    ~CError() override;

    /// The whole description as UTF-8, composed once when the error is built; valid as long as
    /// the error lives.
    const char* what() const noexcept override { return whatText.c_str(); }

    /// A counted copy of the same dynamic type.
    virtual P<CError> clone() const;
    /// Throws `*this` as its own dynamic type.
    [[noreturn]] virtual void raise() const;
    /// The class name that `what()` starts with, such as "vesk::CIOError".
    virtual String getTypeName() const;

    /// The message, without type, properties or cause.
    const String& getMessage() const noexcept { return message; }
    /// The second text; empty for most errors.
    const String& getDetails() const noexcept { return details; }
    /// The number: CIOError's code, CFileSystemError's problem, −1 for the library's own errors.
    std::int64_t getNumber() const noexcept { return number; }
    /// The properties in the order they were added, such as "uri" and "result".
    const CProps& getProps() const noexcept { return props; }
    /// The value of the first property called `name`; empty when there is none.
    String getProp(const String& name) const;
    /// The error that caused this one; null when there is none.
    const P<CError>& getCause() const noexcept { return cause; }

protected:
    /// Rebuilds the text of what(); each constructor of a derived class calls it last.
    void composeWhat();
    /// What a derived class adds after its type name, such as "(code 10 Closed)".
    virtual std::string describeKind() const;

private:
    String message;
    String details;
    std::int64_t number;
    CProps props;
    P<CError> cause;
    std::string whatText;
};

/// An input/output failure with a code.
class VESK_API CIOError : public CError {
public:
    /// What went wrong; also the error's number.
    enum Code : int {
        Unknown = 0,       ///< no more specific code applies
        OpenFailed = 1,    ///< opening failed
        ReadFailed = 2,    ///< reading failed (an archive entry: also closing it after its archive)
        WriteFailed = 3,   ///< writing or finishing failed, or the archive is already closed
        UnexpectedEnd = 4, ///< fewer bytes than required
        SeekFailed = 5,    ///< moving to a position failed
        Closed = 10,       ///< the stream, reader or writer is closed
        Unsupported = 14,  ///< the operation is not supported by this stream
    };

    /// An error with `code` and, optionally, a message, properties and a cause; the second text
    /// is empty.
    explicit CIOError(Code code, const String& message = String(), const CProps& props = CProps(),
                      P<CError> cause = nullptr);
    /// A copy, cause shared.
    CIOError(const CIOError& other);

    /// The code.
    Code getCode() const noexcept { return code; }

    P<CError> clone() const override;
    [[noreturn]] void raise() const override;
    String getTypeName() const override;

protected:
    std::string describeKind() const override;

private:
    Code code;
};

/// A file-system failure; `problem` names what went wrong. Errors of the local file system carry
/// the operating system's text as message and the file's URI as property "uri".
class VESK_API CFileSystemError : public CError {
public:
    /// What went wrong; also the error's number.
    enum Problem : int {
        IOFailed = 0,         ///< input or output failed; the cause tells more
        NotFound = 1,         ///< no such file or directory
        AccessDenied = 2,     ///< not permitted (also a read-only file system or stream)
        AlreadyExists = 3,    ///< the file exists already
        NotAFile = 4,         ///< the URI names a directory or another non-file
        NoSpace = 5,          ///< the device (or memory) is full
        Unsupported = 6,      ///< the operation, access or option is not supported
        InvalidURI = 7,       ///< the URI cannot name a file of this file system
        TooManyOpenFiles = 8, ///< the process or system has too many files open
    };

    /// An error with `problem` and, optionally, the error that caused it, a message and
    /// properties; the second text is empty.
    explicit CFileSystemError(Problem problem, P<CError> cause = nullptr,
                              const String& message = String(), const CProps& props = CProps());
    /// A copy, cause shared.
    CFileSystemError(const CFileSystemError& other);

    /// The problem.
    Problem getProblem() const noexcept { return problem; }

    P<CError> clone() const override;
    [[noreturn]] void raise() const override;
    String getTypeName() const override;

protected:
    std::string describeKind() const override;

private:
    Problem problem;
};

/// An argument that the callee refuses; `where` names the function.
class VESK_API CInvalidArgError : public CError {
public:
    /// An error raised in `where` (a function or class name) with `message` and properties; its
    /// number is −1 and it has no cause.
    CInvalidArgError(const String& where, const String& message, const CProps& props = CProps());
    /// A copy.
    CInvalidArgError(const CInvalidArgError& other);

    /// The function or class that refused the argument.
    const String& getWhere() const noexcept { return where; }

    P<CError> clone() const override;
    [[noreturn]] void raise() const override;
    String getTypeName() const override;

protected:
    std::string describeKind() const override;

private:
    String where;
};

/// A std::exception that is not a framework error, carried as one. Its message is the exception's
/// what() and its property "type" the exception's type.
class VESK_API CStdExceptionError : public CError {
public:
    /// An error whose message is `message` (the exception's what()) and whose property "type"
    /// is `typeName`.
    CStdExceptionError(const String& message, const String& typeName);
    /// A copy.
    CStdExceptionError(const CStdExceptionError& other);

    /// A framework error for any standard exception, never null: a counted copy of `e` when it
    /// is a framework error (so that the result stays valid after the handler), otherwise a
    /// CStdExceptionError. A null `e` gives a CStdExceptionError saying so.
    static P<CError> exceptionToError(const std::exception* e);

    P<CError> clone() const override;
    [[noreturn]] void raise() const override;
    String getTypeName() const override;
};

/// Called by destructors that swallow an exception. The handler that is set receives the class
/// name, the exception and `ignored`; the default handler writes one line to stderr.
VESK_API void onExceptionInDestructorIgnored(const char* className, const std::exception& e,
                                             bool ignored);

using DestructorExceptionHandler =
    std::function<void(const char* className, const std::exception& e, bool ignored)>;

/// Replaces the handler of onExceptionInDestructorIgnored and returns the one it replaces. An
/// empty handler restores the default.
VESK_API DestructorExceptionHandler setDestructorExceptionHandler(DestructorExceptionHandler handler);

} // namespace vesk
