/*
 * Answers the page's built-in operations from a fixed table that pairs a name with a small
 * function. run_builtin checks the access rules for "main", finds the entry by its exact name, and
 * hands it the version and the window in a Target.
 */
#include "builtins.hpp"

#include <string>

#include "bridge_rules.hpp"

namespace kestro_desktop::bridge {

namespace {

using commands::Reply;

struct Target {
    std::string_view version;
    MainWindow* window;  // never null for an operation that needs one
};

// Set `needs_window` for an operation that touches `t.window`; run_builtin relies on it to keep a
// null window away from `run`.
struct Builtin {
    std::string_view name;
    bool needs_window;
    Reply (*run)(const Target&);
};

const Builtin kBuiltins[] = {
    {"plugin:app|version", false,
     [](const Target& t) { return Reply::value(std::string(t.version)); }},
    {"plugin:window|is_maximized", true,
     [](const Target& t) { return Reply::value(t.window->is_maximized()); }},
    {"plugin:window|minimize", true,
     [](const Target& t) {
         t.window->minimize();
         return Reply::null();
     }},
    {"plugin:window|toggle_maximize", true,
     [](const Target& t) {
         t.window->toggle_maximize();
         return Reply::null();
     }},
    {"plugin:window|close", true,
     [](const Target& t) {
         t.window->close();
         return Reply::null();
     }},
    {"plugin:window|start_dragging", true,
     [](const Target& t) {
         t.window->start_dragging();
         return Reply::null();
     }},
};

}  // namespace

Reply run_builtin(std::string_view op, const context::AccessRules& access, std::string_view version,
                  MainWindow* window) {
    // Checked before the lookup, so a name missing from the table also gets the refusal text when
    // the rules do not allow it.
    if (!access.allows("main", op)) return Reply::text(not_allowed_text(op, "main"));
    for (const auto& builtin : kBuiltins) {
        if (builtin.name != op) continue;
        if (builtin.needs_window && !window) return Reply::null();
        return builtin.run(Target{version, window});
    }
    return Reply::null();
}

}  // namespace kestro_desktop::bridge
