#pragma once

// Sending a share request to the composer service: one one-way message on the named
// messaging center, carrying the request dictionary as its user-info.

#include "platform/foundation/PlistValue.h"

#include <cstddef>
#include <cstdint>

namespace vellora::plugin {

// Sends `request` as the message "com.tarnwick.vellora2.post" of the center
// "com.tarnwick.vellora2". Nothing is reported: while the messaging-center class cannot be
// found, or when the service is not running, the request is lost.
void sendShareRequest(foundation::PlistValue::Dictionary request);

// What a share request will take on the wire, counted while it is gathered: its message
// name and its dictionary as a binary property list. The messaging center drops a message
// past its bound whole, so the capture asks here what room is left before it takes more.
// Every object is counted at its widest (a length of nine bytes, an offset and a reference
// of eight), so the count never falls short of the bytes sent.
class ShareRequestSize {
public:
    // The message name and the dictionary with its entry "service".
    explicit ShareRequestSize(const foundation::NSString& service);

    // One entry of the dictionary: its key and its value's own object.
    void addEntry(const foundation::NSString& key);
    void addEntry(const foundation::NSString& key, const foundation::NSString& value);
    // One element of an array.
    void addString(const foundation::NSString& string);
    void addData(std::size_t length);

    std::uint64_t bytes() const { return m_bytes; }
    // Whether a string element would still fit.
    bool fitsString(const foundation::NSString& string) const;
    // The longest data element that would still fit; 0 when none.
    std::uint64_t roomForData() const;

private:
    std::uint64_t m_bytes = 0;
};

} // namespace vellora::plugin
