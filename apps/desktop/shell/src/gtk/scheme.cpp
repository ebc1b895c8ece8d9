/*
 * Serves the page's custom URI scheme inside WebKit: packed assets, images and IPC calls all
 * arrive as requests on one scheme handler. `on_request` checks the origin and then picks the
 * route by path prefix. An IPC call must pass `bridge::ipc_refusal` before its body is read; it
 * then goes to the event bus, the upload spool, the built-in operations or the router. Replies
 * that may come later, or from another thread, hold their own reference to the request and are
 * posted to the main thread, where the WebKit response is built. Bodies read into memory are
 * counted against the shared `bodies_` budget, while raw bodies of spooling commands go through
 * `uploads_`, which has its expiry timer here.
 */
#include "gtk/scheme.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "bridge_rules.hpp"
#include "event_routes.hpp"
#include "gtk/glib_ptr.hpp"
#include "gtk/main_thread.hpp"
#include "logging.hpp"

namespace kestro_desktop::gtk {

namespace {

// Fails the load with a GIO error, so the page sees a failed request and not an HTTP status it
// could read.
void refuse(WebKitURISchemeRequest* request, std::string message) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// One IPC request waiting for its reply, which may come from any thread: the reply and the
// request's last reference are both carried to the main thread, the only one that may use it.
class PendingReply {
  public:
    // Takes a reference of its own, because the request has to outlive the scheme callback when
    // the command replies later.
    explicit PendingReply(WebKitURISchemeRequest* request)
        : request_(GObjectPtr<WebKitURISchemeRequest>::ref(request)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        // Never answered (the process is ending): the reference is still dropped there.
        if (request_) post_main([request = std::move(request_)] {});
    }

    // Sends the first reply; a request is answered once.
    void answer(commands::Reply reply) {
        // The request is moved out under the lock, so when two threads answer at once one of them
        // gets it and the other finds nothing and returns. Posting happens after the lock is
        // released, since `post_main` may run the work at once when called on the main thread.
        GObjectPtr<WebKitURISchemeRequest> request;
        {
            std::lock_guard lock(mutex_);
            request = std::move(request_);
        }
        if (!request) return;
        post_main([request = std::move(request), reply = std::move(reply)]() mutable {
            // The qualified name is needed: inside this class a plain `answer` would find the
            // member function.
            gtk::answer(request.get(), std::move(reply));
        });
    }

  private:
    // Guards `request_` between competing `answer` calls. The destructor takes no lock, as it runs
    // when the last shared owner is gone.
    std::mutex mutex_;
    GObjectPtr<WebKitURISchemeRequest> request_;
};

}  // namespace

// Builds a complete response in memory and finishes the request with it, so it must be called once
// per request and on the main thread. `csp` may be null, and then no policy header is sent.
void respond(WebKitURISchemeRequest* request, int status, std::string body,
             std::string_view content_type, const char* csp) {
    // `g_bytes_new` copies the body. WebKit reads the stream after this function has returned,
    // when `body` no longer exists.
    const GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), body.size()));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    // A string_view need not end in a zero byte, which the C functions below require.
    const std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Maps a reply's kind to status and content type. Error and Text both give 400; the content type
// is what lets the page tell a JSON error from a plain message.
void answer(WebKitURISchemeRequest* request, commands::Reply reply) {
    switch (reply.kind) {
        case commands::Reply::Kind::Ok:
            respond(request, 200, std::move(reply.body), "application/json");
            break;
        case commands::Reply::Kind::Error:
            respond(request, 400, std::move(reply.body), "application/json");
            break;
        case commands::Reply::Kind::Text:
            respond(request, 400, std::move(reply.body), "text/plain; charset=utf-8");
            break;
    }
}

