#pragma once

// The errors that the reader, the writer and their entry streams build themselves, one helper
// per shape. Their texts, properties and property order are what callers and log readers see,
// and tests hold them fixed.

#include <framework/Base.h>
#include <framework/Errors.h>
#include <framework/Props.h>
#include <framework/String.h>

#include <string>

namespace tessim::detail {

/// "uri".
inline vesk::CProps uriProps(const vesk::String& uri)
{
    vesk::CProps props;
    props.add("uri", uri);
    return props;
}

/// "uri", then "result": the order of the reader's and the entry streams' errors.
inline vesk::CProps uriResultProps(const vesk::String& uri, int result)
{
    vesk::CProps props;
    props.add("uri", uri).add("result", vesk::intToString(result));
    return props;
}

/// "result", then "uri": the order of the errors of the owners' close and of the writer's own.
inline vesk::CProps resultURIProps(int result, const vesk::String& uri)
{
    vesk::CProps props;
    props.add("result", vesk::intToString(result)).add("uri", uri);
    return props;
}

/// The library's own generic error: message, empty second text, number −1, no cause.
inline vesk::CError makeError(const vesk::String& message, const vesk::CProps& props)
{
    return vesk::CError(message, vesk::String(), -1, props);
}

/// A reader or writer used after close.
inline vesk::CIOError closedArchiveError(const vesk::String& uri)
{
    return vesk::CIOError(vesk::CIOError::Closed, "ZIP file already closed", uriProps(uri));
}

/// The cause inside an entry stream's error: the library's generic error, counted.
inline vesk::P<vesk::CError> errorCause(const vesk::String& message, const vesk::CProps& props)
{
    return vesk::makeNew<vesk::CError>(message, vesk::String(), -1, props);
}

/// The cause inside an entry stream's error: an I/O error with its code, counted.
inline vesk::P<vesk::CError> ioCause(vesk::CIOError::Code code, const vesk::String& message,
                                     const vesk::CProps& props)
{
    return vesk::makeNew<vesk::CIOError>(code, message, props);
}

/// An entry stream's failure: a CFileSystemError with `problem` around the error that says what
/// failed; `reason`, when not empty, says why for people to read.
inline vesk::CFileSystemError streamFailure(vesk::CFileSystemError::Problem problem,
                                            vesk::P<vesk::CError> cause,
                                            const std::string& reason = std::string())
{
    return vesk::CFileSystemError(problem, std::move(cause), vesk::String(reason));
}

} // namespace tessim::detail
