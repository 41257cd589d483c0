// The capture's compact list gives every string back unit for unit, in order, whatever
// its units: ASCII, beyond it, surrogate pairs and lone surrogates, NULs, nothing.

#include "plugin/CompactStringList.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using foundation::NSString;
using vellora::plugin::CompactStringList;

std::vector<NSString> cases()
{
    return {
        NSString(u"https://page.example/w/index.php?title=Entry_1&oldid=1"),
        NSString(u""),
        NSString(u"caf\u00e9 \u2014 a short note"),
        NSString(u"\U0001F600 pair"),
        NSString(std::u16string { u'a', char16_t(0xD800), u'b' }), // a lone lead surrogate
        NSString(std::u16string { char16_t(0xDC00) }), // a lone trail surrogate
        NSString(std::u16string { u'x', u'\0', u'y' }),
        NSString(std::u16string(70'000, u'\u00ff')),
    };
}

TEST(CompactStringList, GivesEveryStringBackAsItWent)
{
    CompactStringList list;
    const auto strings = cases();
    for (const NSString& string : strings)
        list.push_back(string);
    ASSERT_EQ(list.size(), strings.size());
    for (std::size_t i = 0; i < strings.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].units(), strings[i].units());
    }
}

TEST(CompactStringList, InsertFrontPutsAStringAheadOfTheOthers)
{
    const auto strings = cases();
    for (const NSString& front : strings) {
        CompactStringList list;
        for (std::size_t i = 1; i < strings.size(); ++i)
            list.push_back(strings[i]);
        list.insertFront(front);
        ASSERT_EQ(list.size(), strings.size());
        EXPECT_EQ(list[0].units(), front.units());
        for (std::size_t i = 1; i < strings.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(list[i].units(), strings[i].units());
        }
    }
    CompactStringList empty;
    EXPECT_TRUE(empty.empty());
    empty.insertFront(u"only");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0], NSString(u"only"));
}

} // namespace
