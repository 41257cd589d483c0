#pragma once

// Property-list values that must come back exactly as they were (dates far from today and
// with fractions, U+0000 and lone surrogates in strings and keys, integers at the ends of
// 64 bits, NaN, infinities and -0.0, empty data, nesting at a depth limit), with a
// comparison that looks at the stored bits. Used wherever a file of others is read and
// written back: the property-list files themselves, the settings pane, the pasteboard.

#include "platform/foundation/PlistValue.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::test {

// `depth` arrays, one inside the other, around the integer 7.
foundation::PlistValue nestedArrays(std::size_t depth);

// Equal as stored: strings and keys code unit for code unit, reals and dates bit for bit
// (NaN equal to a NaN of the same bits, -0.0 apart from 0.0), integers with their sign.
bool sameBits(const foundation::PlistValue& a, const foundation::PlistValue& b);
// A value as its bits, for the failure messages.
std::string describe(const foundation::PlistValue& value);

foundation::NSString units(std::u16string_view text);

struct ExactCase {
    const char* name;
    foundation::PlistValue value;
    // What XML gives back where it cannot carry the value (U+0000, unpaired surrogates,
    // fractions of a second, NaN bit patterns): nullopt when it is the value itself.
    std::optional<foundation::PlistValue> fromXML = std::nullopt;
};

// The cases; "arrays at the depth limit" nests `depthLimit` arrays.
std::vector<ExactCase> exactCases(std::size_t depthLimit = 64);

// All cases in one dictionary keyed by their names, as a settings file holds them, nested
// to `depthLimit` with the dictionary counted; as XML gives them back when `asReadFromXML`.
foundation::PlistValue everyCase(bool asReadFromXML, std::size_t depthLimit = 64);

} // namespace vellora::test
