// The GUI tests' hooks in the test build (KESTRO_TEST_HOOKS): a script of the test's own in the
// page, and the test's routes on our scheme (report, screenshot, reactivations, the window's
// state, emit, quit).
// Other builds get the inline stand-ins below, which add and answer nothing.
//
// Threading: main thread only, as the scheme's requests are.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace kestro_desktop::gtk {

class GtkShell;

#ifdef KESTRO_TEST_HOOKS
// The script named by KESTRO_TEST_SCRIPT, in every frame at the document's end.
void add_test_scripts(WebKitUserContentManager* content);
// Answers one of the test routes ("/ipc-test/..."); false for any other path.
bool handle_test_request(GtkShell& shell, WebKitURISchemeRequest* request, std::string_view path);
// The test build records what chat would open or reveal instead of starting anything; the
// route "/ipc-test/opened" lists it ("open <path>", "reveal <path>"). Any thread.
void record_opened(std::string_view how, const std::string& path);
#else
inline void add_test_scripts(WebKitUserContentManager*) {}
inline bool handle_test_request(GtkShell&, WebKitURISchemeRequest*, std::string_view) {
    return false;
}
#endif

}  // namespace kestro_desktop::gtk
