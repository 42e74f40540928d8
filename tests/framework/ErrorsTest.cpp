/*
 * Checks the error classes from creation to report: the text they produce, copying and rethrowing
 * without losing the dynamic type, and turning a caught standard exception into an error object
 * that can be kept. Further tests cover the process-wide handler for exceptions swallowed in
 * destructors, which each test must put back because later tests share it. The last part reads
 * past the end of a small text stream and checks the chain of errors that results.
 */
#include <framework/Errors.h>
#include <framework/Streams.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesk::CError;
using vesk::CFileSystemError;
using vesk::CInvalidArgError;
using vesk::CIOError;
using vesk::CProps;
using vesk::CStdExceptionError;
using vesk::P;
using vesk::String;

// The order of the two add calls matters, since the error text lists properties in insertion
// order.
CProps uriAndResult(const char* uri, int result)
{
    return CProps().add("uri", uri).add("result", vesk::intToString(result));
}

/// One error of each kind, with the text its what() must give.
struct Sample {
    // A factory rather than a finished error, so that each test gets a fresh object whose lifetime
    // it controls.
    std::function<P<CError>()> make;
    std::string what;
    std::string typeName;
};

// The expected texts show how parts drop out. A number of -1, empty details, an empty message and
// an empty property list leave no trace, not even their punctuation. A code without a known name,
// such as 99, prints as the bare number.
std::vector<Sample> samples()
{
    return {
        {[] { return vesk::makeNew<CError>("unzLocateFile failed", "", -1, uriAndResult("file:///a.zip", -103)); },
         "vesk::CError: unzLocateFile failed (uri=file:///a.zip, result=-103)", "vesk::CError"},
        {[] { return vesk::makeNew<CError>("message", "details", 5); },
         "vesk::CError (number 5): message [details]", "vesk::CError"},
        {[] { return vesk::makeNew<CIOError>(CIOError::Closed, "ZIP file already closed", CProps().add("uri", "file:///a.zip")); },
         "vesk::CIOError (code 10 Closed): ZIP file already closed (uri=file:///a.zip)", "vesk::CIOError"},
        {[] { return vesk::makeNew<CIOError>(CIOError::Closed); }, "vesk::CIOError (code 10 Closed)",
         "vesk::CIOError"},
        {[] { return vesk::makeNew<CIOError>(static_cast<CIOError::Code>(99)); }, "vesk::CIOError (code 99)",
         "vesk::CIOError"},
        {[] {
             // The cause is a complete error of its own, so its text is appended whole, with its
             // own type, code and properties.
             return vesk::makeNew<CFileSystemError>(
                 CFileSystemError::IOFailed,
                 vesk::makeNew<CIOError>(CIOError::ReadFailed, "unzReadCurrentFile failed",
                                         uriAndResult("file:///a.zip/x", -3)));
         },
         "vesk::CFileSystemError (problem 0 IOFailed); caused by: vesk::CIOError (code 2 ReadFailed): "
         "unzReadCurrentFile failed (uri=file:///a.zip/x, result=-3)",
         "vesk::CFileSystemError"},
        {[] {
             // Three levels deep, to show that the text follows the chain to its end. The repeated
             // uri key is kept twice, because properties are a list and not a map.
             return vesk::makeNew<CFileSystemError>(
                 CFileSystemError::Unsupported,
                 vesk::makeNew<CError>("seek refused", "", -1, CProps().add("uri", "u"),
                                       vesk::makeNew<CIOError>(CIOError::Unsupported)),
                 "not here", CProps().add("uri", "file:///x").add("uri", "again"));
         },
         "vesk::CFileSystemError (problem 6 Unsupported): not here (uri=file:///x, uri=again); "
         "caused by: vesk::CError: seek refused (uri=u); caused by: vesk::CIOError (code 14 Unsupported)",
         "vesk::CFileSystemError"},
        {[] { return vesk::makeNew<CInvalidArgError>("CURI", "malformed URI: unexpected end of text", CProps().add("text", "a%")); },
         "vesk::CInvalidArgError (in CURI): malformed URI: unexpected end of text (text=a%)",
         "vesk::CInvalidArgError"},
        {[] { return vesk::makeNew<CStdExceptionError>("bad thing", "std::runtime_error"); },
         "vesk::CStdExceptionError: bad thing (type=std::runtime_error)", "vesk::CStdExceptionError"},
        {[] { return vesk::makeNew<CError>("\xC3\xA4 failed", "", -1, CProps().add("uri", "file:///\xC3\xA4")); },
         "vesk::CError: \xC3\xA4 failed (uri=file:///\xC3\xA4)", "vesk::CError"},
    };
}

