// A store of byte texts, each kept once and known by its number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Texts kept once each, by number (a list of locks' table names, holders'
// names and key values; a snapshot's descriptions).  Text 0 is the empty text.
class TextPool {
public:
    TextPool() { clear(); }
    std::uint32_t intern(std::string_view text);
    // The number of a text already kept; false when it is not.
    bool find(std::string_view text, std::uint32_t& id) const;
    std::string_view text(std::uint32_t id) const {
        return std::string_view(bytes_).substr(ends_[id] - length(id), length(id));
    }
    std::size_t size() const { return ends_.size(); }
    void clear();

private:
    std::size_t length(std::uint32_t id) const { return ends_[id] - (id ? ends_[id - 1] : 0); }
    std::size_t slot_of(std::string_view text) const;
    void grow();
    std::string bytes_;
    std::vector<std::size_t> ends_;     // of each text in bytes_
    std::vector<std::uint32_t> slots_;  // open addressing: a text's number + 1, 0 when free
};

}  // namespace korvane
