#include "plugin/CompactStringList.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vellora::plugin {

using foundation::NSString;

namespace {

// The UTF-8 form of `units`, made at its exact length; none for units with a lone
// surrogate.
std::optional<std::string> exactUTF8(const std::u16string& units)
{
    std::size_t length = 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit < 0x80)
            length += 1;
        else if (unit < 0x800)
            length += 2;
        else if (unit < 0xD800 || unit > 0xDFFF)
            length += 3;
        else if (unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
            length += 4, ++i;
        else
            return std::nullopt;
    }
    std::string utf8;
    utf8.reserve(length);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(units[++i]) - 0xDC00);
        if (c < 0x80) {
            utf8.push_back(char(c));
        } else if (c < 0x800) {
            utf8.push_back(char(0xC0 | c >> 6));
            utf8.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            utf8.push_back(char(0xE0 | c >> 12));
            utf8.push_back(char(0x80 | (c >> 6 & 0x3F)));
            utf8.push_back(char(0x80 | (c & 0x3F)));
        } else {
            utf8.push_back(char(0xF0 | c >> 18));
            utf8.push_back(char(0x80 | (c >> 12 & 0x3F)));
            utf8.push_back(char(0x80 | (c >> 6 & 0x3F)));
            utf8.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return utf8;
}

} // namespace

std::pair<std::string, CompactStringList::Form> CompactStringList::encoded(const NSString& string)
{
    const std::u16string& units = string.units();
    if (std::all_of(units.begin(), units.end(), [](char16_t unit) { return unit < 0x80; }))
        return { std::string(units.begin(), units.end()), Form::ASCII };
    // UTF-8 gives back every well-formed string; a lone surrogate would come back as
    // U+FFFD, so such a string keeps its units.
    if (auto utf8 = exactUTF8(units))
        return { std::move(*utf8), Form::UTF8 };
    return { std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t)),
        Form::UTF16 };
}

void CompactStringList::push_back(const NSString& string)
{
    auto [bytes, form] = encoded(string);
    if (m_bytes.empty())
        m_bytes = std::move(bytes);
    else
        m_bytes += bytes;
    m_entries.push_back({ m_bytes.size(), form });
}

void CompactStringList::insertFront(const NSString& string)
{
    auto [bytes, form] = encoded(string);
    m_bytes.insert(0, bytes);
    for (Entry& entry : m_entries)
        entry.end += bytes.size();
    m_entries.insert(m_entries.begin(), { bytes.size(), form });
}

NSString CompactStringList::operator[](std::size_t index) const
{
    const Entry& entry = m_entries[index];
    const std::size_t offset = index == 0 ? 0 : m_entries[index - 1].end;
    const char* bytes = m_bytes.data() + offset;
    const std::size_t length = entry.end - offset;
    switch (entry.form) {
    case Form::ASCII:
        return NSString(std::u16string(bytes, bytes + length));
    case Form::UTF8:
        return NSString::fromUTF8(std::string_view(bytes, length));
    case Form::UTF16:
        break;
    }
    std::u16string units(length / sizeof(char16_t), u'\0');
    std::memcpy(units.data(), bytes, length);
    return NSString(std::move(units));
}

} // namespace vellora::plugin
