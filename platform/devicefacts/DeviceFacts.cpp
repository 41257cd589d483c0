#include "platform/devicefacts/DeviceFacts.h"

#include "platform/device/DeviceRoot.h"
#include "platform/device/Environment.h"
#include "platform/device/OwnedFiles.h"
#include "platform/foundation/internal/PlistIO.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace device {

using device::Error;
using device::ErrorOr;
using foundation::NSString;
using foundation::PlistValue;

namespace {

// Chooses the check in canonicalValue() and the file type in storedValue(). A new kind needs a
// case in the first; in the second it is stored as a string unless it gets one.
enum class Kind {
    Version,
    Scale,
    Idiom,
    Language,
    Locale,
    Clock,
    Boolean,
    Orientation,
    Accounts,
    Limit,
    Access
};

struct Fact {
    std::string key;
    std::string defaultValue;
    Kind kind;
};

const std::vector<std::string> s_socialServices = { "Twitter", "Facebook", "SinaWeibo", "TencentWeibo" };
// Joined with a service name to form a key such as "composerTextLimit.Twitter", here in the table
// and again in typedFacts(), so both follow s_socialServices.
const std::string s_limitPrefix = "composerTextLimit.";

// The order of this table is the order of Facts::values. Each default must already be in canonical
// form, because installDefaults() hands it to storedValue() unchecked. The table does not change
// once built, so pointers to its entries stay valid.
const std::vector<Fact>& facts()
{
    static const std::vector<Fact> table = [] {
        std::vector<Fact> t = {
            { "cfVersion", "847.2", Kind::Version },
            { "screenScale", "2.0", Kind::Scale },
            { "idiom", "phone", Kind::Idiom },
            { "language", "en", Kind::Language },
            { "locale", "en_US", Kind::Locale },
            { "clock", "system", Kind::Clock },
            { "locked", "false", Kind::Boolean },
            { "frontAppOrientation", "1", Kind::Orientation },
            { "socialAccounts", "Twitter,Facebook,SinaWeibo,TencentWeibo", Kind::Accounts },
        };
        for (const auto& service : s_socialServices)
            t.push_back({ s_limitPrefix + service, service == "Twitter" ? "140" : "none", Kind::Limit });
        t.push_back({ "canSendMail", "true", Kind::Boolean });
        t.push_back({ "canSendText", "true", Kind::Boolean });
        t.push_back({ "canSendAttachments", "true", Kind::Boolean });
        t.push_back({ "remindersAccess", "granted", Kind::Access });
        return t;
    }();
    return table;
}

const Fact* findFact(const std::string& key)
{
    for (const auto& fact : facts()) {
        if (fact.key == key)
            return &fact;
    }
    return nullptr;
}

Error unknownKey(const std::string& key)
{
    std::string known;
    for (const auto& fact : facts())
        known += (known.empty() ? "" : ", ") + fact.key;
    return Error { "unknown device fact '" + key + "'; known facts: " + known };
}

// --- Text forms -------------------------------------------------------------------

std::optional<double> parseNumber(const std::string& text)
{
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up, so "2.0x" is refused. from_chars() also reads "inf" and
    // "nan", which isfinite() turns away.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<long> parseInteger(const std::string& text)
{
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // No sign "+", space or fraction gets through: "1.0" stops at the point and is refused.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Shortest text that reads back as the same number, always with a fraction ("2.0").
std::string formatNumber(double value)
{
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, error == std::errc() ? end : buffer);
    // 2 is printed as "2" and becomes "2.0", while 847.2 already has its point. A text with an
    // exponent is left alone, as ".0" after it would not read back.
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

bool onlyCharacters(const std::string& text, std::string_view extra)
{
    // The ranges are spelled out so that the answer does not depend on the C locale and bytes
    // outside ASCII are refused.
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || extra.find(c) != std::string_view::npos;
    });
}

std::string trimmed(const std::string& text)
{
    auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Drops empty items and repeats but keeps the order: "Twitter, ,Facebook,Twitter" gives Twitter
// and Facebook. Both "none" and an empty text give no items. Names are not checked here;
// canonicalValue() does that.
std::vector<std::string> splitAccounts(const std::string& text)
{
    std::vector<std::string> items;
    if (text == "none")
        return items;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further comma find() answers npos, which min() turns into the end of the text.
        // `start` then moves past the end and the loop stops.
        std::size_t end = std::min(text.find(',', start), text.size());
        std::string item = trimmed(text.substr(start, end - start));
        if (!item.empty() && std::find(items.begin(), items.end(), item) == items.end())
            items.push_back(item);
        start = end + 1;
    }
    return items;
}

// ISO 8601 "YYYY-MM-DD[THH:MM[:SS[.fff]]][Z|+HH[:MM]|-HH[:MM]]"; no zone means UTC.
// Answers seconds since 1970.
std::optional<double> parseIsoTime(const std::string& text)
{
    std::size_t pos = 0;
    // Reads exactly `count` digits and moves `pos` only when all are there, so "2014-3-01" fails
    // at the month.
    auto digits = [&](std::size_t count) -> std::optional<int> {
        if (pos + count > text.size())
            return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            char c = text[pos + i];
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos += count;
        return value;
    };
    auto accept = [&](std::string_view choices) {
        if (pos < text.size() && choices.find(text[pos]) != std::string_view::npos) {
            ++pos;
            return true;
        }
        return false;
    };

    auto year = digits(4);
    if (!year || !accept("-"))
        return std::nullopt;
    auto month = digits(2);
    if (!month || !accept("-"))
        return std::nullopt;
    auto day = digits(2);
    if (!day)
        return std::nullopt;
    std::chrono::year_month_day date { std::chrono::year(*year), std::chrono::month(unsigned(*month)),
        std::chrono::day(unsigned(*day)) };
    // Refuses days the calendar lacks, such as 2014-02-30.
    if (!date.ok())
        return std::nullopt;

    int hour = 0, minute = 0, second = 0;
    double fraction = 0;
    // The time is optional; a bare date means midnight. Once it is begun, hours and minutes are
    // both required.
    if (accept("Tt ")) {
        auto h = digits(2);
        if (!h || !accept(":"))
            return std::nullopt;
        auto m = digits(2);
        if (!m)
            return std::nullopt;
        hour = *h;
        minute = *m;
        if (accept(":")) {
            auto s = digits(2);
            if (!s)
                return std::nullopt;
            second = *s;
            if (accept(".,")) {
                // Each digit counts a tenth of the one before: ".25" adds 0.2 and then 0.05. A
                // point without digits after it is refused.
                double scale = 0.1;
                std::size_t start = pos;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    fraction += (text[pos] - '0') * scale;
                    scale /= 10;
                    ++pos;
                }
                if (pos == start)
                    return std::nullopt;
            }
        }
        // Second 60 is refused too, so a leap second cannot be given.
        if (hour > 23 || minute > 59 || second > 59)
            return std::nullopt;
    }

