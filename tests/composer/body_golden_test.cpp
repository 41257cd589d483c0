// The bodies the service builds (the mail's HTML body, the message's plain body, the
// note's content) for generated requests: many links, many lines, markup characters,
// surrogate pairs, lone surrogates, empty parts, format directives in the values. Each
// output is pinned by its length in code units and the SHA-256 of its UTF-16 code units,
// as the builders gave them when the table was written; a change of any unit shows here.

#include "platform/messageui/MFMailComposeViewController.h"
#include "platform/messageui/MFMessageComposeViewController.h"
#include "platform/notes/NoteContext.h"
#include "platform/notes/internal/NoteRecords.h"
#include "tests/composer/ComposerHarness.h"
#include "tests/support/RoadDevice.h"

#include <cstdint>
#include <random>
#include <string>

namespace composer_test {
namespace {

using foundation::NSString;
using foundation::PlistValue;
using messageui::MFMailComposeViewController;
using messageui::MFMessageComposeViewController;

// A deterministic source of units: mt19937's sequence is fixed by the language.
class Units {
public:
    // The seed fixes the whole run of draws: two Units with one seed, asked the same things in the
    // same order, give the same text.
    explicit Units(std::uint32_t seed) : m_random(seed) {}
    // Gives 0 to n - 1 and takes exactly one draw, so n must not be 0. The plain remainder gives
    // the same values with every standard library, which std::uniform_int_distribution does not
    // promise.
    std::uint32_t below(std::uint32_t n) { return m_random() % n; }

    // `count` units drawn from a mix of plain letters, markup characters, newlines of every
    // kind, surrogate pairs and (with `lone`) lone surrogates.
    std::u16string text(std::size_t count, bool lone)
    {
        // The pins depend on the order and the number of these pieces, since a draw is an index
        // into the array: adding, removing or moving one changes every generated request.
        static const std::u16string pieces[] = { u"a", u"Z", u" ", u"&", u"<", u">", u"\"", u"'", u"\n",
            u"\r\n", u"\r", u"\v", u"\f", u"\u0085", u"\u2028", u"\u2029", u"\n\n", u"%@", u"%d", u"%%",
            u"\u00e9", u"\u4e2d", u"\U0001F600", u"\U00010348", u"\t", u"&amp;" };
        std::u16string out;
        // The size is tested before a piece is added and pieces go in whole, so the result can run
        // past `count`: at 299 of 300 units, "&amp;" ends it at 304. A pair is therefore never cut
        // in half, and a count of 0 gives an empty text.
        while (out.size() < count) {
            // About one step in 40 adds a single half, high (D800 to DBFF) or low (DC00 to DFFF).
            // Without `lone` the test stops before below(40) and takes no draw, so the flag also
            // changes all the draws that follow.
            if (lone && below(40) == 0)
                out += below(2) ? char16_t(0xD800 + below(0x400)) : char16_t(0xDC00 + below(0x400));
            else
                out += pieces[below(std::size(pieces))];
        }
        return out;
    }

    std::u16string link(bool lone)
    {
        std::u16string out = u"https://site" + number(below(1000)) + u".example/";
        // The number of path parts, 0 to 5, is drawn once, in the loop's first clause; drawing it
        // in the condition would use up a draw on each turn.
        for (std::uint32_t i = 0, n = below(6); i < n; ++i)
            out += u"p" + number(below(100)) + u"/";
        // One link in three, on average, gets a query asked to be 0 to 11 units long. Its text is
        // not percent-escaped, so links too carry markup characters, line breaks and, with `lone`,
        // single surrogates.
        if (below(3) == 0)
            out += u"?q=" + text(below(12), lone);
        return out;
    }

    static std::u16string number(std::uint32_t n)
    {
        std::string digits = std::to_string(n);
        // Decimal digits are ASCII, so widening each char to one UTF-16 unit is exact.
        return std::u16string(digits.begin(), digits.end());
    }

private:
    // Every draw moves this state on, so the result of a call depends on all the calls before it.
    std::mt19937 m_random;
};

PlistValue::Array links(Units& units, std::size_t count, bool lone)
{
    PlistValue::Array list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(PlistValue(NSString(units.link(lone))));
    return list;
}

// The length is kept beside the hash because it tells by how much a body grew or shrank, which the
// hash alone cannot show.
struct Pinned {
    std::size_t length = 0;
    std::string sha256;
    friend bool operator==(const Pinned&, const Pinned&) = default;
    // GoogleTest prints both sides of a failed comparison through this operator, in the form the
    // entries of kPinned are written in.
    friend std::ostream& operator<<(std::ostream& out, const Pinned& p)
    {
        return out << "{ " << p.length << ", \"" << p.sha256 << "\" }";
    }
};

Pinned pin(const NSString& body)
{
    const auto& units = body.units();
    // The units are hashed as they lie in memory, two bytes each in the machine's byte order, so
    // the pins hold for machines of the same byte order as the one that made them.
    return { units.size(),
        vellora::test::sha256Hex(
            std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t))) };
}