TEST(ErrorTest, WhatNamesTypeKindMessagePropertiesInOrderAndCauses)
{
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.what);
        const P<CError> error = sample.make();
        // One side is a std::string, so this compares the characters and not the addresses of two
        // C strings.
        EXPECT_EQ(sample.what, error->what());
        EXPECT_EQ(sample.typeName, error->getTypeName().toUTF8());
    }
}

TEST(ErrorTest, CloneAndRaiseKeepTheDynamicType)
{
    for (const Sample& sample : samples()) {
        SCOPED_TRACE(sample.what);
        // Declared outside the inner scope so that it is still alive after the original has been
        // released.
        P<CError> kept;
        {
            const P<CError> original = sample.make();
            kept = original->clone();
            EXPECT_NE(original, kept);
            // typeid applied to the dereferenced pointers gives the dynamic types. A derived class
            // that failed to override clone would come back as its base and fail here.
            EXPECT_EQ(typeid(*original), typeid(*kept));
        }
        // The clone outlives the original and still reads the same.
        EXPECT_EQ(sample.what, kept->what());
        try {
            kept->raise();
        } catch (const CError& caught) {
            // The handler catches by reference, which keeps the thrown object whole; catching by
            // value would slice it to CError and make this comparison meaningless.
            EXPECT_EQ(typeid(*kept), typeid(caught));
            EXPECT_EQ(sample.what, caught.what());
            // What is thrown is a copy. The object held by the P stays with its owner, and the
            // exception has its own lifetime.
            EXPECT_NE(kept.get(), &caught);
        }
    }
}

TEST(ErrorTest, RaisedThroughABasePointerIsCaughtAsItsOwnType)
{
    // The static type is the base class on purpose: a plain throw of the dereferenced pointer
    // would throw a CError, and the handler below would not match.
    const P<CError> error = vesk::makeNew<CIOError>(CIOError::ReadFailed, "read failed",
                                                    CProps().add("uri", "file:///a.zip"));
    try {
        error->raise();
        // Reached only if raise comes back to its caller. FAIL reports a fatal failure and leaves
        // the test.
        FAIL() << "raise returned";
    } catch (const CIOError& e) {
        EXPECT_EQ(CIOError::ReadFailed, e.getCode());
        EXPECT_EQ("read failed", e.getMessage().toUTF8());
        EXPECT_EQ("file:///a.zip", e.getProp("uri").toUTF8());
    }

    const P<CError> fileSystemError = vesk::makeNew<CFileSystemError>(CFileSystemError::NotFound, error);
    try {
        // The clone is held only by a temporary, which is released while the exception unwinds
        // this statement. The handler can still use the error because the thrown object is
        // separate from the clone.
        fileSystemError->clone()->raise();
        FAIL() << "raise returned";
    } catch (const CFileSystemError& e) {
        EXPECT_EQ(CFileSystemError::NotFound, e.getProblem());
        ASSERT_TRUE(e.getCause());
        // Cloning and raising copy the outer error but share its cause, so the handler sees the
        // same cause object that was passed in.
        EXPECT_EQ(error, e.getCause());
    }
}

