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
/// `what()` reads "Type: message (name=value, ...); caused by: <the cause's what()>".
class VESK_API CError : public std::exception, public CBase {
public:
    CError(const String& message, const String& details, std::int64_t number,
           const CProps& props = CProps(), P<CError> cause = nullptr);
    CError(const CError& other);
    CError& operator=(const CError&) = delete;
    ~CError() override;

    const char* what() const noexcept override { return whatText.c_str(); }

    /// A counted copy of the same dynamic type.
    virtual P<CError> clone() const;
    /// Throws `*this` as its own dynamic type.
    [[noreturn]] virtual void raise() const;
    /// The class name that `what()` starts with, such as "vesk::CIOError".
    virtual String getTypeName() const;

    const String& getMessage() const noexcept { return message; }
    const String& getDetails() const noexcept { return details; }
    std::int64_t getNumber() const noexcept { return number; }
    const CProps& getProps() const noexcept { return props; }
    /// The value of the first property called `name`; empty when there is none.
    String getProp(const String& name) const;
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
    enum Code : int {
        Unknown = 0,
        OpenFailed = 1,
        ReadFailed = 2,
        WriteFailed = 3,
        UnexpectedEnd = 4,
        SeekFailed = 5,
        Closed = 10,
        Unsupported = 14,
    };

    explicit CIOError(Code code, const String& message = String(), const CProps& props = CProps(),
                      P<CError> cause = nullptr);
    CIOError(const CIOError& other);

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
    enum Problem : int {
        IOFailed = 0,
        NotFound = 1,
        AccessDenied = 2,
        AlreadyExists = 3,
        NotAFile = 4,
        NoSpace = 5,
        Unsupported = 6,
        InvalidURI = 7,
        TooManyOpenFiles = 8,
    };

    explicit CFileSystemError(Problem problem, P<CError> cause = nullptr,
                              const String& message = String(), const CProps& props = CProps());
    CFileSystemError(const CFileSystemError& other);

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
    CInvalidArgError(const String& where, const String& message, const CProps& props = CProps());
    CInvalidArgError(const CInvalidArgError& other);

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
    CStdExceptionError(const String& message, const String& typeName);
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
