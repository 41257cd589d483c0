#pragma once

// The codes of NSURLErrorDomain that a fetch's NSError carries.

namespace foundation {

enum NSURLErrorCode : long {
    NSURLErrorUnknown = -1,
    NSURLErrorTimedOut = -1001,
    NSURLErrorUnsupportedURL = -1002,
    NSURLErrorBadServerResponse = -1011,
    NSURLErrorDataLengthExceedsMaximum = -1103,
};

} // namespace foundation