TEST(ErrorTest, AccessorsGiveWhatWasPassed)
{
    // The key "a" is added twice to separate the two ways of reading properties: lookup by name
    // gives the first value, "1", while the entries keep all three additions in order.
    const CIOError error(CIOError::WriteFailed, "m", CProps().add("a", "1").add("b", "2").add("a", "3"));
    EXPECT_EQ(CIOError::WriteFailed, error.getCode());
    // For this class the general error number is the code itself.
    EXPECT_EQ(CIOError::WriteFailed, error.getNumber());
    EXPECT_EQ("1", error.getProp("a").toUTF8());
    // A missing key gives an empty string, so a caller can't tell it from a property whose value
    // is empty.
    EXPECT_EQ("", error.getProp("missing").toUTF8());
    ASSERT_EQ(3u, error.getProps().size());
    EXPECT_EQ("a", error.getProps().entries()[2].first.toUTF8());
    EXPECT_EQ("3", error.getProps().entries()[2].second.toUTF8());
    EXPECT_FALSE(error.getCause());
    const CInvalidArgError invalid("where", "why");
    EXPECT_EQ("where", invalid.getWhere().toUTF8());
    // No number is passed for this class, and -1 stands for having none.
    EXPECT_EQ(-1, invalid.getNumber());
}

TEST(ExceptionToErrorTest, FrameworkErrorBecomesACopyThatOutlivesTheHandler)
{
    P<CError> kept;
    try {
        throw CIOError(CIOError::UnexpectedEnd, "short", CProps().add("uri", "file:///x"));
    } catch (const std::exception& e) {
        // Only a std::exception pointer is passed, so the conversion has to find the real type at
        // run time and copy it. The thrown object is destroyed when the handler ends, and the
        // result must not depend on it.
        kept = CStdExceptionError::exceptionToError(&e);
        // A P<> to the thrown object itself would delete it when released (ASan: double free).
        EXPECT_NE(static_cast<const void*>(kept.get()), static_cast<const void*>(&e));
    }
    ASSERT_TRUE(kept);
    // The copy must still be a CIOError, not a general wrapper around its text, or the code would
    // be lost to callers.
    const CIOError* ioError = dynamic_cast<const CIOError*>(kept.get());
    ASSERT_NE(nullptr, ioError);
    EXPECT_EQ(CIOError::UnexpectedEnd, ioError->getCode());
    EXPECT_EQ("vesk::CIOError (code 4 UnexpectedEnd): short (uri=file:///x)", std::string(kept->what()));
}

