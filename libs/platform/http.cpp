/*
 * Runs HTTP requests on libcurl's multi interface, driven by an Asio strand, and returns each
 * reply to the coroutine that asked for it. `HttpClient::send` has `prepare` build a `Transfer`,
 * posts `start` to the strand and awaits the completion. curl names the sockets and the timeout it
 * wants through `on_socket` and `on_timer`; when one is ready or runs out, `act` lets curl work
 * and `collect` passes ended transfers to `finish`, which completes the coroutine. While curl
 * works, the callbacks of `Transfer` move headers and bodies and note why they ended a transfer.
 * If the coroutine stops waiting early, the `Abandon` guard posts the removal to the strand.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>

#include "platform/sync.hpp"

namespace asio = boost::asio;

namespace platform::http {

// The views cover string literals, so their `data()` ends in a null character; `prepare` relies on
// that when it passes one to curl as a C string.
std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get:
            return "GET";
        case Method::Post:
            return "POST";
        case Method::Put:
            return "PUT";
        case Method::Patch:
            return "PATCH";
        case Method::Delete:
            return "DELETE";
    }
    return "GET";
}

// Names are stored in lower case by `on_header`, so the argument must be lower case too. Of
// repeated headers the first is returned, and the pointer holds as long as the header list is not
// changed.
const std::string* Response::header(std::string_view lower_name) const {
    for (const auto& h : headers) {
        if (h.name == lower_name) return &h.value;
    }
    return nullptr;
}

namespace {

using Kind = TransportError::Kind;

TransportError error(Kind kind, std::string_view message) {
    return TransportError{kind, std::string(message)};
}

// Fixed texts only: curl's own messages and error buffer name the host, port or URL.
TransportError from_curl(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return error(Kind::Timeout, "the request timed out");
        case CURLE_COULDNT_RESOLVE_HOST:
            return error(Kind::Connect, "the server's name could not be resolved");
        case CURLE_COULDNT_RESOLVE_PROXY:
            return error(Kind::Connect, "the proxy's name could not be resolved");
        case CURLE_COULDNT_CONNECT:
            return error(Kind::Connect, "the connection to the server could not be made");
        case CURLE_SSL_CONNECT_ERROR:
            return error(Kind::Tls, "the TLS handshake failed");
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return error(Kind::Tls, "the server's TLS certificate could not be verified");
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return error(Kind::Tls, "the TLS connection failed");
        case CURLE_SEND_ERROR:
            return error(Kind::Io, "the connection failed while sending the request");
        case CURLE_RECV_ERROR:
            return error(Kind::Io, "the connection failed while receiving the reply");
        case CURLE_GOT_NOTHING:
            return error(Kind::Io, "the server closed the connection without a reply");
        case CURLE_PARTIAL_FILE:
            return error(Kind::Io, "the reply ended before its whole body arrived");
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return error(Kind::Protocol, "the server's reply is not valid HTTP");
        case CURLE_PROXY:
            return error(Kind::Connect, "the proxy refused the connection");
        case CURLE_TOO_MANY_REDIRECTS:
            return error(Kind::Protocol, "the server redirected too many times");
        case CURLE_URL_MALFORMAT:
            return error(Kind::Invalid, "the request address is malformed");
        case CURLE_UNSUPPORTED_PROTOCOL:
            return error(Kind::Invalid, "the request address has an unsupported scheme");
        // The second code is what curl reports after `on_read` aborts because the body's source
        // failed.
        case CURLE_READ_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            return error(Kind::Io, "the request body could not be read");
        case CURLE_OUT_OF_MEMORY:
            return error(Kind::Other, "out of memory");
        default:
            break;
    }
    return TransportError{Kind::Other,
                          "the transfer failed (curl code " + std::to_string(int(code)) + ")"};
}

// Refuses control characters except tab. A carriage return or line feed would end the header line
// and let the rest of the value pass as further headers.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control characters.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

// Accepts visible ASCII without the colon, which would end the name early. An empty name is
// refused.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7f && c != ':';
    });
}

// Changes ASCII letters and nothing else, so the result does not depend on the locale.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // curl hands over header lines with their line ending, so carriage return and line feed are
    // removed at this end too.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using Result = std::expected<Response, TransportError>;

// Set up once per process, however many clients are created and from whichever threads.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransportError too_large() {
    return error(Kind::TooLarge, "the reply is larger than the client accepts");
}

// The length a Content-Length value announces, when it is a plain decimal number.
std::optional<std::uint64_t> announced_length(std::string_view value) {
    // Nineteen digits at most: the largest such number, 9999999999999999999, still fits in 64
    // bits, so the sum below cannot overflow. Without a result the early check is skipped, and
    // `on_write` still counts the bytes.
    if (value.empty() || value.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

bool success(long status) {
    return status >= 200 && status < 300;
}

// "http" or "https" for an address of either scheme (in any case), else nothing.
const char* scheme_of(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return nullptr;
    const auto scheme = lower(url.substr(0, colon));
    if (scheme == "https") return "https";
    if (scheme == "http") return "http";
    return nullptr;
}

}  // namespace

// One request in flight. Touched on the strand only, except `finished`.
struct Transfer {
    // Why a callback ended the transfer (curl then reports a write error).
    enum class Stop { None, TooLarge, Aborted, Head };

    std::unique_ptr<curl_slist, SlistDeleter> headers;  // declared first: outlives `easy`
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::string url;
    std::string body;  // a whole body; curl reads it in place
    StreamedBody stream;
    // Points into memory of the body's source, and one piece may serve several reads, so the
    // source must keep it valid until it is asked for the next one.
    std::string_view piece;  // the streamed piece being handed over
    Response response;
    std::optional<ReplySink> sink;
    std::uint64_t max_body = kMaxReplyBytes;
    // Body bytes taken so far, including the chunk that goes over the limit.
    std::uint64_t received = 0;
    bool sink_started = false;
    Stop stop = Stop::None;
    std::atomic<std::uint64_t>* peak_buffered = nullptr;  // the client's record
    bool in_multi = false;
    // Written on the strand and read by `Abandon` wherever the coroutine ends, hence atomic.
    std::atomic<bool> finished{false};
    // Moved out by whoever completes the request, so a result is delivered at most once.
    std::optional<Completer<Result>> completer;

    // Asks curl, which answers 0 while no reply has arrived. It needs the easy handle, so `finish`
    // calls it before letting that go.
    long status() const {
        long status = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    long redirects() const {
        long count = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_COUNT, &count);
        return count;
    }

    // Hands the head to the sink once; false when the sink wants no body.
    bool start_sink() {
        // Called for the first body bytes, or from `finish` when there were none. The status is
        // filled in before the sink sees the response, so it can decide by status and headers.
        if (sink_started) return true;
        sink_started = true;
        response.status = static_cast<std::uint16_t>(status());
        return !sink->start || sink->start(response);
    }

    // Receives a chunk of the reply's body. Returning a number other than `n` makes curl end the
    // transfer with a write error, so the refusals set `stop` first and `finish` reads the true
    // reason from it.
    static size_t on_write(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const size_t n = size * count;
        if (self->sink && !self->start_sink()) {
            self->stop = Stop::Head;
            return 0;
        }
        self->received += n;
        // Checked before the bytes are passed on, so neither the sink nor the buffer takes more
        // than `max_body`. A reply of exactly that size is accepted.
        if (self->received > self->max_body) {
            self->stop = Stop::TooLarge;
            return 0;
        }
        if (self->sink) {
            if (self->sink->write && !self->sink->write(std::string_view(data, n))) {
                self->stop = Stop::Aborted;
                return 0;
            }
        } else {
            self->response.body.append(data, n);
            if (self->peak_buffered) {
                // Raises the record to this reply's size if that is larger. A failed exchange
                // reloads `seen`, and the loop ends once the record is at least as high. It tracks
                // the largest single buffered reply, not the sum of several; relaxed order is
                // enough because no other data depends on it.
                auto& peak = *self->peak_buffered;
                std::uint64_t seen = peak.load(std::memory_order_relaxed);
                while (seen < self->received &&
                       !peak.compare_exchange_weak(seen, self->received, std::memory_order_relaxed)) {
                }
            }
        }
        return n;
    }

    // curl calls this once per header line, including the status line and the blank line at the
    // end, which has no colon and is skipped. Returning less than the full size ends the transfer.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A new status line (after an interim 1xx reply or a proxy's CONNECT reply):
            // only the final reply's headers count.
            self->response.headers.clear();
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            Header header{lower(trim(line.substr(0, colon))),
                          std::string(trim(line.substr(colon + 1)))};
            // Refused on the announcement already, before a byte of the body is taken; a sink
            // never reads the body of an unsuccessful reply, so its length does not matter.
            if (header.name == "content-length" && (!self->sink || success(self->status()))) {
                const auto length = announced_length(header.value);
                // A missing or unreadable length passes here; the count in `on_write` then
                // enforces the limit.
                if (length && *length > self->max_body) {
                    self->stop = Stop::TooLarge;
                    return 0;
                }
            }
            self->response.headers.push_back(std::move(header));
        }
        return size * count;
    }

    // Fills curl's buffer from the current piece and fetches a new one when that is used up. A
    // piece of 100000 bytes offered a buffer of 65536 goes out as 65536 and then 34464 bytes. A
    // return of 0 tells curl that the body has ended.
    static size_t on_read(char* buffer, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        if (self->piece.empty()) {
            if (!self->stream.next) return 0;
            const auto piece = self->stream.next();
            // No value means that the source failed, which aborts the request, whereas an empty
            // piece is the regular end of the body.
            if (!piece) return CURL_READFUNC_ABORT;
            self->piece = *piece;
            if (self->piece.empty()) return 0;
        }
        const size_t n = std::min(size * count, self->piece.size());
        std::memcpy(buffer, self->piece.data(), n);
        self->piece.remove_prefix(n);
        return n;
    }
};

// A curl multi handle must not be used by two threads at once, so work on it goes through the
// strand; `init` runs before the client is handed out and the destructor after the last owner has
// gone. Socket and timer waits hold weak references, so a pending wait does not keep the client
// alive, while posted starts and removals hold strong ones.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    // A socket curl asked us to watch. The descriptor does not own the fd: curl closes it.
    struct Socket {
        Socket(const asio::strand<asio::any_io_executor>& strand, curl_socket_t fd)
            : descriptor(strand), fd(fd) {}
        asio::posix::stream_descriptor descriptor;
        curl_socket_t fd;
        // Replaced whole each time curl changes its mind; the wait handlers compare against it
        // when they run.
        int wanted = 0;  // CURL_POLL_IN / _OUT bits
        // This flag and the next mark a wait in progress, so that `arm` starts at most one per
        // direction.
        bool reading = false;
        bool writing = false;
        // Set when curl gives up the socket, for handlers that still hold the object after it has
        // left the map.
        bool removed = false;
    };

    // The timer is built on the strand, so its handlers run there. Members are initialised in the
    // order of declaration, which is why `strand` has to be declared before `timer`.
    Impl(asio::any_io_executor executor, HttpConfig config)
        : config(std::move(config)), strand(asio::make_strand(executor)), timer(strand) {}

    ~Impl() {
        // Transfers still here lost their coroutine without being abandoned (the loop was
        // torn down first): take them out before the multi handle goes.
        for (auto& [easy, transfer] : transfers) {
            if (multi) curl_multi_remove_handle(multi, easy);
            transfer->in_multi = false;
        }
        // Drops the map's hold on the transfers before the multi handle is cleaned up, in keeping
        // with curl's order of removing and freeing easy handles first.
        transfers.clear();
        if (multi) {
            // What remains are idle connections, whose sockets curl closes here after
            // telling on_socket.
            curl_multi_cleanup(multi);
        }
        // For sockets curl did not report as removed: the descriptors are released, so that their
        // destructors do not close numbers that belong to curl.
        for (auto& [fd, socket] : sockets) {
            boost::system::error_code ignored;
            socket->descriptor.cancel(ignored);
            (void)socket->descriptor.release();
        }
    }

    // Kept apart from the constructor so that a failure can be returned. curl keeps the plain
    // `this` given here, which holds because the destructor cleans up the multi handle.
    bool init() {
        multi = curl_multi_init();
        if (!multi) return false;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        return true;
    }

    // --- curl callbacks (called from inside curl_multi_* on the strand) ---

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void* socket_data) {
        // curl passes back the pointer stored with `curl_multi_assign`; it is null the first time
        // a socket is seen.
        auto* self = static_cast<Impl*>(user);
        auto* socket = static_cast<Socket*>(socket_data);
        if (what == CURL_POLL_REMOVE) {
            if (socket) self->forget(fd);
            return 0;
        }
        if (!socket) {
            auto owned = std::make_shared<Socket>(self->strand, fd);
            boost::system::error_code ec;
            owned->descriptor.assign(fd, ec);
            if (ec) return -1;  // curl fails the transfer that owns the socket
            // curl keeps this plain pointer while the map owns the object, so the entry must stay
            // until curl reports the removal.
            socket = owned.get();
            self->sockets[fd] = std::move(owned);
            curl_multi_assign(self->multi, fd, socket);
        }
        socket->wanted = what;
        // Starts the waits that are missing; one already pending is left to run and checks
        // `wanted` when it ends.
        self->arm(self->sockets[fd]);
        return 0;
    }

    // Keeps the one timer curl asks for; a negative value means that it needs none. Even a timeout
    // of 0 goes through the timer, because curl must not be entered again from inside its own
    // callback.
    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (timeout_ms < 0) {
            self->timer.cancel();
            return 0;
        }
        self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        // Setting a new expiry cancels the earlier wait, whose handler then arrives with an error
        // and returns.
        self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
            if (ec) return;
            if (auto impl = weak.lock()) impl->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    // --- strand-side work ---

    void forget(curl_socket_t fd) {
        const auto it = sockets.find(fd);
        if (it == sockets.end()) return;
        // The copy keeps the object alive after the map entry is erased.
        const auto socket = it->second;
        sockets.erase(it);
        // Set before the cancel, so a handler that was already queued with success also sees that
        // the socket is gone.
        socket->removed = true;
        // The descriptor gives the number back without closing it. Otherwise its destructor would
        // close it a second time, possibly after the system had given the same number to another
        // connection.
        boost::system::error_code ignored;
        socket->descriptor.cancel(ignored);
        (void)socket->descriptor.release();
    }

    // Each wait reports once, so the handler arms the socket again after curl has acted. Reading
    // and writing have separate waits, and both may be pending together.
    void arm(const std::shared_ptr<Socket>& socket) {
        if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
            socket->reading = true;
            // The handler holds the socket itself, so the flags it touches stay valid after
            // `forget` has dropped the map entry.
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_read,
                [weak = weak_from_this(), socket](boost::system::error_code ec) {
                    socket->reading = false;
                    if (socket->removed || ec == asio::error::operation_aborted) return;
                    auto impl = weak.lock();
                    if (!impl) return;
                    // curl may have lost interest while the wait was pending.
                    if (!ec && !(socket->wanted & CURL_POLL_IN)) return;
                    // A failed wait is passed on as an error condition, so curl itself finds out
                    // what happened and ends the transfer concerned.
                    impl->act(socket->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                    // Checked again because curl may have given the socket up during `act`,
                    // through `on_socket`.
                    if (!socket->removed) impl->arm(socket);
                });
        }
        // Mirrors the read side. When the handler returns early for lost interest, nothing is
        // pending any more, and a later call of `on_socket` arms the socket afresh.
        if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
            socket->writing = true;
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_write,
                [weak = weak_from_this(), socket](boost::system::error_code ec) {
                    socket->writing = false;
                    if (socket->removed || ec == asio::error::operation_aborted) return;
                    auto impl = weak.lock();
                    if (!impl) return;
                    // curl may have lost interest while the wait was pending.
                    if (!ec && !(socket->wanted & CURL_POLL_OUT)) return;
                    impl->act(socket->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                    if (!socket->removed) impl->arm(socket);
                });
        }
    }

    // Socket readiness and timer expiry both come through here. curl runs the transfer callbacks
    // inside this call, and the messages of ended transfers are collected right afterwards.
    void act(curl_socket_t fd, int events) {
        int running = 0;
        curl_multi_socket_action(multi, fd, events, &running);
        collect();
    }

    void collect() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            // Both values are copied out because the message is no longer valid once its handle is
            // removed from the multi handle.
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            const auto it = transfers.find(easy);
            if (it == transfers.end()) {
                curl_multi_remove_handle(multi, easy);
                continue;
            }
            // A copy and not a reference: `finish` erases the map entry and would otherwise lose
            // the object it is working on.
            const auto transfer = it->second;
            finish(transfer, code);
        }
    }

    // Ends a transfer that curl has reported as done. The sink's or the size limit's own reason
    // goes before curl's code, which in those cases would just say that writing failed.
    void finish(const std::shared_ptr<Transfer>& transfer, CURLcode code) {
        curl_multi_remove_handle(multi, transfer->easy.get());
        transfer->in_multi = false;
        transfers.erase(transfer->easy.get());
        // Set before the completion, so the `Abandon` of the resumed coroutine finds the transfer
        // finished and posts nothing.
        transfer->finished.store(true, std::memory_order_release);
        Result result;
        using Stop = Transfer::Stop;
        // A sink that wanted no body has stopped the transfer on purpose, so the reply counts as a
        // success despite curl's write error.
        if (code == CURLE_OK || transfer->stop == Stop::Head) {
            // A reply without a body still shows its head to the sink.
            if (code == CURLE_OK && transfer->sink) (void)transfer->start_sink();
            transfer->response.status = static_cast<std::uint16_t>(transfer->status());
            result = std::move(transfer->response);
        } else if (transfer->stop == Stop::TooLarge) {
            result = std::unexpected(too_large());
        } else if (transfer->stop == Stop::Aborted) {
            result = std::unexpected(error(Kind::Aborted, "the reply could not be stored"));
        } else if (code == CURLE_UNSUPPORTED_PROTOCOL && transfer->redirects() > 0) {
            // The redirect count tells this case from a request whose own address has an
            // unsupported scheme, for which curl gives the same code.
            result = std::unexpected(
                error(Kind::Protocol, "the server redirected to an address of another scheme"));
        } else {
            result = std::unexpected(from_curl(code));
        }
        // The easy handle is freed before the coroutine is told, so curl no longer uses the
        // transfer's buffers by then. The status and redirect count were read above because they
        // need that handle.
        auto completer = std::move(transfer->completer);
        transfer->easy.reset();
        if (completer) completer->complete(std::move(result));
    }

    void start(const std::shared_ptr<Transfer>& transfer) {
        if (transfer->finished.load(std::memory_order_acquire)) return;  // abandoned already
        CURL* easy = transfer->easy.get();
        // Entered before curl gets the handle, so that the transfer can be found whenever curl
        // reports on it; a refusal takes the entry out again.
        transfers[easy] = transfer;
        // No socket work follows here: adding a handle makes curl ask for a short timeout through
        // `on_timer`, and its expiry sets the transfer going.
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            transfers.erase(easy);
            transfer->finished.store(true, std::memory_order_release);
            auto completer = std::move(transfer->completer);
            if (completer)
                completer->complete(
                    std::unexpected(error(Kind::Other, "the request could not be started")));
            return;
        }
        transfer->in_multi = true;
    }

    // The waiting coroutine is gone: drop the transfer and its connection.
    void abandon(const std::shared_ptr<Transfer>& transfer) {
        transfer->finished.store(true, std::memory_order_release);
        // Already finished, or never added: there is nothing to take out of curl. This also covers
        // a transfer that finished between the guard's check and this call.
        if (!transfer->in_multi) return;
        CURL* easy = transfer->easy.get();
        curl_multi_remove_handle(multi, easy);
        transfer->in_multi = false;
        transfers.erase(easy);
        transfer->easy.reset();
    }

    HttpConfig config;
    std::atomic<std::uint64_t> peak_buffered{0};
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    CURLM* multi = nullptr;
    // Holding the sockets by pointer keeps their addresses fixed when the table grows, as curl has
    // stored them.
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    // Keeps each transfer alive while curl holds plain pointers to it for the callbacks.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
};

namespace {

// Builds the easy handle of one request; fails only on a refused header or a curl failure.
std::expected<std::shared_ptr<Transfer>, TransportError> prepare(const HttpConfig& config,
                                                                 Request& request) {
    auto transfer = std::make_shared<Transfer>();
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy) return std::unexpected(error(Kind::Other, "out of memory"));
    CURL* easy = transfer->easy.get();
    // From here on the request is used up piece by piece: address, sink and body move into the
    // transfer, which must own them until curl is done.
    transfer->url = std::move(request.url);

    bool has_content_type = false;
    curl_slist* list = nullptr;
    // The transfer owns the list from its first entry, so every early return below frees it. A
    // failed append leaves the existing list as it was.
    const auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        if (!list) transfer->headers.reset(next);  // the head stays the same from then on
        list = next;
        return true;
    };
    for (const auto& h : request.headers) {
        // curl sends these lines as they are given, so a line break has to be caught here.
        if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
            return std::unexpected(error(Kind::Invalid, "a request header value is not valid"));
        }
        if (lower(h.name) == "content-type") has_content_type = true;
        // "Name;" is curl's form of a header with an empty value.
        if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
            return std::unexpected(error(Kind::Other, "out of memory"));
        }
    }

    transfer->sink = std::move(request.sink);
    // Without a sink the reply is kept in memory, so a request may lower the common limit but not
    // raise it. With a sink the request's own limit holds, even above `kMaxReplyBytes`.
    transfer->max_body =
        transfer->sink ? request.max_body : std::min(request.max_body, kMaxReplyBytes);
    curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would not suit a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A followed redirect keeps to the request's scheme: an https transfer never goes on in
    // plain text, and a plain http one (a development server's) never changes its rules midway.
    const char* scheme = scheme_of(transfer->url);
    // With no redirects allowed, or no known scheme, a redirect reply is returned to the caller
    // like any other.
    if (request.max_redirects > 0 && scheme) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, scheme);
    } else {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    }
    // The first option checks the certificate's chain, and the second, with 2, that it was issued
    // for the host being addressed. Both are needed to know the server.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, config.user_agent.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(config.connect_timeout.count()));
    // Limits the whole transfer, not just the wait for the first byte. In curl a value of 0 sets
    // no limit.
    const auto timeout = request.timeout.value_or(config.request_timeout);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    // curl keeps these plain pointers, so the transfer must stay at its address; it is created as
    // a shared object and never moved.
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());

    const Method method = request.method;
    // An empty string still counts as a body: a GET that carries one goes through POST mode with
    // its method name put back below.
    const bool has_body = !std::holds_alternative<std::monostate>(request.body);
    // Methods that carry a body go through curl's POST mode, which also gives an empty body
    // its "Content-Length: 0".
    const bool post_mode =
        has_body || method == Method::Post || method == Method::Put || method == Method::Patch;
    if (post_mode) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        if (auto* whole = std::get_if<std::string>(&request.body)) {
            // Moved first, because curl reads the text from where it lies and makes no copy. The
            // explicit size lets the body contain null bytes.
            transfer->body = std::move(*whole);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(transfer->body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
        } else if (auto* streamed = std::get_if<StreamedBody>(&request.body)) {
            transfer->stream = std::move(*streamed);
            // Announced to curl before the first piece is fetched, so the pieces have to add up to
            // this size.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(transfer->stream.size));
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::on_read);
            curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
            curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, 65536L);
        } else {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        }
        // curl would add a form Content-Type of its own, and an "Expect: 100-continue" that
        // stalls large uploads on servers that do not answer it.
        if (!has_content_type && !append("Content-Type:")) {
            return std::unexpected(error(Kind::Other, "out of memory"));
        }
        // A name followed by a colon and nothing else makes curl leave the header out, unlike the
        // form with a semicolon above, which sends it empty.
        if (!append("Expect:")) return std::unexpected(error(Kind::Other, "out of memory"));
        // Replaces just the method word in the request; the handling of the body stays that of
        // POST.
        if (method != Method::Post) {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(method).data());
        }
    } else if (method == Method::Delete) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    // Set after the last append and left out for an empty list. curl does not copy the list, so
    // the transfer keeps it for as long as the handle lives.
    if (list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    return transfer;
}

// Takes an unfinished transfer out of the multi handle when its coroutine stops waiting,
// whether it was cancelled or destroyed.
class Abandon {
  public:
    Abandon(std::shared_ptr<HttpClient::Impl> impl, std::shared_ptr<Transfer> transfer)
        : impl_(std::move(impl)), transfer_(std::move(transfer)) {}
    // A copy would post the removal a second time.
    Abandon(const Abandon&) = delete;
    Abandon& operator=(const Abandon&) = delete;
    ~Abandon() {
        // A shortcut that spares the post after a normal end. `abandon` checks again on the
        // strand, where the answer can no longer change underneath it.
        if (transfer_->finished.load(std::memory_order_acquire)) return;
        // Posted because this destructor may run outside the strand. The captures keep both
        // objects alive until the removal has run, even if the client is dropped meanwhile.
        asio::post(impl_->strand,
                   [impl = impl_, transfer = transfer_] { impl->abandon(transfer); });
    }

  private:
    std::shared_ptr<HttpClient::Impl> impl_;
    std::shared_ptr<Transfer> transfer_;
};

}  // namespace

std::expected<std::shared_ptr<HttpClient>, TransportError> HttpClient::create(
    asio::any_io_executor executor, HttpConfig config) {
    // Checked once here, since `prepare` sets it on every request without looking at it again.
    if (!valid_header_value(config.user_agent)) {
        return std::unexpected(error(Kind::Invalid, "the User-Agent is not a valid header value"));
    }
    // Comes before `init`, which creates the first curl handle of this client.
    global_init();
    auto impl = std::make_shared<Impl>(std::move(executor), std::move(config));
    if (!impl->init())
        return std::unexpected(error(Kind::Other, "the HTTP client could not be set up"));
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A request still in flight holds the `Impl` through its own coroutine frame, so dropping the
// client does not cut it off.
HttpClient::~HttpClient() = default;

const HttpConfig& HttpClient::config() const {
    return impl_->config;
}

// The size of the largest single reply held in memory so far; replies that went to a sink are not
// counted.
std::uint64_t HttpClient::peak_buffered_bytes() const {
    return impl_->peak_buffered.load(std::memory_order_relaxed);
}

// Requests may overlap, as each has its own transfer and completion. A refused header or a failed
// setup returns here before anything reaches the strand.
asio::awaitable<std::expected<Response, TransportError>> HttpClient::send(Request request) {
    const auto impl = impl_;  // the frame keeps the transfer machinery alive
    auto prepared = prepare(impl->config, request);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    const auto transfer = std::move(*prepared);
    // Set before the start is posted; after that the transfer belongs to the strand.
    transfer->peak_buffered = &impl->peak_buffered;
    auto [completer, completion] = make_completion<Result>();
    transfer->completer.emplace(std::move(completer));
    // Lives in the coroutine frame, so it acts on cancellation and also when the frame is
    // destroyed without being resumed.
    const Abandon abandon(impl, transfer);
    asio::post(impl->strand, [impl, transfer] { impl->start(transfer); });

    auto waited = co_await completion.wait();
    if (!waited) {
        // The wait ends early only when this coroutine was cancelled.
        co_return std::unexpected(error(Kind::Cancelled, "the request was cancelled"));
    }
    co_return std::move(*waited);
}

}  // namespace platform::http
