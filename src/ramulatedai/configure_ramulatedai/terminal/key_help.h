// The keys of every screen, overlay and editor, as the help names them.
//
// One table: the help is built from it, so a key that a screen, an overlay
// or an editor takes is named by adding its row here, under the section of
// the place that takes it (a new section goes where its first row stands).
#pragma once

#include <vector>

namespace rai::cfg {

struct KeyHelp {
    const char *section;  // where the key acts
    const char *keys;     // as the help shows them; up to nine columns fit the key column
    const char *what;     // what the key does there
};

const std::vector<KeyHelp> &key_help_table();

}  // namespace rai::cfg