TEST(ExceptionToErrorTest, StandardExceptionBecomesAStdExceptionError)
{
    // The throwers are wrapped in functions so that each exception is raised inside the try block
    // below. The bad_alloc row depends on the standard library, since the text of its what() is
    // implementation-defined.
    const struct {
        std::function<void()> thrower;
        const char* what;
    } cases[] = {
        {[] { throw std::runtime_error("disk on fire"); },
         "vesk::CStdExceptionError: disk on fire (type=std::runtime_error)"},
        {[] { throw std::out_of_range("index 7"); },
         "vesk::CStdExceptionError: index 7 (type=std::out_of_range)"},
        {[] { throw std::bad_alloc(); },
         "vesk::CStdExceptionError: std::bad_alloc (type=std::bad_alloc)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        P<CError> error;
        try {
            c.thrower();
        } catch (const std::exception& e) {
            error = CStdExceptionError::exceptionToError(&e);
        }
        ASSERT_TRUE(error);
        // Separates the wrapper class from a plain CError, which could carry the same message.
        EXPECT_NE(nullptr, dynamic_cast<const CStdExceptionError*>(error.get()));
        EXPECT_EQ(c.what, std::string(error->what()));
        ASSERT_EQ(1u, error->getProps().size());
        EXPECT_EQ("type", error->getProps().entries()[0].first.toUTF8());
    }
}

TEST(ExceptionToErrorTest, NullGivesAnErrorNotNull)
{
    // A null pointer still yields a usable error, so callers need no check of their own; the type
    // property is present but empty.
    const P<CError> error = CStdExceptionError::exceptionToError(nullptr);
    ASSERT_TRUE(error);
    EXPECT_EQ("vesk::CStdExceptionError: no exception (type=)", std::string(error->what()));
}

// --- Destructor reports -----------------------------------------------------------------------

/// Installs a handler for the scope of a test and restores the one it replaced.
class HandlerScope {
public:
    // Setting the handler returns the one it replaces, so a single call in the initializer both
    // installs the new handler and saves the old one.
    explicit HandlerScope(vesk::DestructorExceptionHandler handler)
        : previous(vesk::setDestructorExceptionHandler(std::move(handler)))
    {
    }
    // Runs on early exits too, so a fatal assertion in a test does not leave its handler installed
    // for the tests after it.
    ~HandlerScope() { vesk::setDestructorExceptionHandler(previous); }

private:
    vesk::DestructorExceptionHandler previous;
};

TEST(DestructorReportTest, DefaultWritesOneLineNamingClassAndError)
{
    // An empty handler selects the built-in report to stderr, whatever was installed before.
    HandlerScope useDefault(nullptr);
    // The second message contains line breaks to check that a report stays on one line. Each CR or
    // LF becomes one space, so the trailing "\r\n" turns into two spaces before the report's own
    // newline.
    const struct {
        CIOError error;
        const char* line;
    } cases[] = {
        {CIOError(CIOError::Closed, "ZIP file already closed"),
         "vesk: exception ignored in destructor of tessim::CZipReader: vesk::CIOError (code 10 Closed): "
         "ZIP file already closed\n"},
        {CIOError(CIOError::WriteFailed, "two\nlines\r\n"),
         "vesk: exception ignored in destructor of tessim::CZipReader: vesk::CIOError (code 3 WriteFailed): "
         "two lines  \n"},
    };
    for (const auto& c : cases) {
        // Capturing starts afresh for each row, as fetching the captured text also ends the
        // capture.
        testing::internal::CaptureStderr();
        vesk::onExceptionInDestructorIgnored("tessim::CZipReader", c.error, true);
        EXPECT_EQ(c.line, testing::internal::GetCapturedStderr());
    }
}

TEST(DestructorReportTest, HandlerReceivesTheReportAndCanBeReplacedAndRestored)
{
    std::vector<std::string> seen;
    // Copies the texts into strings, because the class name and exception are only borrowed for
    // the duration of the call.
    auto recorder = [&seen](const char* className, const std::exception& e, bool ignored) {
        seen.push_back(std::string(className) + "|" + e.what() + "|" + (ignored ? "ignored" : "not"));
    };
    vesk::DestructorExceptionHandler before = vesk::setDestructorExceptionHandler(recorder);
    vesk::onExceptionInDestructorIgnored("varn::CZipReader::CFileInZipInStream",
                                         std::runtime_error("boom"), true);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("varn::CZipReader::CFileInZipInStream|boom|ignored", seen[0]);

    // Setting returns the handler it replaces; an empty one restores the default.
    vesk::DestructorExceptionHandler mine = vesk::setDestructorExceptionHandler(nullptr);
    // The returned handler must be the recorder, hence not empty.
    ASSERT_TRUE(mine);
    testing::internal::CaptureStderr();
    vesk::onExceptionInDestructorIgnored("X", std::runtime_error("y"), true);
    EXPECT_EQ("vesk: exception ignored in destructor of X: y\n", testing::internal::GetCapturedStderr());
    // The count is unchanged, which proves that the second report went to the default and not to
    // the recorder as well.
    EXPECT_EQ(1u, seen.size());
    vesk::setDestructorExceptionHandler(before);
}

TEST(DestructorReportTest, ThrowingHandlerDoesNotEscape)
{
    // Reports are made from destructors, which are noexcept by default, so an exception leaving
    // the handler would end the program.
    HandlerScope throwing([](const char*, const std::exception&, bool) { throw std::logic_error("no"); });
    EXPECT_NO_THROW(vesk::onExceptionInDestructorIgnored("X", std::runtime_error("y"), true));
}

TEST(DestructorReportTest, ReportsAndReplacementsFromManyThreads)
{
    std::atomic<int> reports{0};
    // Declared after the counter and so destroyed before it: the handler that refers to the
    // counter is gone by the time the counter is.
    HandlerScope counting([&reports](const char*, const std::exception&, bool) { ++reports; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i)
                vesk::onExceptionInDestructorIgnored("X", std::runtime_error("y"), true);
        });
    }
    threads.emplace_back([&reports] {
        for (int i = 0; i < 500; ++i) {
            // The temporary handler counts in the same way as the one it replaces. A report is
            // therefore counted once whichever of the two is installed at that moment, and the
            // total stays predictable.
            auto previous = vesk::setDestructorExceptionHandler(
                [&reports](const char*, const std::exception&, bool) { ++reports; });
            vesk::setDestructorExceptionHandler(previous);
        }
    });
    for (std::thread& thread : threads) thread.join();
    // Four threads with 500 reports each give 2000. A smaller number would mean that a report was
    // lost during a replacement.
    EXPECT_EQ(2000, reports.load());
}

