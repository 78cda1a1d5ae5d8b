// The user table and its loader from the network control file.
#pragma once

#include <cstdint>
#include <string>

#include "model/neighbours.h"
#include "model/report_sink.h"

namespace korvane {

// Fills users from PDOXUSRS.NET (or PARADOX.NET) in net_dir and says in net
// what became of the file; never fails the run.  users.loaded is true when
// the user list was read.  net_dir is a text from a lock file.
void load_user_table(model::Neighbours& neighbours, const std::string& net_dir, model::UserTable& users,
                     model::NetFile& net);

// Fills users from the bytes of a network control file, and says in
// net.state what became of the read (the rest of net is left as it is).
void read_user_table(model::ByteSource& f, model::UserTable& users, model::NetFile& net);

// The name of slot slot_index when it is in range, not empty and holds the
// given session; nullptr otherwise.
const char* find_user_name(const model::UserTable& users, std::int16_t slot_index, std::int16_t session);

}  // namespace korvane
