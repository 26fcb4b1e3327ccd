// The step list as short texts, so that a test compares what the window would show in one line
// per step: "# " before a heading, then the label and its status.
#pragma once

#include <string>
#include <vector>

#include "pn/station/steps.hpp"

namespace pn::station::testing {

inline std::string describe_step(const Step& s) {
    std::string out = s.heading ? "# " : "";
    out += s.label;
    switch (s.status.kind()) {
        case StepStatus::Kind::Pending:
            break;
        case StepStatus::Kind::InProgress:
            out += " ...";
            break;
        case StepStatus::Kind::Done:
            out += " [done]";
            break;
        case StepStatus::Kind::Failed:
            out += " [failed: " + s.status.message() + "]";
            break;
    }
    return out;
}

inline std::vector<std::string> describe_steps(const StepList& steps) {
    std::vector<std::string> out;
    for (const auto& s : snapshot_steps(steps)) {
        out.push_back(describe_step(s));
    }
    return out;
}

}  // namespace pn::station::testing