// --- readFully in terms of read ---------------------------------------------------------------

/// An input stream over a fixed text, whose readFully is the framework's.
class CTextInStream : public vesk::CBase, public virtual vesk::IInStream {
public:
    explicit CTextInStream(std::string text) : text(std::move(text)) {}

    std::int64_t getLength() override { return static_cast<std::int64_t>(text.size()); }
    std::int64_t getPosition() override { return static_cast<std::int64_t>(position); }
    // The URI holds an escaped space so that the test can tell whether the error text keeps the
    // escape or decodes it.
    vesk::CURI getURI() override { return vesk::CURI(String("mem:/dir/my%20file.txt")); }
    // Stored without a check. The value must lie between 0 and the text's length, because read
    // subtracts it from that length in unsigned arithmetic.
    void setPosition(std::int64_t value) override { position = static_cast<std::size_t>(value); }
    void control(int, void*) override {}
    void close() override {}
    // Hands over to the framework's helper, which is the code under test; the class supplies only
    // the read it is built on.
    void readFully(void* buffer, std::int32_t size) override { readFullyThroughRead(buffer, size); }
    std::int32_t read(void* buffer, std::int32_t size) override
    {
        // Gives what is left when less than size remains, and 0 at the end. The end is not an
        // error at this level; only readFully makes it one.
        const std::size_t count = std::min(static_cast<std::size_t>(size), text.size() - position);
        vesk::copyMemory(buffer, text.data() + position, count);
        position += count;
        return static_cast<std::int32_t>(count);
    }
    std::int32_t readAvailable(void* buffer, std::int32_t size) override { return read(buffer, size); }
    bool isDataAvailable() override { return position < text.size(); }
    bool isAtEnd() override { return position == text.size(); }
    bool isEndOfStream() override { return isAtEnd(); }

private:
    std::string text;
    std::size_t position = 0;
};

TEST(ReadFullyTest, ReadsExactlyOrReportsTheUnexpectedEndWithTheStreamURI)
{
    const P<vesk::IInStream> stream = vesk::makeNew<CTextInStream>("abcdef");
    char buffer[8] = {};
    stream->readFully(buffer, 4);
    EXPECT_EQ("abcd", std::string(buffer, 4));
    try {
        // Position 4 of 6 leaves two bytes, so a request for three can be met only in part.
        stream->readFully(buffer, 3);
        FAIL() << "short read accepted";
    } catch (const CFileSystemError& e) {
        EXPECT_EQ(CFileSystemError::IOFailed, e.getProblem());
        // The outer error says only that input failed. The details, meaning the code and the URI,
        // belong to the cause and are not repeated on the outer level.
        EXPECT_TRUE(e.getMessage().isEmpty());
        EXPECT_TRUE(e.getProps().isEmpty());
        const CIOError* cause = dynamic_cast<const CIOError*>(e.getCause().get());
        ASSERT_NE(nullptr, cause);
        EXPECT_EQ(CIOError::UnexpectedEnd, cause->getCode());
        EXPECT_TRUE(cause->getMessage().isEmpty());
        ASSERT_EQ(1u, cause->getProps().size());
        EXPECT_EQ("uri", cause->getProps().entries()[0].first.toUTF8());
        // The escape %20 must appear as it stands in the URI, not as a space.
        EXPECT_EQ("mem:/dir/my%20file.txt", cause->getProps().entries()[0].second.toUTF8());
        EXPECT_EQ("vesk::CFileSystemError (problem 0 IOFailed); caused by: vesk::CIOError (code 4 "
                  "UnexpectedEnd) (uri=mem:/dir/my%20file.txt)",
                  std::string(e.what()));
    }
}

} // namespace
