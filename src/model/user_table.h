// The user table: who holds each user slot of the network control file.
#pragma once

#include <cstdint>

namespace korvane {
namespace model {

constexpr int user_slot_count = 300;
constexpr std::size_t user_name_capacity = 30;

struct UserSlot {
    char name[user_name_capacity] = {};  // empty: the slot holds nobody
    std::int16_t slot_number = 0;
    std::int16_t session_number = 0;
};

struct UserTable {
    bool loaded = false;  // filled from a network control file that was read
    UserSlot slots[user_slot_count];
};

}  // namespace model
}  // namespace korvane
