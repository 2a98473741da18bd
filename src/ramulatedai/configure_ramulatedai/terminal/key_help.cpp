/*
 * Holds the table behind the key help: each row names a section (the screen, overlay or editor
 * where the key acts), the keys as the help prints them, and what they do there. The rows are kept
 * in display order, with each section's rows grouped together, and are served through one accessor
 * that builds the table once. Callers only read it, so adding a key to the help means adding a row
 * in its section here.
 */
#include "key_help.h"

namespace rai::cfg {

// Returns a reference to a function-local static, so the table is built on the first call only,
// once even if threads race, and lives until the program exits. Callers can keep the reference and
// the `const char *` fields without copying, since every field points at a string literal.
const std::vector<KeyHelp> &key_help_table() {
    // Order matters: rows of one section stand together, and a new section begins where its first
    // row stands. One section may list the same keys twice, as "→ / ←" does on the Targets screen,
    // because those keys act differently depending on the row. Keep each keys string within nine
    // columns: "↑↓ / jk" takes seven.
    static const std::vector<KeyHelp> table = {
        {"Targets screen", "p / t", "ramulate / track this module"},
        {"Targets screen", "P / T", "ramulate / track every module of this type"},
        {"Targets screen", "x", "clear this module (falls back to its type rule)"},
        {"Targets screen", "\u2192 / \u2190",
         "expand / collapse a module that will be restructured (\u21af)"},
        {"Targets screen", "\u2192 / \u2190", "open (\u25be) / fold (\u25b8) a row with children"},
        {"Targets screen", "\u2190", "on a row without children, or a folded one: to its parent"},
        {"Targets screen", "- / +", "fold every subtree / open every fold (= opens too)"},
        {"Targets screen", "/", "search the ids and type names (* for any run)"},
        {"Targets screen", "n / N", "next / previous match of the search"},
        {"Targets screen", "*", "on every match of the kept search: p / t / x, as on one row"},
        {"Targets screen", "f", "next filter: needs a mode, ramulated, tracked, overridden, all"},
        {"Targets screen", "] / [", "next / previous module that needs a mode"},
        {"Targets screen", "y", "show / hide the type-rules list"},
        {"Targets screen", "h", "show the marker & colour legend"},
        {"Targets screen", "Enter", "open Overrides for a ramulated module"},

        {"Run settings screen", "\u2192 / \u2190", "expand / collapse a bucket"},
        {"Run settings screen", "Enter", "edit the highlighted setting"},
        {"Run settings screen", "h", "describe the highlighted setting"},

        {"Everywhere", "\u2191\u2193 / jk", "move"},
        {"Everywhere", "PgUp/PgDn", "move 10 rows (a page in an overlay)"},
        {"Everywhere", "g / Home", "to the first row, in every list and overlay"},
        {"Everywhere", "G / End", "to the last row, in every list and overlay"},
        {"Everywhere", "u", "undo the last change of this run (rules, overrides, settings)"},
        {"Everywhere", "Ctrl-R", "redo what u took back"},
        {"Everywhere", "Tab", "switch panel"},
        {"Everywhere", "s", "save & start training"},
        {"Everywhere", "q", "quit without configuring"},
        {"Everywhere", "?", "show this help"},

        {"Overrides", "\u2191\u2193 / jk", "choose a setting"},
        {"Overrides", "Enter", "edit it for this module or type"},
        {"Overrides", "Bksp/Del", "back to the run setting"},
        {"Overrides", "h", "describe it"},
        {"Overrides", "s", "save & start training"},
        {"Overrides", "Esc / x", "close"},

        {"Save", "\u2191\u2193 / jk", "choose how training starts"},
        {"Save", "Enter", "take the choice"},
        {"Save", "Esc / x", "back to editing"},

        {"Search", "Enter", "keep the pattern for n / N"},
        {"Search", "Esc", "cancel: the cursor and the folds go back"},
        {"Search", "\u2190 / \u2192", "edit as in the editors (Bksp/Del, Home/End, Ctrl-U)"},

        {"Type rules", "\u2191\u2193 / jk", "choose a rule"},
        {"Type rules", "x", "take the chosen rule off"},
        {"Type rules", "s", "save & start training"},

        {"Lists taller than the window", "\u2191\u2193 / jk", "scroll the help or the legend"},
        {"Lists taller than the window", "PgUp/PgDn", "scroll by a page"},
        {"Lists taller than the window", "g / G", "scroll to the top / the bottom"},

        {"Closing", "? / Esc", "close this help"},
        {"Closing", "h / Esc", "close the legend"},
        {"Closing", "y / Esc", "close the type-rules list"},
        {"Closing", "y", "quit, in the quit question"},
        {"Closing", "n / Esc", "keep configuring, in the quit question"},

        {"Editors", "\u2190 / \u2192", "move the cursor; in a list, choose an entry"},
        {"Editors", "Home/End", "to the start / end of the text; in a list, the first / last entry"},
        {"Editors", "Bksp/Del", "delete before / at the cursor; in a list, remove the entry"},
        {"Editors", "Ctrl-U", "delete what is before the cursor"},
        {"Editors", "Enter", "store the value; in a list, edit the entry or take the choice"},
        {"Editors", "Space", "in a list, edit the chosen entry"},
        {"Editors", "Esc", "cancel; in a list, leave the entry being typed"},

        {"Any time", "Ctrl-C", "quit without configuring, at once"},
        {"Any time", "Ctrl-Z", "suspend; fg brings the configuration back"},
    };
    // The same vector is returned on every call, so repeated lookups never rebuild or copy it.
    return table;
}

}  // namespace rai::cfg
