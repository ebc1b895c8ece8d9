// The GUI tests' hooks: in the test build (test_hooks.cpp) a script of the test's own in the
// page, and the test's routes on our scheme (report, screenshot, reactivations, the window's
// state, emit, quit). The program links the stand-ins of no_test_hooks.cpp instead, which add
// and answer nothing, so that the rest of the shell is compiled once for both.
//
// Threading: main thread only, as the scheme's requests are.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace kestro_desktop::gtk {

class GtkShell;

// The script named by KESTRO_TEST_SCRIPT, in every frame at the document's end.
void add_test_scripts(WebKitUserContentManager* content);
// Answers one of the test routes ("/ipc-test/..."); false for any other path.
bool handle_test_request(GtkShell& shell, WebKitURISchemeRequest* request, std::string_view path);
// The test build records what chat would open or reveal instead of starting anything, and
// returns true; the route "/ipc-test/opened" lists it ("open <path>", "reveal <path>"). The
// program returns false and opens for real. Any thread.
bool record_opened(std::string_view how, const std::string& path);

}  // namespace kestro_desktop::gtk
