#pragma once

// A set of characters, as NSCharacterSet holds them; the sets a string search asks for
// are small (a few quotes or delimiters), so the members are kept as a short list.

#include "platform/foundation/NSString.h"

#include <vector>

namespace foundation {

class NSCharacterSet {
public:
    // The code points of `string` (characterSetWithCharactersInString:).
    static NSCharacterSet characterSetWithCharactersInString(const NSString& string);

    bool longCharacterIsMember(char32_t c) const;
    // The members in ascending order, each once.
    const std::vector<char32_t>& members() const { return m_members; }

private:
    std::vector<char32_t> m_members;
};

} // namespace foundation
