#pragma once

// The one property-list value: string, data, integer, real, boolean, date, array or
// dictionary. An integer is a signed 64-bit value, or an unsigned one of 2^63 and more
// (which the formats keep apart from the negative numbers of the same bits). Used for the settings file, web archives, .strings tables, specifier
// lists and the share request on the wire. PlistIO reads and writes it.
//
// The typed accessors answer null when the value holds another type: a reader that
// asks for the type it needs treats a value of the wrong type as absent.

#include "platform/foundation/NSString.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace foundation {

using Bytes = std::vector<std::uint8_t>;

// The bytes of a data value: bytes of its own, or a piece of a larger buffer that other
// values share (a received message), kept alive by shared ownership. The bytes never
// change once made, so copies share them, and reading a blob out of a buffer copies
// nothing.
class SharedBytes {
public:
    SharedBytes() = default;
    SharedBytes(Bytes bytes);
    // `bytes` lie inside what `owner` keeps alive.
    SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
        : m_owner(std::move(owner))
        , m_bytes(bytes)
    {
    }

    const std::uint8_t* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    const std::uint8_t* begin() const { return m_bytes.data(); }
    const std::uint8_t* end() const { return m_bytes.data() + m_bytes.size(); }
    std::uint8_t operator[](std::size_t i) const { return m_bytes[i]; }
    operator std::span<const std::uint8_t>() const { return m_bytes; }

    // A copy of the bytes of one's own.
    Bytes bytes() const { return Bytes(begin(), end()); }
    // What keeps the bytes alive: a piece of them can be shared with the same owner.
    const std::shared_ptr<const void>& owner() const { return m_owner; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b);

private:
    std::shared_ptr<const void> m_owner;
    std::span<const std::uint8_t> m_bytes;
};

struct PlistDate {
    double secondsSinceReferenceDate = 0; // since 2001-01-01 00:00:00 UTC
    friend bool operator==(const PlistDate&, const PlistDate&) = default;
};

class PlistValue {
public:
    using Array = std::vector<PlistValue>;
    using Dictionary = std::map<NSString, PlistValue>;

    PlistValue() : m_value(Dictionary{}) {}
    PlistValue(NSString s) : m_value(std::move(s)) {}
    PlistValue(const char16_t* s) : m_value(NSString(s)) {}
    PlistValue(Bytes data) : m_value(SharedBytes(std::move(data))) {}
    PlistValue(SharedBytes data) : m_value(std::move(data)) {}
    PlistValue(std::int64_t i) : m_value(i) {}
    PlistValue(int i) : m_value(std::int64_t(i)) {}
    // Kept signed when it fits, so 5u and 5 are the same value.
    PlistValue(std::uint64_t u);
    PlistValue(double r) : m_value(r) {}
    PlistValue(bool b) : m_value(b) {}
    PlistValue(PlistDate d) : m_value(d) {}
    PlistValue(Array a) : m_value(std::move(a)) {}
    PlistValue(Dictionary d) : m_value(std::move(d)) {}

    const NSString* string() const { return std::get_if<NSString>(&m_value); }
    const SharedBytes* data() const { return std::get_if<SharedBytes>(&m_value); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&m_value); }
    // An integer of 2^63 or more (null for every integer that fits in integer()).
    const std::uint64_t* unsignedInteger() const { return std::get_if<std::uint64_t>(&m_value); }
    const double* real() const { return std::get_if<double>(&m_value); }
    const bool* boolean() const { return std::get_if<bool>(&m_value); }
    const PlistDate* date() const { return std::get_if<PlistDate>(&m_value); }
    const Array* array() const { return std::get_if<Array>(&m_value); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&m_value); }
    Array* array() { return std::get_if<Array>(&m_value); }
    Dictionary* dictionary() { return std::get_if<Dictionary>(&m_value); }

    bool isNumber() const { return integer() || unsignedInteger() || real() || boolean(); }

    // NSNumber's boolValue / intValue for numbers and booleans (intValue truncates to 32
    // bits as NSNumber does); nullopt for any other type.
    std::optional<bool> boolValue() const;
    std::optional<std::int32_t> intValue() const;

    // The value under `key` of a dictionary, or null (also when this is no dictionary).
    const PlistValue* objectForKey(const NSString& key) const;
    // Typed look-ups: null when absent or of another type.
    const NSString* stringForKey(const NSString& key) const;
    const Array* arrayForKey(const NSString& key) const;
    const Dictionary* dictionaryForKey(const NSString& key) const;
    const SharedBytes* dataForKey(const NSString& key) const;

    // Sets `key` of a dictionary (a no-op on any other type).
    void setObjectForKey(const NSString& key, PlistValue value);
    void removeObjectForKey(const NSString& key);

    friend bool operator==(const PlistValue&, const PlistValue&) = default;

private:
    std::variant<NSString, SharedBytes, std::int64_t, double, bool, PlistDate, Array, Dictionary, std::uint64_t> m_value;
};

} // namespace foundation
