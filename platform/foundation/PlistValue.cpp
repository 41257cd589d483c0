/*
 * Builds, converts and looks up property-list values held in a variant. The typed look-ups go
 * through objectForKey and then ask the found value for its type, so a missing key, another type
 * and a non-dictionary all give null. The pointers they return lead into the dictionary's own
 * entries, so removing or replacing an entry invalidates them.
 */
#include "platform/foundation/PlistValue.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace foundation {

SharedBytes::SharedBytes(Bytes bytes)
{
    auto owned = std::make_shared<const Bytes>(std::move(bytes));
    // Taken before the move empties owned; the heap vector stays put, so the span lives as long as
    // m_owner.
    m_bytes = *owned;
    m_owner = std::move(owned);
}

bool operator==(const SharedBytes& a, const SharedBytes& b)
{
    return a.size() == b.size() && (a.empty() || a.data() == b.data() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

PlistValue::PlistValue(std::uint64_t u)
{
    // Equality compares the variant's alternative too, so each number needs one form: 2^63 - 1 is
    // stored signed, 2^63 unsigned.
    if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        m_value = std::int64_t(u);
    else
        m_value = u;
}

std::optional<bool> PlistValue::boolValue() const
{
    if (auto* b = boolean())
        return *b;
    if (auto* i = integer())
        return *i != 0;
    // This alternative holds only 2^63 and more, so it is never zero.
    if (unsignedInteger())
        return true;
    if (auto* r = real())
        return *r != 0;
    return std::nullopt;
}

std::optional<std::int32_t> PlistValue::intValue() const
{
    if (auto* b = boolean())
        return *b ? 1 : 0;
    if (auto* i = integer())
        return std::int32_t(std::uint32_t(std::uint64_t(*i))); // keeps the low 32 bits
    if (auto* u = unsignedInteger())
        return std::int32_t(std::uint32_t(*u));
    // NaN gives 0. The bound lies just below 2^63, keeping the 64-bit cast defined; then the low
    // 32 bits remain, so 4294967301.7 gives 5.
    if (auto* r = real()) {
        // A real outside the 64-bit range has no defined truncation; saturate it first.
        double clamped = *r != *r ? 0 : std::max(-9.2e18, std::min(9.2e18, *r));
        return std::int32_t(std::uint32_t(std::uint64_t(std::int64_t(clamped))));
    }
    return std::nullopt;
}

const PlistValue* PlistValue::objectForKey(const NSString& key) const
{
    auto* dict = dictionary();
    if (!dict)
        return nullptr;
    auto found = dict->find(key);
    return found == dict->end() ? nullptr : &found->second;
}

const NSString* PlistValue::stringForKey(const NSString& key) const
{
    auto* value = objectForKey(key);
    return value ? value->string() : nullptr;
}

const PlistValue::Array* PlistValue::arrayForKey(const NSString& key) const
{
    auto* value = objectForKey(key);
    return value ? value->array() : nullptr;
}

const PlistValue::Dictionary* PlistValue::dictionaryForKey(const NSString& key) const
{
    auto* value = objectForKey(key);
    return value ? value->dictionary() : nullptr;
}

const SharedBytes* PlistValue::dataForKey(const NSString& key) const
{
    auto* value = objectForKey(key);
    return value ? value->data() : nullptr;
}

void PlistValue::setObjectForKey(const NSString& key, PlistValue value)
{
    if (auto* dict = dictionary())
        (*dict)[key] = std::move(value);
}

void PlistValue::removeObjectForKey(const NSString& key)
{
    if (auto* dict = dictionary())
        dict->erase(key);
}

} // namespace foundation
