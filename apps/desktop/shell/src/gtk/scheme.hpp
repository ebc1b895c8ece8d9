// Our URI scheme on WebKitGTK: the embedded page assets, and the IPC bridge (the commands, the
// built-in operations and the event routes) for the main window's page.
//
// Threading: requests arrive and are answered on the main thread; a command's reply may come
// from any thread and is carried back to the main thread before it is sent.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge_rules.hpp"
#include "builtins.hpp"
#include "commands/router.hpp"
#include "context.hpp"
#include "event_bus.hpp"
#include "images.hpp"
#include "upload_spools.hpp"

namespace kestro_desktop::gtk {

// What the scheme asks of the shell that serves it.
class SchemeHost {
  public:
    virtual ~SchemeHost() = default;
    // The main window's web view, the only one IPC is answered for; null before it exists.
    virtual WebKitWebView* main_view() const = 0;
    // The main window the built-in operations act on; null before it exists.
    virtual bridge::MainWindow* main_window() = 0;
    // The test build's own routes; false when the path is none of them.
    virtual bool test_request(WebKitURISchemeRequest* request, std::string_view path) = 0;
};

class Scheme {
  public:
    Scheme(const context::AppContext& ctx, commands::Router& router, EventBus& bus,
           SchemeHost& host, std::shared_ptr<images::ImageReader> images);
    ~Scheme();
    Scheme(const Scheme&) = delete;
    Scheme& operator=(const Scheme&) = delete;

    // Serves the scheme in the context, as a secure, CORS-enabled scheme.
    void register_on(WebKitWebContext* web);
    // The main view's page is gone (reloaded, or its process ended): the uploads it opened go.
    void page_gone() { uploads_.clear(); }
    const std::shared_ptr<images::ImageReader>& images() const { return images_; }

  private:
    void on_request(WebKitURISchemeRequest* request);
    void on_ipc(WebKitURISchemeRequest* request, std::string_view path);
    // A server image, read by the core's bounded reader.
    void on_image(WebKitURISchemeRequest* request, std::string_view path, std::string_view uri);

    // The parts' operations of an upload sent in parts.
    void on_upload_parts(WebKitURISchemeRequest* request, std::string_view name, bool raw,
                         const commands::Resolver& answer);

    // Keeps the one main-loop wake the uploads ask for.
    void wake_uploads(std::optional<std::chrono::steady_clock::duration> delay);

    // Reads the request's body into the call: a spooled file for an upload (the one its parts
    // went to when `spool` names it), else the payload.
    std::optional<bridge::BodyRefusal> take_body(WebKitURISchemeRequest* request, std::size_t limit,
                                                 std::optional<std::string_view> spool,
                                                 commands::Call& call);

    const context::AppContext& ctx_;
    commands::Router& router_;
    EventBus& bus_;
    SchemeHost& host_;
    std::shared_ptr<images::ImageReader> images_;
    bridge::BodyBudget bodies_{bridge::kMaxBodiesInFlight};
    guint upload_wake_ = 0;  // before the uploads, which may ask for a wake until they go
    bridge::UploadSpools uploads_;
};

// Answers a request: the status, the body with its type, no caching, and the policy when given.
void respond(WebKitURISchemeRequest* request, int status, std::string body,
             std::string_view content_type, const char* csp = nullptr);
// Answers a request with a reply: 200 for a JSON value, 400 for an error object or a text.
void answer(WebKitURISchemeRequest* request, commands::Reply reply);
// The request's body, read whole into memory up to `limit` and within `budget`; empty when it
// has none.
std::expected<bridge::HeldBody, bridge::BodyRefusal> read_body(WebKitURISchemeRequest* request,
                                                               std::size_t limit,
                                                               bridge::BodyBudget& budget);
// The same for the test build's routes, which count against no shared budget.
std::expected<std::string, std::string> read_body(WebKitURISchemeRequest* request,
                                                  std::size_t limit);

}  // namespace kestro_desktop::gtk
