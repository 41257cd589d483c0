#pragma once

// The device facts: what the platform answers about the phone (CoreFoundation version,
// screen scale, idiom, language, locale, clock, lock state, front app orientation, social
// accounts, composer text limits, MessageUI answers, reminders access). They live in one
// plist file under the device root, set with `vellora device set`.
//
// A process reads the file once and keeps the facts in memory, typed, so an answer costs no
// system call. set() and unset() tell every process of the device through a change
// counter mapped from beside the file; each reads the file again at its next answer, as it
// does after switching device roots. reload() reads it again at once. Foundation, a floor
// below, reads its few answers through device/Environment.

#include "platform/device/ErrorOr.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

enum class Idiom { Phone, Pad, None };

class DeviceFacts {
public:
    // Every key with its default value, in the order `vellora device get` lists them.
    static const std::vector<std::pair<std::string, std::string>>& defaults();

    // The current value of `key` as text (the default when unset); nullopt for an unknown key.
    static std::optional<std::string> get(const std::string& key);
    static std::map<std::string, std::string> all();

    // Checks `value` for `key` and stores it in the facts file; the error says what
    // would be right ("locked must be true or false").
    static device::ErrorOr<void> set(const std::string& key, const std::string& value);
    static device::ErrorOr<void> unset(const std::string& key);
    // Writes the facts file with every key, keeping the values already set.
    static device::ErrorOr<void> installDefaults();

    static void reload();

    // Typed answers.
    static double cfVersion();
    static double screenScale();
    static Idiom idiom();
    static std::string language();
    static std::string locale();
    // nullopt: the system clock; else seconds since 1970 of the fixed device clock.
    static std::optional<double> fixedClock();
    static bool locked();
    static int frontAppOrientation();
    static std::vector<std::string> socialAccounts();
    // Whether socialAccounts() holds `service`, without copying the list.
    static bool hasSocialAccount(std::string_view service);
    // nullopt: no limit.
    static std::optional<long> composerTextLimit(const std::string& service);
    static bool canSendMail();
    static bool canSendText();
    static bool canSendAttachments();
    static bool remindersAccessGranted();
};

} // namespace device
