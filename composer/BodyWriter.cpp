/*
 * Counts or stores appended units depending on how the writer was constructed; a capacity, even
 * zero, selects storing.
 */
#include "composer/BodyWriter.h"

#include "composer/HTMLEscape.h"

namespace vellora::composer {

BodyWriter::BodyWriter(std::size_t capacity)
    : m_writing(true)
{
    m_units.reserve(capacity);
}

void BodyWriter::append(std::u16string_view units)
{
    m_length += units.size();
    if (m_writing)
        m_units.append(units);
}

void BodyWriter::appendEscapedHTML(std::u16string_view text)
{
    if (m_writing) {
        composer::appendEscapedHTML(m_units, text);
        // Taken from the buffer, which holds exactly the units appended so far.
        m_length = m_units.size();
    } else {
        m_length += escapedHTMLLength(text);
    }
}

} // namespace vellora::composer