    int offset = 0;
    // accept() has already consumed the letter, and the offset stays 0, so this branch has nothing
    // left to do.
    if (accept("Zz")) {
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int sign = text[pos++] == '-' ? -1 : 1;
        auto h = digits(2);
        if (!h)
            return std::nullopt;
        int m = 0;
        if (pos < text.size()) {
            // The colon may be missing: "+0130" and "+01:30" are the same, and "+01" alone means
            // whole hours.
            accept(":");
            auto mm = digits(2);
            if (!mm)
                return std::nullopt;
            m = *mm;
        }
        if (*h > 23 || m > 59)
            return std::nullopt;
        offset = sign * (*h * 3600 + m * 60);
    }
    // Anything left over, such as a second zone, makes the whole text invalid.
    if (pos != text.size())
        return std::nullopt;

    // The offset is subtracted because local time runs ahead of UTC by it. "2014-03-01T09:30:00Z"
    // is day 16130, so 1393632000 + 34200 = 1393666200, and "2014-03-01T10:30+01:00" gives the
    // same number.
    double days = std::chrono::sys_days(date).time_since_epoch().count();
    return days * 86400 + hour * 3600 + minute * 60 + second + fraction - offset;
}

// The canonical text of `value` for `fact`, or what would be right.
ErrorOr<std::string> canonicalValue(const Fact& fact, const std::string& value)
{
    // The message names the fact, the rule and the rejected text, so set() can pass it on
    // unchanged.
    auto refuse = [&](const std::string& rule) {
        return Error { fact.key + " must be " + rule + ", not '" + value + "'" };
    };
    switch (fact.kind) {
    case Kind::Version:
        // Going through the number gives equal values one spelling: "847.20" becomes "847.2".
        if (auto number = parseNumber(value); number && *number >= 0)
            return formatNumber(*number);
        return refuse("a non-negative number such as 847.2");
    case Kind::Scale:
        if (auto number = parseNumber(value); number && *number > 0)
            return formatNumber(*number);
        return refuse("a positive number such as 2.0");
    case Kind::Idiom:
        if (value == "phone" || value == "pad" || value == "none")
            return value;
        return refuse("phone, pad or none");
    case Kind::Language:
        // It names a folder (<language>.lproj): letters, digits, '-' and '_' only.
        if (!value.empty() && value.size() <= 32 && onlyCharacters(value, "-_"))
            return value;
        return refuse("a language code such as en or zh-Hans");
    case Kind::Locale:
        if (!value.empty() && value.size() <= 128 && onlyCharacters(value, "-_@=;"))
            return value;
        return refuse("an ICU locale such as en_US or th_TH@calendar=buddhist");
    case Kind::Clock:
        // A time is checked but kept as typed; typedFacts() parses it again when the facts are
        // loaded.
        if (value == "system" || parseIsoTime(value))
            return value;
        return refuse("system or an ISO 8601 time such as 2014-03-01T09:30:00Z");
    case Kind::Boolean:
        if (value == "true" || value == "false")
            return value;
        return refuse("true or false");
    case Kind::Orientation:
        // Leading zeros disappear on the way: "02" becomes "2".
        if (auto number = parseInteger(value); number && *number >= 1 && *number <= 4)
            return std::to_string(*number);
        return refuse("an orientation from 1 to 4");
    case Kind::Accounts: {
        std::string joined;
        // "Twitter, Facebook" becomes "Twitter,Facebook". One unknown name refuses the whole list,
        // and a list with no names left becomes "none".
        for (const auto& item : splitAccounts(value)) {
            if (std::find(s_socialServices.begin(), s_socialServices.end(), item) == s_socialServices.end())
                return refuse("a comma list of Twitter, Facebook, SinaWeibo, TencentWeibo (or none)");
            joined += (joined.empty() ? "" : ",") + item;
        }
        return joined.empty() ? "none" : joined;
    }
    case Kind::Limit:
        if (value == "none")
            return value;
        if (auto number = parseInteger(value); number && *number >= 0)
            return std::to_string(*number);
        return refuse("a non-negative integer or none");
    case Kind::Access:
        if (value == "granted" || value == "denied")
            return value;
        return refuse("granted or denied");
    }
    return refuse("valid");
}

