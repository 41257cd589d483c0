#pragma once

// NSData's blocking fetch of a whole resource over HTTP(S) through libcurl.
//
// Rules: a fetch blocks the calling thread until the whole body has arrived, the
// time-out has passed or the transfer failed. Each thread keeps one connection cache, so
// fetches of one thread to the same server reuse the connection. Responses are never
// cached; every request asks the server not to serve a cached copy either.

#include "platform/foundation/ErrorOr.h"
#include "platform/foundation/NSURL.h"
#include "platform/foundation/PlistValue.h"

#include <cstddef>
#include <functional>
#include <string>

namespace foundation {

enum NSDataReadingOptions : unsigned {
    NSDataReadingNone = 0,
    NSDataReadingMappedIfSafe = 1u << 0,
    NSDataReadingUncached = 1u << 1,
};

class NSData {
public:
    // dataWithContentsOfURL:options:error: the body at `url` (http or https only), or an
    // error for any other scheme, a transport failure, a time-out, an HTTP status of 400
    // or more, or a body longer than maximumResponseLength().
    static ErrorOr<Bytes> dataWithContentsOfURL(
        const NSURL& url, NSDataReadingOptions options = NSDataReadingNone);

    // The same fetch within a bound of the caller's own: a body longer than
    // `maximumLength` (or than maximumResponseLength(), whichever is less) ends the
    // transfer as soon as its announced length or its bytes pass the bound, so no more
    // than the bound is ever held, and answers `tooLong`.
    struct BoundedFetch {
        ErrorOr<Bytes> body;
        bool tooLong = false;
    };
    static BoundedFetch dataWithContentsOfURL(
        const NSURL& url, NSDataReadingOptions options, std::size_t maximumLength);

    // The platform's default time-out of a fetch: 60 seconds. Tests may shorten it for the
    // whole process; 0 or less restores the default.
    static double defaultTimeoutInterval();
    static void setDefaultTimeoutIntervalForTesting(double seconds);

    // A seam for a tool that shows the person the fetches under way: the observer hears of
    // each fetch as it starts (`done` false) and as it ends. Nothing of the device installs
    // one; without it a fetch costs nothing more.
    struct FetchReport {
        std::string address;
        bool done = false;
        std::size_t bytes = 0;
        std::string error; // empty when the body arrived
        bool timedOut = false;
    };
    static void setFetchObserver(std::function<void(const FetchReport&)> observer);

    // The longest body a fetch accepts: 256 MiB. Tests may lower it; 0 restores it.
    static std::size_t maximumResponseLength();
    static void setMaximumResponseLengthForTesting(std::size_t bytes);
};

} // namespace foundation
