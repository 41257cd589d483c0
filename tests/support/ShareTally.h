#pragma once

// Shares made as the person makes them (`vellora --json share SERVICE --wait`), and the
// tally the fault tests print of them: how many were tried, stored, reported as not
// stored, and lost without a word (a share neither stored nor reported so). Header-only.

#include "platform/device/DeviceRoot.h"
#include "tests/support/ScratchDevice.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace vellora::test {

struct ShareResult {
    int status = -1;
    bool arrived = false;
    std::string outcome; // the outcome line, or what the command printed when it gave none
};

inline ShareResult shareThroughVellora(const std::string& service, const std::string& text)
{
    ToolRun run = runTool("vellora",
        { "--root", device::DeviceRoot::current().string(), "--json", "share", service, "--wait", "--text",
            text });
    ShareResult result;
    result.status = run.status;
    auto document = nlohmann::json::parse(run.out, nullptr, false);
    if (document.is_object()) {
        result.arrived = document.value("arrived", false);
        result.outcome = document.value("outcome", "");
    } else {
        result.outcome = run.out + run.err;
    }
    return result;
}

struct ShareTally {
    std::string fault;
    int tried = 0;
    int stored = 0;
    int reportedNotStored = 0;
    int lostSilently = 0; // neither stored nor reported so
    int toldWrongly = 0; // reported stored, yet not in the store

    // Counts one share: whether its text is in the store, and what the person was told.
    void count(bool inStore, const ShareResult& told)
    {
        ++tried;
        bool saidStored = told.status == 0 && told.arrived;
        if (inStore)
            ++stored;
        else if (!saidStored)
            ++reportedNotStored;
        if (!inStore && saidStored)
            ++toldWrongly;
        bool saidLost = told.status == 1
            && (told.outcome.find("not written") != std::string::npos || told.outcome.starts_with("lost:"));
        if (!inStore && !saidLost)
            ++lostSilently;
    }

    void print() const
    {
        std::cout << "figure: " << fault << ": " << tried << " shares tried, " << stored << " stored, "
                  << reportedNotStored << " reported not stored, " << lostSilently << " lost silently, "
                  << toldWrongly << " told stored but not\n";
    }
};

} // namespace vellora::test