// --- The file ---------------------------------------------------------------------

// The value as the facts file keeps it: numbers as numbers, flags as booleans, the
// accounts as an array.
PlistValue storedValue(const Fact& fact, const std::string& text)
{
    // `text` must come from canonicalValue() or be a default from the table: the parse results are
    // dereferenced without a check.
    switch (fact.kind) {
    case Kind::Version:
    case Kind::Scale:
        return PlistValue(*parseNumber(text));
    case Kind::Boolean:
        return PlistValue(text == "true");
    case Kind::Orientation:
        return PlistValue(std::int64_t(*parseInteger(text)));
    case Kind::Limit:
        if (text == "none")
            return PlistValue(NSString(u"none"));
        return PlistValue(std::int64_t(*parseInteger(text)));
    // "none" is stored as an empty array, which textOfStored() turns back into "none".
    case Kind::Accounts: {
        PlistValue::Array items;
        for (const auto& item : splitAccounts(text))
            items.push_back(PlistValue(NSString::fromUTF8(item)));
        return PlistValue(std::move(items));
    }
    default:
        return PlistValue(NSString::fromUTF8(text));
    }
}

// The text of a value read from the file, before it is checked like a value that was
// typed in; nullopt for a type the fact never has.
std::optional<std::string> textOfStored(const PlistValue& value)
{
    if (const auto* s = value.string())
        return s->UTF8String();
    if (const auto* b = value.boolean())
        return *b ? "true" : "false";
    if (const auto* i = value.integer())
        return std::to_string(*i);
    if (const auto* r = value.real())
        return formatNumber(*r);
    if (const auto* items = value.array()) {
        std::string joined;
        for (const auto& item : *items) {
            const auto* s = item.string();
            if (!s)
                return std::nullopt;
            joined += (joined.empty() ? "" : ",") + s->UTF8String();
        }
        return joined.empty() ? "none" : joined;
    }
    return std::nullopt;
}