namespace {

// Wraps the stream for `bridge::read_bounded` and the upload spool. GIO's results pass through
// unchanged: the number of bytes read, 0 at the end, -1 on an error. The stream is only borrowed,
// so the caller must keep it alive while the reader is in use.
bridge::ReadSome reader_of(GInputStream* in) {
    return [in](char* buffer, std::size_t size) -> std::ptrdiff_t {
        return g_input_stream_read(in, buffer, size, nullptr, nullptr);
    };
}

// The body's length before a byte of it is read: its Content-Length where the request gives
// one, else the size of a body WebKit holds whole (a stream that can seek).
std::optional<std::uint64_t> announced_length(WebKitURISchemeRequest* request, GInputStream* in) {
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        headers && soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
        return static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
    if (!G_IS_SEEKABLE(in)) return std::nullopt;
    GSeekable* seekable = G_SEEKABLE(in);
    if (!g_seekable_can_seek(seekable)) return std::nullopt;
    // Measures by seeking to the end and back, so the later read still starts where it would have.
    // The result is what remains from the current position: start 0 and end 1200 give 1200. If the
    // position can't be restored, or the end lies before the start, no length is announced.
    const goffset start = g_seekable_tell(seekable);
    if (!g_seekable_seek(seekable, 0, G_SEEK_END, nullptr, nullptr)) return std::nullopt;
    const goffset end = g_seekable_tell(seekable);
    if (!g_seekable_seek(seekable, start, G_SEEK_SET, nullptr, nullptr) || end < start)
        return std::nullopt;
    return static_cast<std::uint64_t>(end - start);
}

}  // namespace

// Reads the body into memory under `limit`, handing the announced length along so that the size is
// known before the first byte is read. A request without a body gives an empty string, still with
// a lease, so callers need no special case. The lease belongs with the bytes and should be kept as
// long as they are.
std::expected<bridge::HeldBody, bridge::BodyRefusal> read_body(WebKitURISchemeRequest* request,
                                                               std::size_t limit,
                                                               bridge::BodyBudget& budget) {
    const GObjectPtr<GInputStream> in(webkit_uri_scheme_request_get_http_body(request));
    if (!in) return bridge::HeldBody{std::string(), budget.lease()};
    return bridge::read_bounded(reader_of(in.get()), {limit, announced_length(request, in.get())},
                                budget);
}

std::expected<std::string, std::string> read_body(WebKitURISchemeRequest* request,
                                                  std::size_t limit) {
    // A budget for this one body, for callers that share none. `body` is declared after it and so
    // is destroyed first, which lets the lease go before the budget it came from.
    bridge::BodyBudget own(limit);
    auto body = read_body(request, limit, own);
    if (!body) return std::unexpected(std::move(body.error().text));
    return std::move(body->bytes);
}

namespace {

// What a request's header holds; none when it has no such header.
std::optional<std::string_view> header_of(WebKitURISchemeRequest* request, std::string_view name) {
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const std::string key(name);
    const char* value = headers ? soup_message_headers_get_one(headers, key.c_str()) : nullptr;
    if (!value) return std::nullopt;
    // The view points into the request's own headers, so it is valid only while the request lives.
    // Copy it before handing it to anything that runs later.
    return std::string_view(value);
}

// A reader that is at its end from the start, for an upload part whose request has no body stream.
std::ptrdiff_t no_body(char*, std::size_t) {
    return 0;
}

}  // namespace

Scheme::Scheme(const context::AppContext& ctx, commands::Router& router, EventBus& bus,
               SchemeHost& host, std::shared_ptr<images::ImageReader> images)
    : ctx_(ctx),
      router_(router),
      bus_(bus),
      host_(host),
      images_(std::move(images)),
      uploads_(std::string(g_get_user_cache_dir()) + "/Kestro", {}, &std::chrono::steady_clock::now,
               [this](std::optional<std::chrono::steady_clock::duration> delay) {
                   wake_uploads(delay);
               }) {}

Scheme::~Scheme() {
    // The timer's callback holds a bare pointer to this object, so the source must be gone before
    // the object is.
    if (upload_wake_) g_source_remove(upload_wake_);
    upload_wake_ = 0;
}

// Keeps at most one expiry timer: the pending one is removed before another is set, and no `delay`
// means that none is needed. Runs on the main thread's loop, where the timer also fires.
void Scheme::wake_uploads(std::optional<std::chrono::steady_clock::duration> delay) {
    if (upload_wake_) g_source_remove(upload_wake_);
    upload_wake_ = 0;
    if (!delay) return;
    // Rounded up, so that the timer doesn't fire before the deadline: 1500 microseconds become 2
    // ms. Cut down to 1 ms, `expire()` could run before anything was due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*delay).count();
    upload_wake_ = g_timeout_add(
        static_cast<guint>(ms),
        [](gpointer self) -> gboolean {
            // The id is cleared before `expire()`, not after it: `expire()` may set a new timer
            // through `wake_uploads`, and clearing afterwards would lose that timer's id.
            auto* scheme = static_cast<Scheme*>(self);
            scheme->upload_wake_ = 0;  // this source ends here; expire() may ask for the next
            scheme->uploads_.expire();
            return G_SOURCE_REMOVE;
        },
        this);
}

