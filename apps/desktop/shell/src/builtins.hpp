// The page's built-in operations ("plugin:app|version", "plugin:window|minimize"), which the
// shell answers itself instead of a command body: checked against the access rules, then run
// from one table. Apart from GTK, so that tests drive them with a stand-in window.
//
// Threading: the bridge runs them on the main thread, where the window lives.
#pragma once

#include <string_view>

#include "commands/router.hpp"
#include "context.hpp"

namespace kestro_desktop::bridge {

// What the window operations do to the main window.
class MainWindow {
  public:
    virtual ~MainWindow() = default;
    virtual bool is_maximized() = 0;
    virtual void minimize() = 0;
    virtual void toggle_maximize() = 0;
    // As the window's own close button does.
    virtual void close() = 0;
    // Starts moving the window with the pointer, for the page's own title bar.
    virtual void start_dragging() = 0;
};

// The reply to a built-in operation that the main window's page calls. A refused one gets the
// refusal's text; one the main window may call but that needs a window gets null while there
// is none (`window` null), as does one the table does not know.
commands::Reply run_builtin(std::string_view op, const context::AccessRules& access,
                            std::string_view version, MainWindow* window);

}  // namespace kestro_desktop::bridge