std::filesystem::path factsPath()
{
    return DeviceRoot::resolve(paths::deviceFacts);
}

// The facts file as a dictionary; an absent or unreadable file reads as empty.
PlistValue readFactsFile()
{
    // Nesting and size are limited; the file needs only two levels, the dictionary and the array
    // of accounts in it.
    auto file = foundation::readPlistFile(factsPath(), { .maxDepth = 4, .maxBytes = 1 << 20 });
    if (!file || !file->dictionary())
        return PlistValue(PlistValue::Dictionary {});
    return std::move(file).value();
}

// The facts file as a dictionary to change and write back: as readFactsFile() reads it,
// except that a file that is there but cannot be read is an error, so that writing it
// back never drops the facts it holds.
ErrorOr<PlistValue> readFactsFileToChange()
{
    auto file = foundation::readPlistFile(factsPath(), { .maxDepth = 4, .maxBytes = 1 << 20 });
    if (!file && file.error().systemError != 0 && file.error().systemError != ENOENT)
        return file.error();
    return readFactsFile();
}

ErrorOr<void> writeFactsFile(const PlistValue& contents)
{
    auto path = factsPath();
    if (auto made = device::makePrivateFolders(path.parent_path()); !made)
        return made;
    return foundation::writePlistFileAtomically(path, contents);
}

// --- The change counter -------------------------------------------------------------

// Beside the facts file lies a counter of their changes, mapped shared into every process
// that reads them: set() bumps it after writing, and a reader sees the change with one load
// from memory instead of a system call. A device without the facts folder yet has no
// counter; its readers keep the defaults they read until reload().
std::filesystem::path changeCounterPath()
{
    return DeviceRoot::resolve("/private/var/vellora/device-facts.changes");
}

std::uint64_t* mapChangeCounter(const std::filesystem::path& path)
{
    // The counter is opened for writing even by readers, because whoever comes first creates it.
    // O_NOFOLLOW refuses a symlink at its place.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    void* mapped = MAP_FAILED;
    // A new file is empty, and touching a mapping beyond its end would kill the process with
    // SIGBUS. It is therefore first extended to 8 bytes, which read as 0. The mapping stays valid
    // after the descriptor is closed.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
        && (info.st_size >= off_t(sizeof(std::uint64_t)) || ::ftruncate(fd, sizeof(std::uint64_t)) == 0))
        mapped = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<std::uint64_t*>(mapped);
}

