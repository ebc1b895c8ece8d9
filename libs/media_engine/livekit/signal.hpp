// LiveKit's signalling: the WebSocket to the media server's /rtc endpoint carrying binary
// SignalRequest and SignalResponse messages, its ping and pong, and the resume of a dropped
// socket. The room client drives the peer connections from what arrives here.
//
// Threading: a `SignalClient` lives on one strand; every call, and every callback it makes,
// runs there. Secrets: the token travels in the URL's query only; it and the ICE credentials of
// the replies appear in no log line and no error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "livekit_signal.pb.h"
#include "media_engine/error.hpp"

namespace media_engine::livekit {

// The protocol version this client speaks, sent as `protocol`.
inline constexpr int kProtocolVersion = 16;
inline constexpr std::string_view kSdkName = "cpp";
inline constexpr std::string_view kSdkVersion = "0.1.21";

// Where the signalling WebSocket goes. `target` (path and query) holds the token: never log it.
struct SignalTarget {
    bool secure = false;
    std::string host;
    std::string port;
    std::string host_header;  // host[:port] as the Host field carries it
    std::string target;
};

struct SignalParams {
    bool auto_subscribe = false;
    // A resume: the participant's sid from the join, and reconnect=1.
    std::optional<std::string> resume_sid;
};

// The media server's address mapped onto its signalling endpoint: http → ws, https → wss,
// ws and wss kept, anything else refused; the server's path gets "/rtc" and the query
// access_token, auto_subscribe, sdk, protocol and version (plus reconnect and sid on a resume).
Result<SignalTarget> signal_target(std::string_view server_url, std::string_view token,
                                   const SignalParams& params);

// Writes an error text for a failed step with every occurrence of the secrets cut out, for the
// texts that come from lower layers (which might echo a request back).
std::string scrub(std::string text, std::initializer_list<std::string_view> secrets);

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

class SignalClient {
  public:
    struct Lost {
        std::string reason;  // for the log; free of secrets
    };
    // A server message, or the end of the socket (a drop, a close, a missed pong). After Lost,
    // `resume` or `join` again; requests sent meanwhile wait for the next socket.
    using Event = std::variant<::livekit::SignalResponse, Lost>;
    using Handler = std::function<void(Event)>;

    struct Timing {
        std::chrono::milliseconds connect_limit{10'000};
        // Used until the join response brings the server's own.
        std::chrono::seconds ping_interval{5};
        std::chrono::seconds ping_timeout{15};
    };

    SignalClient(Strand strand, Handler handler, Timing timing);
    SignalClient(Strand strand, Handler handler);
    ~SignalClient();
    SignalClient(const SignalClient&) = delete;
    SignalClient& operator=(const SignalClient&) = delete;

    // Opens the socket and waits for the join response. A refusal (an HTTP status in place of
    // the upgrade, a leave in place of the join) is `Error::Connection` with the reason.
    boost::asio::awaitable<Result<::livekit::JoinResponse>> join(std::string server_url,
                                                                 std::string token,
                                                                 SignalParams params);
    // Opens a fresh socket with reconnect=1 for the joined participant and waits for the
    // reconnect response; the requests queued meanwhile are sent after it.
    boost::asio::awaitable<Result<::livekit::ReconnectResponse>> resume();
    // Queued while no socket is open; sent in order.
    void send(::livekit::SignalRequest request);
    // Sends a leave and closes the socket; no Lost follows.
    boost::asio::awaitable<void> leave();
    // Drops the socket without a close frame, as a broken network would (tests, and a reconnect
    // that gives the old socket up).
    void drop();

    bool connected() const;
    // The round trip of the last pong, in ms; 0 before one came.
    std::int64_t rtt_ms() const;
    // The joined participant's sid; a resume names it. A refresh_token from the server replaces
    // the token that resumes use.
    std::string participant_sid() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace media_engine::livekit
