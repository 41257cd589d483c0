/*
 * Builds a sorted list of distinct code points once, so that membership can be answered by binary
 * search.
 */
#include "platform/foundation/NSCharacterSet.h"

#include <algorithm>
#include <unicode/utf16.h>

namespace foundation {

NSCharacterSet NSCharacterSet::characterSetWithCharactersInString(const NSString& string)
{
    NSCharacterSet set;
    const std::u16string& units = string.units();
    for (std::size_t i = 0; i < units.size();) {
        UChar32 c;
        U16_NEXT(units.data(), i, units.size(), c);
        set.m_members.push_back(char32_t(c));
    }
    // The order matters twice: unique drops only adjacent duplicates, and longCharacterIsMember's
    // search needs ascending members. "baa" becomes a, b.
    std::sort(set.m_members.begin(), set.m_members.end());
    set.m_members.erase(std::unique(set.m_members.begin(), set.m_members.end()), set.m_members.end());
    return set;
}

bool NSCharacterSet::longCharacterIsMember(char32_t c) const
{
    return std::binary_search(m_members.begin(), m_members.end(), c);
}

} // namespace foundation
