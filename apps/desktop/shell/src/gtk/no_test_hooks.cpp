// The program's stand-ins for the GUI tests' hooks (see test_hooks.hpp).
#include "gtk/test_hooks.hpp"

namespace kestro_desktop::gtk {

void add_test_scripts(WebKitUserContentManager*) {}

bool handle_test_request(GtkShell&, WebKitURISchemeRequest*, std::string_view) {
    return false;
}

bool record_opened(std::string_view, const std::string&) {
    return false;
}

}  // namespace kestro_desktop::gtk