std::uint64_t changesSeen(std::uint64_t* counter)
{
    // Without a counter this answers 0 each time, so the comparison in withFacts() finds no
    // change. The acquire load pairs with the increment in announceChange().
    return counter ? std::atomic_ref<std::uint64_t>(*counter).load(std::memory_order_acquire) : 0;
}

// --- The cache --------------------------------------------------------------------

// The facts of the current root, read once and kept with their typed answers, so an
// answer costs a lock and a comparison of two counters: no file, no copy of the root.
struct Facts {
    // The canonical texts, which get() and all() answer; the members below are the same facts
    // already parsed.
    std::vector<std::string> values; // in the order of facts()
    double cfVersion = 847.2;
    double screenScale = 2.0;
    Idiom idiom = Idiom::Phone;
    std::optional<double> fixedClock;
    bool locked = false;
    int frontAppOrientation = 1;
    std::vector<std::string> socialAccounts;
    // A service set to "none" is present with nullopt, meaning no limit.
    std::map<std::string, std::optional<long>, std::less<>> composerTextLimits;
    bool canSendMail = true;
    bool canSendText = true;
    bool canSendAttachments = true;
    bool remindersAccessGranted = true;
};

struct Cache {
    std::mutex mutex;
    bool loaded = false;
    std::uint64_t rootChanges = 0; // DeviceRoot::changes() when loaded
    // Kept apart from rootChanges so that a reload under the same root can go on using its
    // mapping.
    std::filesystem::path counterRoot; // the root whose counter is mapped
    std::uint64_t* counter = nullptr;
    std::uint64_t changes = 0; // the counter's value when loaded
    Facts facts;
};

Cache& cache()
{
    // Built at the first question, so it is ready even when a fact is asked while the program's
    // static objects are still being set up.
    static Cache s_cache;
    return s_cache;
}

// Expects one canonical text for each entry of facts(), in the same order.
Facts typedFacts(std::vector<std::string> values)
{
    Facts f;
    auto value = [&](std::string_view key) -> const std::string& {
        for (std::size_t i = 0; i < facts().size(); ++i) {
            if (facts()[i].key == key)
                return values[i];
        }
        std::abort(); // every key asked here is in the table
    };
    f.cfVersion = parseNumber(value("cfVersion")).value_or(847.2);
    f.screenScale = parseNumber(value("screenScale")).value_or(2.0);
    f.idiom = value("idiom") == "pad" ? Idiom::Pad : value("idiom") == "none" ? Idiom::None : Idiom::Phone;
    f.fixedClock = value("clock") == "system" ? std::nullopt : parseIsoTime(value("clock"));
    f.locked = value("locked") == "true";
    f.frontAppOrientation = int(parseInteger(value("frontAppOrientation")).value_or(1));
    f.socialAccounts = splitAccounts(value("socialAccounts"));
    // "none" is not a number, so parseInteger() answers nullopt, which is how a missing limit is
    // kept.
    for (const auto& service : s_socialServices)
        f.composerTextLimits[service] = parseInteger(value(s_limitPrefix + service));
    f.canSendMail = value("canSendMail") == "true";
    f.canSendText = value("canSendText") == "true";
    f.canSendAttachments = value("canSendAttachments") == "true";
    f.remindersAccessGranted = value("remindersAccess") == "granted";
    // Moved last, because value() above answers references into `values`.
    f.values = std::move(values);
    return f;
}