// Fills the call's body in one of three ways: into memory as `payload`, from an upload already
// sent in parts, or from this request into a file. Note the sense of the result: none means
// success, a value is the refusal to send. The spool header counts only for raw calls of commands
// that spool their body.
std::optional<bridge::BodyRefusal> Scheme::take_body(WebKitURISchemeRequest* request,
                                                     std::size_t limit,
                                                     std::optional<std::string_view> spool,
                                                     commands::Call& call) {
    if (!call.raw || !bridge::spools_body(call.command)) {
        auto body = read_body(request, limit, bodies_);
        if (!body) return std::move(body.error());
        call.payload = std::move(body->bytes);
        // The lease travels with the call, so the bytes stay counted in `bodies_` until the last
        // holder of the call's `held` lets go.
        call.held = std::make_shared<bridge::BodyBudget::Lease>(std::move(body->lease));
        return std::nullopt;
    }
    const GObjectPtr<GInputStream> in(webkit_uri_scheme_request_get_http_body(request));
    if (spool) {
        // The bytes came in parts: the call names their upload and carries none of its own.
        if (in) {
            // An announced length above 0 refuses at once; otherwise one byte is tried, which
            // catches a body of unknown length. Only a result of 0, the end of the stream, passes,
            // so a read error (-1) is refused too. This comes before `take`, so a call refused
            // here leaves the upload where it was.
            char extra;
            const auto announced = announced_length(request, in.get());
            if ((announced && *announced > 0) || g_input_stream_read(in.get(), &extra, 1, nullptr,
                                                                     nullptr) != 0)
                return bridge::BodyRefusal{400, "an upload sent in parts carries no body"};
        }
        auto taken = uploads_.take(*spool);
        if (!taken) return std::move(taken.error());
        call.file = std::make_shared<client_core::UploadBytes>(std::move(taken->bytes));
        call.cancelled = std::move(taken->cancelled);
        return std::nullopt;
    }
    // No body at all is not an error: the call goes on with `file` unset.
    if (!in) return std::nullopt;
    // A larger file comes in parts, so that WebKit never holds a large body here. The bytes go
    // to an unnamed file, which the core reads back as it sends them: the body is never held in
    // this process beside the copy WebKit holds.
    auto bytes = uploads_.whole(announced_length(request, in.get()), reader_of(in.get()));
    if (!bytes) return std::move(bytes.error());
    call.file = std::make_shared<client_core::UploadBytes>(std::move(*bytes));
    return std::nullopt;
}

// Handles opening an upload, adding a part and cancelling; the last branch takes any other name,
// so the caller must pass only those three. Refusals go straight to `respond`, because they carry
// a status of their own while a `Reply` can only become 200 or 400. Each path either refuses or
// answers, never both.
void Scheme::on_upload_parts(WebKitURISchemeRequest* request, std::string_view name, bool raw,
                             const commands::Resolver& answer) {
    const auto refuse_with = [request](const bridge::BodyRefusal& refused) {
        respond(request, refused.status, refused.text, "text/plain; charset=utf-8");
    };
    const auto spool = header_of(request, bridge::kUploadSpoolHeader).value_or("");
    if (name == bridge::kUploadOpen) {
        auto id = uploads_.open();
        if (!id) return refuse_with(id.error());
        // Doubled braces are fmt's way of writing one: an id of abc gives {"id":"abc"}.
        answer(commands::Reply::ok(fmt::format(R"({{"id":"{}"}})", *id)));
    } else if (name == bridge::kUploadPart) {
        if (!raw) return refuse_with({400, "an upload part is a raw body"});
        const GObjectPtr<GInputStream> in(webkit_uri_scheme_request_get_http_body(request));
        // A missing body stream is passed on as a part of length 0, so `append` still checks the
        // upload and the offset.
        const auto size =
            in ? uploads_.append(spool, header_of(request, bridge::kUploadOffsetHeader),
                                 announced_length(request, in.get()), reader_of(in.get()))
               : uploads_.append(spool, header_of(request, bridge::kUploadOffsetHeader), 0,
                                 no_body);
        if (!size) return refuse_with(size.error());
        answer(commands::Reply::ok(fmt::format(R"({{"size":{}}})", *size)));
    } else {
        uploads_.cancel(spool);
        answer(commands::Reply::null());
    }
}