// One row of the table: the test pairs it with a request by position and uses the name only to
// check that pairing.
struct Pins {
    const char* name;
    Pinned mail;
    Pinned message;
    // None where the request writes no note, or where its text is not well-formed UTF-16
    // (the notes store keeps lone surrogates as U+FFFD: store_writers_test shows that).
    std::optional<Pinned> note;
};

// In the order of requests() below.
const Pins kPinned[] = {
        { "no keys but the service",
            { 26, "157c48d558f9353d2503f0542681f1bab29c1aa2f30becfe982501e9212d975f" },
            { 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
            std::nullopt },
        { "empty text, empty lists",
            { 68, "60f560dee547317a793f26254bf6014c43282e9ed38d76f14372484d2cbb2323" },
            { 2, "df99a91eb92a56824b6697cda1e8f32e20782291de4c5509a167abe1829793a9" },
            std::nullopt },
        { "markup characters everywhere",
            { 416, "265eee94c87260fc576e65c42062334bc7f2dd9fad709b6af7af53b31af9af5a" },
            { 78, "b6a7882a8ecc8c899d11620a02e6c1efd072094ba673a390694b35d911f181b8" },
            Pinned { 414, "e16b9dae9aa5024e884932da8533105a5b03b80c7449daa47c8ff553eeb6417c" } },
        { "format directives in the values",
            { 159, "f4b034978faf72e220a246f1281b9e71cd910c4af1de3e6af081475d735a2e35" },
            { 25, "83c6ced44c81074258a8151f122657dab08165421baf50f7c0430d947f458624" },
            Pinned { 102, "421443210dcb67f519019849768db625cb4ea91dfff494f46db131e0a1160ea6" } },
        { "surrogate pairs",
            { 192, "305c68591ba7bf06a6ebe384d4dee552c882d6419c19d15dd4e74a200c585faa" },
            { 42, "6ea185dcca9891da31343db50ef91e8eec7c6389251fe31f850cbec5949eaa0c" },
            Pinned { 164, "fd5b4ef60b434174be8ae8804a3a5760ca414bd5659e02ca467512e72ff72f6b" } },
        { "lone surrogates",
            { 101, "a69984bf046b35c0d964b04ddcbfee948f993280e9bbbd56ab2301fccb79c833" },
            { 12, "c5efee2fbc0a428c687ac280113c24b942e5ecf75b8113a6b04867ae468e8ef8" },
            std::nullopt },
        { "only line breaks",
            { 115, "51bb8b8abaeadaeafa65d579cf1adcc82dfd2dd1302fae71c388fb135ffe5dd2" },
            { 18, "67e0ca23600fc7d3eb1996be7570d9a2f6932c319f0d5743983595651a04c1b8" },
            Pinned { 47, "d0c685206d18bbbf0eab7988ae4b5873c079651d6bf07399e6f1e9c0a2083b4d" } },
        { "leading empty lines and white space",
            { 75, "6dc77e5be6e879eae132f176857e709ecf3dadb0df02f425ee6220ebba9c1958" },
            { 21, "678b1f1187c835df4c5cb90d9908c07c7d5d7142a3a8ec783548a228f39d73f8" },
            Pinned { 33, "1cffd08d337eb7b51f8b666405cb9f61485fe78c6964ab5954ab7941a7d09d99" } },
        { "an empty link among links",
            { 137, "7ae07e9e183dc3ea1cbb6f8802771e18a60a5653bdc0c8dcdba5a0899ba11c56" },
            { 7, "078e2b7f69df2382e3b3df227c45a35689bf1b5e290b6055fff99d3cbf6f1f92" },
            Pinned { 68, "983105b1c86f2323f3e7decc7966ff1cc3ff48ded773e1d2f8ff670bca2d4556" } },
        { "many links",
            { 329884, "dcef91206eba7f0085e10231e35219ec4762d7cb068c1733e290c94644889295" },
            { 112557, "61319aa5c1f2837e5a2452f26d509e1c62fba9dfd81c8bca5e63c8f186f99b28" },
            Pinned { 347209, "86a70961b10385a2640fd596dc69c48c630bd3f591c62c86712e1cc85e4f1674" } },
        { "many lines",
            { 90956, "f9a50ffed58310efabfc71b6e10325c57743c4f7526770869ab36e50d006ac8e" },
            { 60000, "77e56116abd5297eb82b8a2a7e4604dcab42ae792c450edad4dadbae138ea36c" },
            Pinned { 143950, "99a4319eae4c63724c2ac65b808c4373ea42a57b039dc62f4db21bef17e7a2b7" } },
        { "many lines with links",
            { 82208, "2c053923a59e8ef0e23c2605d2a955cd174a1c1f3aa6606282af0673fef08432" },
            { 38998, "aab45dbbf6172558af9cac70bcb3cf1a7a3b2f33e29c242dd58f35392e229731" },
            Pinned { 100489, "3b79673ebc5d60820c558cb4162b238e293a7d1fd217d8afb714c93734c363eb" } },
        { "long text with lone surrogates",
            { 170460, "614f9f4274efffda267929d7973dc6a7095e6f444edc45c12959904ea87fc9a1" },
            { 107351, "3c54445d9f68e9144da7ac14e11efd481a07142c77b1801a920f8ecf802f1288" },
            std::nullopt },
        { "one long line of quotes",
            { 300054, "95684a96211d5a015038e92ce3b04f8a80988a43e639505cef62e2c08190dc8b" },
            { 50000, "f62da58b119331d87ecd6b4eace6dccc9b20c9be02dcc89a001e66fa5cea7b08" },
            Pinned { 300000, "67b80307a3292c6c73a3c4b6c1eb280e30104e5e8d5295b96383458d5b408fca" } },
};

struct Request {
    const char* name;
    PlistValue::Dictionary request;
};

std::vector<Request> requests()
{
    // One source serves all the generated requests below, so their order matters: a new one put
    // between them shifts the units of all that follow and breaks their pins. Requests written out
    // by hand draw nothing.
    Units units(20140923);
    std::vector<Request> list;
    auto add = [&](const char* name, PlistValue::Dictionary request) {
        list.push_back({ name, std::move(request) });
    };
    // An absent key and an empty value are different cases: the message pin is 0 units long here
    // and 2 for the next request.
    add("no keys but the service", {});
    add("empty text, empty lists", { { u"text", u"" }, { u"urls", PlistValue::Array {} },
                                       { u"imageUrls", PlistValue::Array {} } });
    add("markup characters everywhere",
        { { u"text", u"<b>\"fish\" & 'chips'</b> > 3 < 4 &amp;" },
            { u"urls", PlistValue::Array { u"https://a.example/?a=1&b=\"2\"", u"<script>", u"" } },
            { u"imageUrls", PlistValue::Array { u"https://i.example/\" onerror=\"x", u"&<>\"" } } });
    // The message pin of 25 units fits the values as they stand: 15 for the text, 2 after it, then
    // the links of 2 and 4 with one unit after each. A directive that was expanded, or "%%" folded
    // to "%", would change it.
    add("format directives in the values",
        { { u"text", u"100% %@ %d %% %" }, { u"urls", PlistValue::Array { u"%@", u"%d%%" } },
            { u"imageUrls", PlistValue::Array { u"%" } } });
    add("surrogate pairs", { { u"text", u"\U0001F600 smile \U00010348\nnext \U0001F4A9" },
                               { u"urls", PlistValue::Array { u"https://a.example/\U0001F600" } },
                               { u"imageUrls", PlistValue::Array { u"https://a.example/\U00010348.png" } } });
    add("lone surrogates", { { u"text", NSString(std::u16string { u'a', u'b', 0xD800, u'c', u'd', u'\n', 0xDC00 }) },
                               { u"urls", PlistValue::Array { NSString(std::u16string { u'x', 0xDBFF }) } } });
    add("only line breaks", { { u"text", u"\n\r\n\u2028\u0085" }, { u"urls", PlistValue::Array { u"https://a/" } } });
    // The text is 21 units long and so is its message pin: neither the leading empty lines nor the
    // final "\r\n" may be trimmed.
    add("leading empty lines and white space", { { u"text", u"\n\n\r  \t\nfirst\n\nthird\r\n" } });
    // Empty links still count: the message pin of 7 fits 1 unit of text, 2 after it, and the three
    // links with one unit after each (1 + 2 + 1).
    add("an empty link among links", { { u"text", u"t" }, { u"urls", PlistValue::Array { u"", u"b", u"" } } });
    // The text is drawn first, then the links, then the image links, since a braced list is
    // evaluated from left to right. Building the parts in another order would give other units.
    add("many links", { { u"text", NSString(units.text(300, false)) }, { u"urls", links(units, 3000, false) },
                          { u"imageUrls", links(units, 700, false) } });
    add("many lines", { { u"text", NSString(units.text(60000, false)) } });
    add("many lines with links", { { u"text", NSString(units.text(20000, false)) },
                                     { u"urls", links(units, 500, false) }, { u"imageUrls", links(units, 50, false) } });
    add("long text with lone surrogates", { { u"text", NSString(units.text(100000, true)) },
                                              { u"urls", links(units, 200, true) }, { u"imageUrls", links(units, 20, true) } });
    // The parentheses ask for 50000 copies of the quote; braces would make a string of two units.
    // The pins show six units for each quote in the note (300000) and in the mail (300000 and 54
    // more), and one in the message.
    add("one long line of quotes", { { u"text", NSString(std::u16string(50000, u'"')) } });
    return list;
}

class BodyGoldenTest : public ServiceTest {
protected:
    void SetUp() override
    {
        // The base part goes first: it checks that the service loaded, which closing the window
        // relies on.
        ServiceTest::SetUp();
        setFact("canSendMail", "true");
        setFact("canSendText", "true");
        setFact("canSendAttachments", "true");
    }

    static NSString mailBody(PlistValue::Dictionary request)
    {
        // A composer left open by the request before is dismissed first, so that the one read
        // below belongs to this request.
        closeEverything();
        // The request is taken by value, so the service name goes into a copy and the test can
        // hand the same request to all three functions.
        request[u"service"] = u"Mail";
        send(std::move(request));
        // The cast gives null both when no composer is open and when it is of another class.
        auto open = std::dynamic_pointer_cast<MFMailComposeViewController>(state().mailComposer);
        EXPECT_TRUE(open) << "no mail composer";
        return open ? open->messageBody() : NSString();
    }

    static NSString messageBody(PlistValue::Dictionary request)
    {
        closeEverything();
        request[u"service"] = u"Message";
        send(std::move(request));
        auto open = std::dynamic_pointer_cast<MFMessageComposeViewController>(state().messageComposer);
        // This check has to fail by itself: the empty string returned below would match the pin of
        // length 0 of the first request.
        EXPECT_TRUE(open) << "no message composer";
        return open ? open->body() : NSString();
    }

    // The content of the note the request writes; none when it writes none.
    static std::optional<NSString> noteContent(PlistValue::Dictionary request)
    {
        closeEverything();
        auto before = notes::NoteRecords::allNotes();
        request[u"service"] = u"Notes";
        send(std::move(request));
        // The clock is not advanced between the send and this reading, so only a note written
        // while the message is handled is counted.
        auto after = notes::NoteRecords::allNotes();
        EXPECT_TRUE(before.ok() && after.ok());
        // An unchanged count means that no note was written. A store that cannot be read gives
        // none as well, but the check above has then already failed the test.
        if (!before.ok() || !after.ok() || after->size() == before->size())
            return std::nullopt;
        // Relies on allNotes listing the newest note last.
        return after->back().content;
    }
};

TEST_F(BodyGoldenTest, BodiesAreThoseTheBuildersGaveWhenPinned)
{
    auto table = requests();
    // Fatal, because the loop uses one index for both tables.
    ASSERT_EQ(table.size(), std::size(kPinned));
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& [name, request] = table[i];
        const Pins& pinned = kPinned[i];
        SCOPED_TRACE(name);
        // Stops at a row that was moved or added in one table only, before its bodies are compared
        // with the pins of another request.
        ASSERT_STREQ(name, pinned.name);
        EXPECT_EQ(pin(mailBody(request)), pinned.mail);
        EXPECT_EQ(pin(messageBody(request)), pinned.message);
        // The note is requested even where the table has no pin. Its content is then not compared,
        // as a missing pin stands for two cases: no note, or a text the store does not keep unit
        // for unit.
        auto content = noteContent(request);
        if (pinned.note) {
            // Fatal, since the next line dereferences the content.
            ASSERT_TRUE(content) << "no note written";
            EXPECT_EQ(pin(*content), *pinned.note);
        }
    }
}

} // namespace
} // namespace composer_test