// The caller holds the cache's mutex.
void loadLocked(Cache& c)
{
    // Read before the root itself: if the root is switched in between, the older count no longer
    // matches and the next answer loads again.
    c.rootChanges = DeviceRoot::changes();
    std::filesystem::path root = DeviceRoot::current();
    // A counter that could not be mapped is tried again at each load, since its folder may exist
    // by now. A root switch gives up the old mapping, as the counter belongs to one root.
    if (!c.counter || c.counterRoot != root) {
        if (c.counter)
            ::munmap(c.counter, sizeof(std::uint64_t));
        c.counter = mapChangeCounter(changeCounterPath());
        c.counterRoot = root;
    }
    // Taken before the file is read: a change made meanwhile is read on the next answer.
    c.changes = changesSeen(c.counter);

    PlistValue file = readFactsFile();
    std::vector<std::string> values;
    for (const auto& fact : facts()) {
        // The default stands unless the file holds a valid value, so one bad entry costs only that
        // fact and not the others.
        std::string value = fact.defaultValue;
        if (const auto* stored = file.objectForKey(NSString::fromUTF8(fact.key))) {
            if (auto text = textOfStored(*stored)) {
                if (auto checked = canonicalValue(fact, *text))
                    value = *checked;
            }
        }
        values.push_back(std::move(value));
    }
    c.facts = typedFacts(std::move(values));
    c.loaded = true;
}

// Runs `answer` on the current facts. They are read again when the process switched roots
// or another process changed them.
template <class Answer> auto withFacts(Answer&& answer)
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    // The root's count is compared first, because after a switch the mapped counter still belongs
    // to the old root.
    if (!c.loaded || c.rootChanges != DeviceRoot::changes() || c.changes != changesSeen(c.counter))
        loadLocked(c);
    // `answer` runs with the mutex held, so it must not call another getter here, which would lock
    // it again and hang. The result is returned by value, so it stays valid after a reload.
    return answer(std::as_const(c.facts));
}

std::string cachedValue(const Fact& fact)
{
    // The index comes from the entry's address, so `fact` must be an element of facts(), as
    // findFact() answers it, and not a copy.
    return withFacts([&](const Facts& f) { return f.values[std::size_t(&fact - facts().data())]; });
}

// Tells every process reading this root's facts that they changed.
void announceChange()
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    // Mapped anew rather than taken from the cache, whose mapping may be missing or belong to an
    // earlier root. It also creates the counter when the first write has just made the folder.
    std::uint64_t* counter = mapChangeCounter(changeCounterPath());
    if (counter) {
        // An atomic addition, so two processes announcing at once raise the count by two and
        // neither change is lost to a reader.
        std::atomic_ref<std::uint64_t>(*counter).fetch_add(1, std::memory_order_acq_rel);
        ::munmap(counter, sizeof(std::uint64_t));
    }
    // Makes this process read the file again even where no counter could be mapped.
    c.loaded = false;
}

} // namespace

const std::vector<std::pair<std::string, std::string>>& DeviceFacts::defaults()
{
    static const std::vector<std::pair<std::string, std::string>> list = [] {
        std::vector<std::pair<std::string, std::string>> l;
        for (const auto& fact : facts())
            l.emplace_back(fact.key, fact.defaultValue);
        return l;
    }();
    return list;
}

std::optional<std::string> DeviceFacts::get(const std::string& key)
{
    const Fact* fact = findFact(key);
    if (!fact)
        return std::nullopt;
    return cachedValue(*fact);
}

std::map<std::string, std::string> DeviceFacts::all()
{
    // All values are copied under one lock, so they come from the same load.
    return withFacts([](const Facts& f) {
        std::map<std::string, std::string> values;
        for (std::size_t i = 0; i < facts().size(); ++i)
            values[facts()[i].key] = f.values[i];
        return values;
    });
}

ErrorOr<void> DeviceFacts::set(const std::string& key, const std::string& value)
{
    const Fact* fact = findFact(key);
    if (!fact)
        return unknownKey(key);
    auto checked = canonicalValue(*fact, value);
    if (!checked)
        return checked.error();
    auto read = readFactsFileToChange();
    if (!read)
        return read.error();
    PlistValue file = std::move(read).value();
    file.setObjectForKey(NSString::fromUTF8(key), storedValue(*fact, *checked));
    auto written = writeFactsFile(file);
    announceChange();
    return written;
}

