// A store of byte texts, each kept once: the bytes one after another, and
// an index by open addressing.
#include "common/text_pool.h"

#include <functional>

namespace korvane {

namespace {

std::size_t hash_text(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

void TextPool::clear() {
    bytes_.clear();
    ends_.assign(1, 0);  // text 0: the empty text
    slots_.assign(16, 0);
    // Text 0 needs a slot like other texts, or interning the empty text would add a second one.
    slots_[hash_text({}) & (slots_.size() - 1)] = 1;
}

std::size_t TextPool::slot_of(std::string_view text) const {
    const std::size_t mask = slots_.size() - 1;
    // The slot count starts at 16 and only doubles, so the mask stands in for a modulo. The probe
    // ends because a free slot remains.
    std::size_t i = hash_text(text) & mask;
    while (slots_[i] != 0 && this->text(slots_[i] - 1) != text) i = (i + 1) & mask;
    return i;
}

bool TextPool::find(std::string_view text, std::uint32_t& id) const {
    const std::size_t i = slot_of(text);
    if (slots_[i] == 0) return false;
    id = slots_[i] - 1;
    return true;
}

void TextPool::grow() {
    std::vector<std::uint32_t> old(slots_.size() * 2, 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t id = 0; id < ends_.size(); ++id) {
        std::size_t i = hash_text(text(id)) & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = id + 1;
    }
}

std::uint32_t TextPool::intern(std::string_view text) {
    std::size_t i = slot_of(text);
    if (slots_[i] != 0) return slots_[i] - 1;
    // At least half the slots stay free: of 16, the eighth text fits (16 > 16 fails), while the
    // ninth doubles them first (18 > 16).
    if ((ends_.size() + 1) * 2 > slots_.size()) {
        grow();
        // Growing changed the mask and moved the entries, so the slot found before no longer
        // holds.
        i = slot_of(text);
    }
    const auto id = static_cast<std::uint32_t>(ends_.size());
    bytes_.append(text.data(), text.size());
    ends_.push_back(bytes_.size());
    slots_[i] = id + 1;
    return id;
}

}  // namespace korvane
