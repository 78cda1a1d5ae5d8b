// The outputs a run guards and the inputs it has opened (see guard_stream()
// in platform.h): one record for every host layer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/program_exit.h"
#include "platform/platform.h"

namespace korvane {
namespace platform {

// A flag that one thread sets and others read; moved as its value.
struct SharedFlag {
    std::atomic<bool> value{false};
    SharedFlag() = default;
    SharedFlag(SharedFlag&& o) noexcept : value(o.value.load()) {}
    SharedFlag& operator=(SharedFlag&& o) noexcept {
        value = o.value.load();
        return *this;
    }
    operator bool() const { return value; }
    SharedFlag& operator=(bool v) {
        value = v;
        return *this;
    }
};

struct Guard {
    std::vector<std::pair<FileId, std::string>> outputs;  // identity, the output's name
    std::map<FileId, std::string> inputs;                 // identity, the input's host path
    // The inputs that every round reads again (a saved document, a list of
    // paths): kept when a round forgets its own.
    std::map<FileId, std::string> standing;
    std::string refused;  // the output that met an input, once one has
    // Standard error met an input, in whichever thread: nothing more goes to
    // it from then on, and refusal is why (set before the flag).
    SharedFlag error_refused;
    std::string refusal;
    // Called once the inputs that the first round names have been compared
    // (standard error's hold lets go).
    std::function<void()> compared;

    // Ends the run when id is one of the outputs; else keeps it as an input.
    void input(const FileId& id, const std::string& path, bool stays = false) {
        for (const auto& o : outputs)
            if (o.first == id) refuse(o.second, path);
        (stays ? standing : inputs).emplace(id, path);
    }
    const std::string* input_named(const FileId& id) const {
        auto in = inputs.find(id);
        if (in != inputs.end()) return &in->second;
        in = standing.find(id);
        return in != standing.end() ? &in->second : nullptr;
    }
    // Ends the run when id is one of the inputs opened; else guards it
    // under name, in place of what name was before.
    void output(const FileId& id, const std::string& name) {
        if (const std::string* in = input_named(id)) refuse(name, *in);
        for (auto& o : outputs)
            if (o.second == name) {
                o.first = id;
                return;
            }
        outputs.emplace_back(id, name);
    }
    [[noreturn]] void refuse(const std::string& output, const std::string& input) {
        const std::string message =
            "korvane: refusing to write " + output + ": it is " + input + ", which this run reads";
        refused = output;
        if (output == "standard error" && !error_refused) {
            refusal = message;
            error_refused = true;
        }
        refuse_output(message);
    }
};

}  // namespace platform
}  // namespace korvane