ErrorOr<void> DeviceFacts::unset(const std::string& key)
{
    if (!findFact(key))
        return unknownKey(key);
    auto read = readFactsFileToChange();
    if (!read)
        return read.error();
    PlistValue file = std::move(read).value();
    file.removeObjectForKey(NSString::fromUTF8(key));
    auto written = writeFactsFile(file);
    announceChange();
    return written;
}

ErrorOr<void> DeviceFacts::installDefaults()
{
    bool exists = std::filesystem::exists(factsPath());
    auto read = readFactsFileToChange();
    if (!read)
        return read.error();
    PlistValue file = std::move(read).value();
    bool changed = !exists;
    for (const auto& fact : facts()) {
        NSString name = NSString::fromUTF8(fact.key);
        const auto* stored = file.objectForKey(name);
        auto text = stored ? textOfStored(*stored) : std::nullopt;
        if (text && canonicalValue(fact, *text))
            continue;
        file.setObjectForKey(name, storedValue(fact, fact.defaultValue));
        changed = true;
    }
    if (!changed)
        return {};
    auto written = writeFactsFile(file);
    announceChange();
    return written;
}

// Loads without comparing the counters. This picks up an edit made directly to the file, which
// does not raise the count.
void DeviceFacts::reload()
{
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    loadLocked(c);
}

double DeviceFacts::cfVersion()
{
    return withFacts([](const Facts& f) { return f.cfVersion; });
}

double DeviceFacts::screenScale()
{
    return withFacts([](const Facts& f) { return f.screenScale; });
}

Idiom DeviceFacts::idiom()
{
    return withFacts([](const Facts& f) { return f.idiom; });
}

std::string DeviceFacts::language()
{
    // The key is in the table, so findFact() cannot answer null here; renaming it there would
    // break this.
    return cachedValue(*findFact("language"));
}

std::string DeviceFacts::locale()
{
    return cachedValue(*findFact("locale"));
}

std::optional<double> DeviceFacts::fixedClock()
{
    return withFacts([](const Facts& f) { return f.fixedClock; });
}

bool DeviceFacts::locked()
{
    return withFacts([](const Facts& f) { return f.locked; });
}

int DeviceFacts::frontAppOrientation()
{
    return withFacts([](const Facts& f) { return f.frontAppOrientation; });
}

std::vector<std::string> DeviceFacts::socialAccounts()
{
    return withFacts([](const Facts& f) { return f.socialAccounts; });
}

bool DeviceFacts::hasSocialAccount(std::string_view service)
{
    return withFacts([&](const Facts& f) {
        // Searched in place under the lock, which spares copying the list. The name must match
        // exactly, including case.
        return std::find(f.socialAccounts.begin(), f.socialAccounts.end(), service) != f.socialAccounts.end();
    });
}

std::optional<long> DeviceFacts::composerTextLimit(const std::string& service)
{
    return withFacts([&](const Facts& f) -> std::optional<long> {
        auto limit = f.composerTextLimits.find(service);
        // nullopt covers both a service set to "none" and one that is not known.
        return limit == f.composerTextLimits.end() ? std::nullopt : limit->second;
    });
}

bool DeviceFacts::canSendMail()
{
    return withFacts([](const Facts& f) { return f.canSendMail; });
}

bool DeviceFacts::canSendText()
{
    return withFacts([](const Facts& f) { return f.canSendText; });
}

bool DeviceFacts::canSendAttachments()
{
    return withFacts([](const Facts& f) { return f.canSendAttachments; });
}

bool DeviceFacts::remindersAccessGranted()
{
    return withFacts([](const Facts& f) { return f.remindersAccessGranted; });
}

namespace {

// Foundation sits below this file and reads its facts through the environment.
const bool s_factsInstalled = [] {
    Environment::setFactsSource({ .cfVersion = &DeviceFacts::cfVersion,
        .language = &DeviceFacts::language,
        .locale = &DeviceFacts::locale,
        .fixedClock = &DeviceFacts::fixedClock });
    return true;
}();

} // namespace

} // namespace device
