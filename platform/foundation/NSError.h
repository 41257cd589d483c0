#pragma once

// NSError: why an operation failed, handed back through a place the caller passes
// (`Ref<NSError>*`, null when the caller does not want to know). The platform's errors
// carry the reason in their description and, where the phone has one, a code.

#include "platform/foundation/NSObject.h"
#include "platform/foundation/NSString.h"

namespace foundation {

class NSError : public NSObject {
public:
    static Class* staticClass();
    // A new error with that description.
    static Ref<NSError> errorWithDescription(const NSString& description, long code = 0);

    const NSString& localizedDescription() const { return m_description; }
    long code() const { return m_code; }

private:
    NSString m_description;
    long m_code = 0;
};

// Selectors reachable by message send: -localizedDescription NSString(), -code long().

} // namespace foundation
