#pragma once

// An ordered list of strings kept in one run of bytes, each as UTF-8 where that gives its
// units back exactly (one byte a unit for ASCII), else as its UTF-16 units; each string
// costs a few bytes more than that. The capture keeps here what it gathers while a page's
// decoded HTML is held: its text and tens of thousands of links, each of which would
// otherwise take twice its length and a block of memory of its own. Strings come back
// unit for unit as they went in.

#include "platform/foundation/NSString.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vellora::plugin {

class CompactStringList {
public:
    void push_back(const foundation::NSString& string);
    // Puts `string` ahead of every other (it moves all bytes held: done once a capture).
    void insertFront(const foundation::NSString& string);

    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    foundation::NSString operator[](std::size_t index) const;

private:
    enum class Form : std::uint8_t { ASCII, UTF8, UTF16 };
    struct Entry {
        std::size_t end; // in m_bytes, where the next string begins
        Form form;
    };
    // The bytes of `string` and their form.
    static std::pair<std::string, Form> encoded(const foundation::NSString& string);

    std::string m_bytes;
    std::vector<Entry> m_entries;
};

} // namespace vellora::plugin
