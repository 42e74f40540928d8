/*
 * Builds the text that what() returns, makes counted copies of errors, and reports exceptions
 * swallowed by destructors. Each constructor ends in composeWhat, which asks the virtual
 * getTypeName and describeKind for the parts that differ by class and stores the finished string.
 * Copying takes over that string, so clone and raise keep the text unchanged. Destructor reports
 * go through one process-wide handler guarded by a mutex; while it is empty, a line on stderr
 * takes its place.
 */
#include <framework/Errors.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

namespace vesk {

namespace {

// Gives the enumerator's name, or null for a value outside the enumeration, which a cast can
// produce. describeNumbered then shows the number alone, so 7 reads "(code 7)".
const char* ioCodeName(CIOError::Code code)
{
    switch (code) {
    case CIOError::Unknown: return "Unknown";
    case CIOError::OpenFailed: return "OpenFailed";
    case CIOError::ReadFailed: return "ReadFailed";
    case CIOError::WriteFailed: return "WriteFailed";
    case CIOError::UnexpectedEnd: return "UnexpectedEnd";
    case CIOError::SeekFailed: return "SeekFailed";
    case CIOError::Closed: return "Closed";
    case CIOError::Unsupported: return "Unsupported";
    }
    return nullptr;
}

// Works as ioCodeName does: null for a value without an enumerator, which describeNumbered
// accepts.
const char* problemName(CFileSystemError::Problem problem)
{
    switch (problem) {
    case CFileSystemError::IOFailed: return "IOFailed";
    case CFileSystemError::NotFound: return "NotFound";
    case CFileSystemError::AccessDenied: return "AccessDenied";
    case CFileSystemError::AlreadyExists: return "AlreadyExists";
    case CFileSystemError::NotAFile: return "NotAFile";
    case CFileSystemError::NoSpace: return "NoSpace";
    case CFileSystemError::Unsupported: return "Unsupported";
    case CFileSystemError::InvalidURI: return "InvalidURI";
    case CFileSystemError::TooManyOpenFiles: return "TooManyOpenFiles";
    }
    return nullptr;
}

/// "(code 2 ReadFailed)"; a value without a name is shown by its number alone.
std::string describeNumbered(const char* label, int value, const char* name)
{
    std::string text = "(";
    text += label;
    text += ' ';
    text += std::to_string(value);
    if (name) {
        text += ' ';
        text += name;
    }
    text += ')';
    return text;
}

/// The readable name of a type: GCC's typeid names are mangled.
std::string readableTypeName(const std::type_info& type)
{
#if defined(__GNUG__)
    int status = 0;
    // __cxa_demangle returns memory from malloc, so the pointer must be released with std::free
    // and not with delete.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    // A non-zero status means that the name could not be demangled; the raw typeid name below is
    // then the result.
    if (status == 0 && demangled) return demangled.get();
#endif
    return type.name();
}

} // namespace

// --- CError -----------------------------------------------------------------------------------

CError::CError(const String& message, const String& details, std::int64_t number,
               const CProps& props, P<CError> cause)
    : message(message), details(details), number(number), props(props), cause(std::move(cause))
{
    // During this constructor virtual calls still reach CError's own versions, so this text starts
    // with "vesk::CError" even for a subclass. That is why derived constructors compose again.
    composeWhat();
}

// IBase is a virtual base, built by the most derived class, so each copy constructor in the
// hierarchy has to name it. It is default-constructed here and not copied from the other error.
CError::CError(const CError& other)
    : IBase(),
      std::exception(other),
      CBase(other),
      message(other.message),
      details(other.details),
      number(other.number),
      props(other.props),
      cause(other.cause),
      whatText(other.whatText)
{
}

CError::~CError() = default;

P<CError> CError::clone() const
{
    return makeNew<CError>(*this);
}

// A throw expression copies the static type of its operand. Each subclass therefore needs its own
// override of this and of clone; an inherited one would slice the error to the base class.
void CError::raise() const
{
    throw *this;
}

String CError::getTypeName() const
{
    return String("vesk::CError");
}

// A missing property and one stored with an empty value give the same result; getProps tells them
// apart.
String CError::getProp(const String& name) const
{
    std::optional<String> value = props.get(name);
    return value ? *value : String();
}

std::string CError::describeKind() const
{
    // The library's own errors carry −1; any other number is worth showing.
    if (number == -1) return std::string();
    return "(number " + std::to_string(number) + ")";
}

// Builds the text in a local string and moves it in at the end, so an exception on the way leaves
// the previous text intact. Calling it again replaces the text and does not append to it.
void CError::composeWhat()
{
    std::string text = getTypeName().toUTF8();
    const std::string kind = describeKind();
    if (!kind.empty()) {
        text += ' ';
        text += kind;
    }
    if (!message.isEmpty()) {
        text += ": ";
        text += message.toUTF8();
    }
    if (!details.isEmpty()) {
        text += " [";
        text += details.toUTF8();
        text += ']';
    }
    if (!props.isEmpty()) {
        text += " (";
        bool first = true;
        // Separators go before each entry but the first: a=1 and b=2 give " (a=1, b=2)".
        for (const CProps::Entry& entry : props.entries()) {
            if (!first) text += ", ";
            first = false;
            text += entry.first.toUTF8();
            text += '=';
            text += entry.second.toUTF8();
        }
        text += ')';
    }
    if (cause) {
        text += "; caused by: ";
        // The cause's text already includes its own cause, so appending one level shows the whole
        // chain.
        text += cause->what();
    }
    whatText = std::move(text);
}

// --- CIOError ---------------------------------------------------------------------------------

CIOError::CIOError(Code code, const String& message, const CProps& props, P<CError> cause)
    : CError(message, String(), code, props, std::move(cause)), code(code)
{
    // By now the code is set and virtual calls reach CIOError, so "vesk::CIOError (code 10
    // Closed)" replaces the base constructor's "vesk::CError (number 10)".
    composeWhat();
}

CIOError::CIOError(const CIOError& other) : IBase(), CError(other), code(other.code)
{
}

P<CError> CIOError::clone() const
{
    return makeNew<CIOError>(*this);
}

void CIOError::raise() const
{
    throw *this;
}

String CIOError::getTypeName() const
{
    return String("vesk::CIOError");
}

std::string CIOError::describeKind() const
{
    return describeNumbered("code", code, ioCodeName(code));
}

// --- CFileSystemError -------------------------------------------------------------------------

CFileSystemError::CFileSystemError(Problem problem, P<CError> cause, const String& message,
                                   const CProps& props)
    : CError(message, String(), problem, props, std::move(cause)), problem(problem)
{
    // Needed for the same reason as in CIOError: describeKind reads `problem`, which is set only
    // after the base constructor has run.
    composeWhat();
}

CFileSystemError::CFileSystemError(const CFileSystemError& other)
    : IBase(), CError(other), problem(other.problem)
{
}

P<CError> CFileSystemError::clone() const
{
    return makeNew<CFileSystemError>(*this);
}

void CFileSystemError::raise() const
{
    throw *this;
}

String CFileSystemError::getTypeName() const
{
    return String("vesk::CFileSystemError");
}

std::string CFileSystemError::describeKind() const
{
    return describeNumbered("problem", problem, problemName(problem));
}

// --- CInvalidArgError -------------------------------------------------------------------------

CInvalidArgError::CInvalidArgError(const String& where, const String& message, const CProps& props)
    : CError(message, String(), -1, props), where(where)
{
    composeWhat();
}

CInvalidArgError::CInvalidArgError(const CInvalidArgError& other)
    : IBase(), CError(other), where(other.where)
{
}

P<CError> CInvalidArgError::clone() const
{
    return makeNew<CInvalidArgError>(*this);
}

void CInvalidArgError::raise() const
{
    throw *this;
}

String CInvalidArgError::getTypeName() const
{
    return String("vesk::CInvalidArgError");
}

// Shows the place instead of a number, as in "vesk::CInvalidArgError (in TBuffer::setLength):
// negative length".
std::string CInvalidArgError::describeKind() const
{
    if (where.isEmpty()) return std::string();
    return "(in " + where.toUTF8() + ")";
}

// --- CStdExceptionError -----------------------------------------------------------------------

CStdExceptionError::CStdExceptionError(const String& message, const String& typeName)
    : CError(message, String(), -1, CProps().add("type", typeName))
{
    // Only the type name changes here: the number is −1, so the inherited describeKind adds
    // nothing, and the original exception's type appears among the properties.
    composeWhat();
}

CStdExceptionError::CStdExceptionError(const CStdExceptionError& other) : IBase(), CError(other)
{
}

P<CError> CStdExceptionError::exceptionToError(const std::exception* e)
{
    if (e == nullptr) return makeNew<CStdExceptionError>(String("no exception"), String());
    // A thrown error has no counted owner (its count is zero), so it must be copied: a P<> to it
    // would delete an object that the exception machinery still owns.
    if (const CError* error = dynamic_cast<const CError*>(e)) return error->clone();
    // typeid on a dereferenced polymorphic object gives its dynamic type, so the property names
    // the class actually thrown and not std::exception.
    return makeNew<CStdExceptionError>(String(e->what()), String(readableTypeName(typeid(*e))));
}

P<CError> CStdExceptionError::clone() const
{
    return makeNew<CStdExceptionError>(*this);
}

void CStdExceptionError::raise() const
{
    throw *this;
}

String CStdExceptionError::getTypeName() const
{
    return String("vesk::CStdExceptionError");
}

// --- Destructor reports -----------------------------------------------------------------------

namespace {

// A function-local static is constructed on first use, so reports made during static
// initialisation elsewhere find a ready mutex.
std::mutex& handlerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Read or change the handler only while holding handlerMutex. An empty function stands for the
// default report.
DestructorExceptionHandler& installedHandler()
{
    static DestructorExceptionHandler handler;
    return handler;
}

void writeDefaultReport(const char* className, const std::exception& e, bool ignored)
{
    std::string line = "vesk: ";
    line += ignored ? "exception ignored in destructor of " : "exception in destructor of ";
    line += className ? className : "(unknown class)";
    line += ": ";
    const char* what = e.what();
    line += what ? what : "";
    // One report, one line, whatever the exception's text holds.
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    // Added after the loop, which would otherwise turn it into a space.
    line += '\n';
    // The line goes out in one call, so that reports from several threads are not interleaved
    // piece by piece.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace

void onExceptionInDestructorIgnored(const char* className, const std::exception& e, bool ignored)
{
    DestructorExceptionHandler handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        // The handler is copied under the lock and called after its release. It may therefore call
        // setDestructorExceptionHandler itself without deadlocking on the non-recursive mutex, and
        // a replacement by another thread cannot destroy it while it runs.
        handler = installedHandler();
    }
    // Called from destructors: nothing may escape, not even from the application's handler.
    try {
        if (handler)
            handler(className, e, ignored);
        else
            writeDefaultReport(className, e, ignored);
    } catch (...) {
    }
}

// A report that has already copied the old handler may still call it after this returns, so
// whatever the old handler uses must outlive such calls.
DestructorExceptionHandler setDestructorExceptionHandler(DestructorExceptionHandler handler)
{
    std::lock_guard<std::mutex> lock(handlerMutex());
    return std::exchange(installedHandler(), std::move(handler));
}

} // namespace vesk