// The handler is given a bare `this` with no destroy function, so this object must outlive the
// requests made in the web context. Marking the scheme secure and CORS-enabled lets WebKit treat
// its pages as a secure origin and apply CORS to requests for it.
void Scheme::register_on(WebKitWebContext* web) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    const std::string scheme(context::kScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        web, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<Scheme*>(self)->on_request(request);
        },
        this, nullptr);
}

void Scheme::on_request(WebKitURISchemeRequest* request) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    const std::string_view path = raw_path ? raw_path : "/";
    const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view uri = raw_uri ? raw_uri : "";
    // The slash is part of the comparison, so a longer host that merely begins with the same text
    // does not match. A null URI has become an empty string and is refused here as well.
    if (!uri.starts_with(std::string(context::kOrigin) + "/")) {
        refuse(request, "unknown host");
        return;
    }
    // The order matters: IPC and image prefixes are tested before the assets, so an asset whose
    // path begins with either could not be reached.
    if (path.starts_with("/ipc")) {
        on_ipc(request, path);
        return;
    }
    if (path.starts_with(images::kRoutePrefix)) {
        on_image(request, path, uri);
        return;
    }
    const auto* asset = ctx_.find_asset(bridge::asset_path(path));
    if (!asset) {
        respond(request, 404, "not found", "text/plain; charset=utf-8");
        return;
    }
    auto plain = context::decompress(*asset);
    if (!plain) {
        respond(request, 500, "corrupt asset", "text/plain; charset=utf-8");
        return;
    }
    const std::string csp = ctx_.csp_for(*asset);
    respond(request, 200, std::move(*plain), asset->mime, csp.c_str());
}

