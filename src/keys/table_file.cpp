// Table names cut at eight characters.
//
// The table list of a block-format lock file holds eight bytes of a table's
// name, so a table called USERCONFIG is listed as USERCONF.  When no file
// of the listed name exists, the one .DB file beside the lock file whose
// name begins with those eight characters is the table's file; when several
// do, none is taken, and the candidates are named once per table name.
#include <string>

#include "keys/keys.h"

namespace korvane {

namespace {

constexpr std::size_t listed_name_length = 8;

}  // namespace

std::string cut_table_file(const model::ReadContext& ctx, const std::string& table_name,
                           std::set<std::string>& said) {
    if (table_name.size() != listed_name_length) return std::string();
    // The names found are the system's, as paths are.
    const std::vector<std::string> names = ctx.neighbours.tables_beginning_with(table_name, ".DB");
    if (names.size() == 1) return names.front();
    if (names.size() > 1 && said.insert(table_name).second) {
        model::Damage d;
        d.what = model::Damage::What::several_table_files;
        d.where = table_name;
        d.names = names;
        d.text = "table " + table_name + ": several table files begin with its name: ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) d.text += ", ";
            d.text += names[i];
        }
        ctx.report.notice(d);
    }
    return std::string();
}

}  // namespace korvane
