#pragma once

// A body the service writes (a mail's HTML, a message's text, a note's content) grows by
// appending to one buffer, so building it costs time in proportion to its length. The
// builder's steps run twice: once counting code units, then writing them into a buffer
// taken once at that size, so a large body is never regrown (or held twice) on its way.

#include "platform/foundation/NSString.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace vellora::composer {

class BodyWriter {
public:
    // Runs `steps(writer)` to count and again to write; answers the body written.
    template <class Steps>
    static foundation::NSString build(Steps&& steps)
    {
        BodyWriter counter;
        steps(counter);
        BodyWriter writer(counter.m_length);
        steps(writer);
        return foundation::NSString(std::move(writer.m_units));
    }

    void append(std::u16string_view units);
    // With the markup characters as references (HTMLEscape.h).
    void appendEscapedHTML(std::u16string_view text);

    bool isEmpty() const { return m_length == 0; }

private:
    BodyWriter() = default;
    explicit BodyWriter(std::size_t capacity);

    bool m_writing = false;
    std::size_t m_length = 0;
    std::u16string m_units;
};

} // namespace vellora::composer