namespace {

// An image's answer, its bytes shared with the reader's cache. The route's addresses name one
// image each (an id with its hash, an attachment's own address), so that WebKit may keep a
// served image as long as it likes; a refusal is asked again next time.
void respond_image(WebKitURISchemeRequest* request, const images::Answer& answer) {
    // The GBytes points at the string's data without copying it. A shared_ptr on the heap keeps
    // that string alive until the last GBytes reference goes, and the free function then deletes
    // it. An answer without bytes gets an empty string, so `*held` is never null.
    auto* held = new std::shared_ptr<const std::string>(
        answer.bytes ? answer.bytes : std::make_shared<const std::string>());
    const GBytesPtr bytes(g_bytes_new_with_free_func(
        (*held)->data(), (*held)->size(),
        [](gpointer data) { delete static_cast<std::shared_ptr<const std::string>*>(data); },
        held));
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), answer.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    soup_message_headers_append(
        headers, "Cache-Control",
        answer.status == 200 ? "private, max-age=86400, immutable" : "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void Scheme::on_image(WebKitURISchemeRequest* request, std::string_view path,
                      std::string_view uri) {
    // Cuts the query out of the URI: from "/a?size=64#x" it takes "?size=64#x", then "size=64#x",
    // then "size=64". `min` turns a missing '?' into the end of the string, since `substr` throws
    // when it starts beyond it.
    auto query = uri.substr(std::min(uri.find('?'), uri.size()));
    if (!query.empty()) query.remove_prefix(1);
    query = query.substr(0, query.find('#'));
    auto asked = images::parse_route(path, query);
    if (!asked) {
        respond(request, asked.error().status, asked.error().text, "text/plain; charset=utf-8");
        return;
    }
    // The reader's copies of the answer callback go on its threads; the request's last
    // reference is dropped on the main thread, by the posted answer.
    auto held = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(
        GObjectPtr<WebKitURISchemeRequest>::ref(request));
    // The callback gives its `held` away to the posted work, so each copy of it is good for one
    // call.
    images_->read(std::move(*asked), [held](images::Answer answer) mutable {
        post_main([held = std::move(held), answer = std::move(answer)] {
            respond_image(held->get(), answer);
        });
    });
}

// Checks who is asking first, then tries the routes from the most specific to the router. Nothing
// of the body is read until the checks have passed.
void Scheme::on_ipc(WebKitURISchemeRequest* request, std::string_view path) {
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    const char* view_uri = from ? webkit_web_view_get_uri(from) : nullptr;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // libsoup returns the type without its parameters, so "application/json; charset=utf-8" still
    // counts as JSON. A request with no content type is treated as raw.
    const char* type = headers ? soup_message_headers_get_content_type(headers, nullptr) : nullptr;
    const bool raw = !type || std::string_view(type) != "application/json";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    bridge::IpcRequest asked;
    asked.from_main_view = from == host_.main_view();
    asked.view_uri = view_uri ? view_uri : "";
    asked.method = method ? method : "";
    asked.origin = header_of(request, "Origin");
    if (type) asked.content_type = type;
    asked.bridge = header_of(request, bridge::kBridgeHeader);
    if (const auto why = bridge::ipc_refusal(asked)) {
        logging::logger("kestro_desktop")
            ->warn("ipc: refused {} {} from {}: {}", asked.method, path,
                   asked.origin.value_or(asked.view_uri), *why);
        respond(request, 403, "IPC is answered only for the main window's page",
                "text/plain; charset=utf-8");
        return;
    }
    // True means that the host has dealt with the request itself, so nothing more may be sent for
    // it.
    if (host_.test_request(request, path)) return;

    // All copies of `answer` share this one object, so the request is answered once whichever copy
    // is called. Where the code below calls `respond` directly, `pending` stays unanswered and its
    // destructor drops the extra reference.
    auto pending = std::make_shared<PendingReply>(request);
    auto answer = [pending](commands::Reply reply) { pending->answer(std::move(reply)); };

    if (path == bridge::kSubscribePath) {
        answer(bridge::subscribe_events(bus_));
        return;
    }
    if (path == bridge::kPollPath) {
        const auto body = read_body(request, bridge::kMaxJsonBody, bodies_);
        if (!body) {
            respond(request, body.error().status, body.error().text, "text/plain; charset=utf-8");
            return;
        }
        // `answer` is handed on, not called here, so the bus can reply after this function has
        // returned.
        bridge::poll_events(bus_, body->bytes, answer);
        return;
    }

    auto name = bridge::command_from_path(path);
    if (!name) {
        answer(commands::Reply::text("not an IPC address"));
        return;
    }
    if (*name == bridge::kUploadOpen || *name == bridge::kUploadPart ||
        *name == bridge::kUploadCancel) {
        on_upload_parts(request, *name, raw, answer);
        return;
    }
    // Names with this prefix are settled here and don't reach the router. `main_window()` is null
    // while there is no window.
    if (name->starts_with("plugin:")) {
        answer(bridge::run_builtin(*name, ctx_.access, ctx_.product.version, host_.main_window()));
        return;
    }
    commands::Call call;
    call.command = *name;
    call.raw = raw;
    // The size limit depends on the content type. A refusal's own status is sent, so this bypasses
    // `answer`.
    if (auto refused = take_body(request, bridge::body_limit(asked.content_type),
                                 header_of(request, bridge::kUploadSpoolHeader), call)) {
        respond(request, refused->status, std::move(refused->text), "text/plain; charset=utf-8");
        return;
    }
    // Headers are copied into the call, which can outlive the request. Names are lowercased so
    // that lookups need not care about case; "X-Name" and "x-name" share one entry and the later
    // value stays.
    if (headers) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char *key, *value;
        while (soup_message_headers_iter_next(&it, &key, &value)) {
            std::string k(key);
            for (auto& c : k) c = static_cast<char>(g_ascii_tolower(c));
            call.headers[k] = value;
        }
    }
    // False means that the router knows no such command. `call` has been moved from by then, so
    // the message is made from `*name`.
    if (!router_.handle(std::move(call), answer))
        answer(commands::Reply{commands::Reply::Kind::Text, commands::not_found_text(*name)});
}

}  // namespace kestro_desktop::gtk
