/*
 * Builds HTTP requests, sends them and turns each outcome into a reply body or a ClientError. The
 * JSON, image and upload calls differ in how they fill the request, but all end in `perform`,
 * which alone judges transport and status. The typed calls then parse the body it returns. An
 * upload's body is pulled piece by piece from a shared stream object, which reports progress as it
 * goes.
 */
#include "client_core/rest.hpp"

#include <algorithm>

namespace client_core::rest {

namespace {

// Used twice: as the size of an upload's pieces and as the bytes that earn one more second in
// `upload_timeout`. Changing it changes both.
constexpr std::size_t kChunk = 65536;
constexpr std::chrono::seconds kImageTimeout{120};

bool unreserved(unsigned char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
           b == '.' || b == '_' || b == '~';
}

void add_token(platform::http::Request& request,
               const std::optional<protocol::rest::Secret>& token) {
    // Without a token the header is left out, not sent empty.
    if (token) request.headers.push_back({"Authorization", "Bearer " + token->expose()});
}

// Steps shared by every call once the request is built: transport failures, then the status,
// judged only after the whole body is in.
Rest::Result<Rest::Bytes> perform(std::shared_ptr<platform::http::HttpClient> client,
                                  platform::http::Request request) {
    // The client and request are by-value parameters because the coroutine starts only when
    // awaited, after the caller that built them has returned.
    auto reply = co_await client->send(std::move(request));
    if (!reply) co_return std::unexpected(network_error(reply.error()));
    // Redirect statuses that reach this point count as errors too.
    if (reply->status < 200 || reply->status >= 300) {
        co_return std::unexpected(ClientError(error_from_response(reply->status, reply->body)));
    }
    co_return std::move(reply->body);
}

}  // namespace

ClientError network_error(const platform::http::TransportError& failure) {
    using Kind = platform::http::TransportError::Kind;
    // Asked before the kind is looked at, so a time-out is reported as Timeout and never as
    // Network.
    if (failure.is_timeout()) return ClientError::Timeout{};
    // The server answered, with more than any reply of ours may hold: a reply the client cannot
    // read, not a server it cannot reach.
    if (failure.kind == Kind::TooLarge) return ClientError::protocol(failure.message);
    // The client's texts are fixed and hold no part of the URL; nothing to strip here.
    return ClientError::network(failure.message);
}

protocol::ApiError error_from_response(std::uint16_t status, std::string_view body) {
    return protocol::ApiError::from_reply(status, body);
}

std::string segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // `char` may be signed: without the cast a byte such as 0xC3 could be negative and the
        // shift below would index outside `kHex`. The two bytes C3 A9 become "%C3%A9", and "a/b"
        // becomes "a%2Fb", so the text cannot add a path segment.
        const auto b = static_cast<unsigned char>(c);
        if (unreserved(b)) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xf]);
        }
    }
    return out;
}

std::chrono::seconds upload_timeout(std::uint64_t total_bytes) {
    // Whole-number division: 1 MiB is 16 pieces and gets 76 s, while anything under 64 KiB gets 60
    // s.
    return std::chrono::seconds(60 + total_bytes / kChunk);
}

Rest::Rest(std::string base, std::optional<protocol::rest::Secret> token,
           std::shared_ptr<platform::http::HttpClient> http)
    : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)) {}

Rest::Result<Rest::Bytes> Rest::send(Method method, std::string path,
                                     std::optional<Bytes> body) const {
    platform::http::Request request;
    request.method = method;
    request.url = base_ + path;
    add_token(request, token_);
    // An empty string still counts as a body; only nullopt leaves it out.
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = std::move(*body);
    }
    // Not a coroutine itself: the request is complete and the handle copied before this returns,
    // so the awaitable does not refer to this Rest.
    return perform(http_, std::move(request));
}

Rest::Result<void> Rest::drop(Result<Bytes> reply) {
    auto bytes = co_await std::move(reply);
    // Nothing is parsed, so a 2xx reply succeeds whatever its body holds.
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return std::expected<void, ClientError>{};
}

Rest::Result<protocol::model::VoiceState> Rest::update_voice_state(
    protocol::Snowflake guild_id, const protocol::rest::UpdateVoiceStateRequest& patch) const {
    return json<protocol::model::VoiceState>(
        Method::Patch, "/v1/guilds/" + protocol::to_string(guild_id) + "/voice-states/@me", patch);
}

Rest::Result<Rest::Bytes> Rest::put_image_bytes(std::string path,
                                                std::optional<Image> image) const {
    platform::http::Request request;
    request.url = base_ + path;
    if (image) {
        request.method = Method::Put;
        // curl writes the Content-Length of the body it is given.
        request.headers.push_back({"Content-Type", std::move(image->content_type)});
        request.body = std::move(image->bytes);
        request.timeout = kImageTimeout;
    } else {
        // Removal carries no body or Content-Type and keeps the request's default time-out.
        request.method = Method::Delete;
    }
    add_token(request, token_);
    return perform(http_, std::move(request));
}

namespace {

// The upload's body: 64 KiB pieces of the file, counting what the HTTP client has taken.
struct UploadStream {
    UploadBytes bytes;
    std::string upload_id;
    std::shared_ptr<EventHub> events;
    // Bytes handed out so far, which is not proof that the server has received them.
    std::uint64_t sent = 0;
    std::uint64_t last_reported = 0;
    std::uint64_t step = 1;

    // Gives an empty view once the whole size has been handed out, and nullopt when the source
    // fails or runs dry before that.
    std::optional<std::string_view> next() {
        const std::uint64_t total = bytes.size();
        if (sent >= total) return std::string_view();
        const auto chunk = bytes.next(kChunk);
        if (!chunk || chunk->empty()) return std::nullopt;
        sent += chunk->size();
        // With 10,000,000 bytes the step is 100,000: the first full piece (65,536) is not
        // reported, the second (131,072) is, and the next report waits for 231,072. When the step
        // is smaller than a piece, each full piece is reported. The first test makes sure the end
        // is reported however little came after the last report.
        if (sent == total || sent >= last_reported + step) {
            if (events) events->emit(ClientEvent{UploadProgress{upload_id, sent, total}});
            last_reported = sent;
        }
        return chunk;
    }
};

}  // namespace

Rest::Result<protocol::model::Attachment> Rest::upload_attachment(
    protocol::Snowflake channel_id, std::string file_name, std::string content_type,
    UploadBytes bytes, std::string upload_id, std::shared_ptr<EventHub> events) const {
    // Read before `bytes` is moved away; the progress step, the declared body size and the
    // time-out all rest on it.
    const std::uint64_t total = bytes.size();
    auto stream = std::make_shared<UploadStream>();
    stream->bytes = std::move(bytes);
    stream->upload_id = std::move(upload_id);
    stream->events = std::move(events);
    stream->step = std::max<std::uint64_t>(total / 100, 1);

    platform::http::Request request;
    request.method = Method::Post;
    request.url = base_ + "/v1/channels/" + protocol::to_string(channel_id) + "/attachments";
    request.headers.push_back({"Content-Type", std::move(content_type)});
    // Percent-encoding keeps line breaks and non-ASCII bytes of the name out of the header.
    request.headers.push_back({"X-Filename", segment(file_name)});
    add_token(request, token_);
    // The callback shares ownership of the stream, so the stream outlives this call and a copy of
    // the callback would continue from the same position.
    request.body = platform::http::StreamedBody{total, [stream] { return stream->next(); }};
    request.timeout = upload_timeout(total);
    return decode<protocol::model::Attachment>(perform(http_, std::move(request)));
}

}  // namespace client_core::rest
