// The outputs a run guards and the inputs it has opened (see guard_stream()
// in platform.h): one record for every host layer.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/program_exit.h"
#include "platform/platform.h"

namespace korvane {
namespace platform {

struct Guard {
    std::vector<std::pair<FileId, std::string>> outputs;  // identity, the output's name
    std::map<FileId, std::string> inputs;                 // identity, the input's host path
    // The inputs that every round reads again (a saved document, a list of
    // paths): kept when a round forgets its own.
    std::map<FileId, std::string> standing;
    std::string refused;  // the output that met an input, once one has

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
        refused = output;
        refuse_output("korvane: refusing to write " + output + ": it is " + input + ", which this run reads");
    }
};

}  // namespace platform
}  // namespace korvane
