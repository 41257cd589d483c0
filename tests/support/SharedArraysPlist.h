#pragma once

// A few hundred bytes that unfold into 2^depth leaves: a binary plist whose object i
// (i < depth) is an array holding object i + 1 twice, and object `depth` a short string.
// Two-byte references and offsets, as a writer with many objects uses. Header-only, for
// tests, benchmarks and the fuzz corpus.

#include "platform/foundation/PlistValue.h"

#include <cstdint>
#include <vector>

namespace vellora::test {

inline foundation::Bytes sharedArraysPlist(std::size_t depth)
{
    foundation::Bytes out { 'b', 'p', 'l', 'i', 's', 't', '0', '0' };
    auto appendBigEndian = [&out](std::uint64_t value, std::size_t size) {
        for (std::size_t i = size; i-- > 0;)
            out.push_back(std::uint8_t(value >> (8 * i)));
    };
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < depth; ++i) {
        offsets.push_back(out.size());
        out.push_back(0xA2);
        appendBigEndian(i + 1, 2);
        appendBigEndian(i + 1, 2);
    }
    offsets.push_back(out.size());
    out.insert(out.end(), { 0x52, 'h', 'i' });
    std::size_t tableOffset = out.size();
    for (auto offset : offsets)
        appendBigEndian(offset, 2);
    out.insert(out.end(), 6, 0);
    out.push_back(2);
    out.push_back(2);
    appendBigEndian(offsets.size(), 8);
    appendBigEndian(0, 8);
    appendBigEndian(tableOffset, 8);
    return out;
}

} // namespace vellora::test
