#pragma once

// NSData's blocking fetch of a whole resource over HTTP(S) through libcurl.
//
// Rules: a fetch blocks the calling thread until the whole body has arrived, the
// time-out has passed or the transfer failed. Each thread keeps one connection cache, so
// fetches of one thread to the same server reuse the connection. Responses are never
// cached; every request asks the server not to serve a cached copy either. The time-out
// (60 s, the whole transfer) and the longest body (256 MiB) are the device's.

#include "platform/foundation/NSError.h"
#include "platform/foundation/NSURL.h"
#include "platform/foundation/PlistValue.h"

#include <cstddef>
#include <optional>

namespace foundation {

enum NSDataReadingOptions : unsigned {
    NSDataReadingNone = 0,
    NSDataReadingMappedIfSafe = 1u << 0,
    NSDataReadingUncached = 1u << 1,
};

class NSData {
public:
    // dataWithContentsOfURL:options:error: the body at `url` (http or https only), or
    // nothing for any other scheme, a transport failure, a time-out, an HTTP status of 400
    // or more, or a body longer than the device takes; `error`, when given, then tells why
    // (its code one of NSURLError.h).
    static std::optional<Bytes> dataWithContentsOfURL(
        const NSURL& url, NSDataReadingOptions options = NSDataReadingNone, Ref<NSError>* error = nullptr);

    // The same fetch cancelled as soon as the body's announced length or its bytes pass
    // `maximumLength`, so no more than that is ever held: it answers nothing, with the
    // code NSURLErrorDataLengthExceedsMaximum. (Over the phone's frameworks, a data task
    // whose delegate cancels it past the length.)
    static std::optional<Bytes> dataWithContentsOfURL(
        const NSURL& url, NSDataReadingOptions options, std::size_t maximumLength, Ref<NSError>* error);
};

} // namespace foundation
