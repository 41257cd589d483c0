#pragma once

// NSError: why an operation failed, handed back through a place the caller passes
// (`id*`, null when the caller does not want to know). The platform's errors carry the
// reason in their description.

#include "platform/foundation/NSObject.h"
#include "platform/foundation/NSString.h"

namespace foundation {

class NSError : public NSObject {
public:
    static Class* staticClass();
    // A new error with that description.
    static Ref<NSError> errorWithDescription(const NSString& description);

    const NSString& localizedDescription() const { return m_description; }

private:
    NSString m_description;
};

// Selector reachable by message send: -localizedDescription NSString().

} // namespace foundation
