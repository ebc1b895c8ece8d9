// The download: the updater's HTTP over the process's HTTP client.
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "updater.hpp"

namespace kestro_desktop::updater {

namespace asio = boost::asio;

namespace {

// The feed's own limit is 30 s; an artefact of some megabytes gets longer, but not for ever: the
// check holds its guard until the download ends.
constexpr std::chrono::minutes kDownloadTimeout{10};
// Bound well above any build's size, so that a hostile feed cannot fill the disk.
constexpr std::uint64_t kMaxReleaseBytes = 1ull << 30;
constexpr int kMaxReleaseRedirects = 5;

// The feed's reply is read whole (it is small and capped); the release comes in pieces through a
// sink, each reported as progress and written to its file as it arrives.
class HttpFetcher final : public Fetcher {
  public:
    explicit HttpFetcher(std::shared_ptr<platform::http::HttpClient> client)
        : client_(std::move(client)) {}

    asio::awaitable<std::expected<Reply, std::string>> get(
        std::string url, std::chrono::milliseconds timeout) override {
        platform::http::Request request;
        request.url = std::move(url);
        request.headers.push_back({"Accept", "application/json"});
        request.timeout = timeout;
        auto reply = co_await client_->send(std::move(request));
        if (!reply) co_return std::unexpected(reply.error().message);
        co_return Reply{reply->status, std::move(reply->body)};
    }

    asio::awaitable<std::expected<void, std::string>> download(
        std::string url, OnChunk on_chunk, std::filesystem::path into) override {
        if (const auto error = platform::create_private_file(into))
            co_return std::unexpected(fmt::format("the download file: {}", error.message()));
        struct Progress {
            std::ofstream out;
            std::uint64_t received = 0;
            std::optional<std::uint64_t> total;
            bool ok = false;
            bool write_failed = false;
        };
        auto progress = std::make_shared<Progress>();
        progress->out.open(into, std::ios::binary | std::ios::trunc);
        if (!progress->out) co_return std::unexpected("the download file cannot be written");
        platform::http::Request request;
        request.url = std::move(url);
        request.headers.push_back({"Accept", "application/octet-stream"});
        request.timeout = kDownloadTimeout;
        request.max_body = kMaxReleaseBytes;
        // Releases often live in a storage the feed's address redirects to; the signature, not
        // the source, makes the file safe. The feed's own request follows none.
        request.max_redirects = kMaxReleaseRedirects;
        request.sink = platform::http::ReplySink{
            .start =
                [progress](const platform::http::Response& head) {
                    progress->ok = head.status == 200;
                    if (!progress->ok) return true;  // the status is refused below
                    if (const auto* length = head.header("content-length")) {
                        std::uint64_t n = 0;
                        std::istringstream in(*length);
                        if (in >> n) progress->total = n;
                    }
                    return true;
                },
            .write =
                [progress, on_chunk](std::string_view piece) {
                    if (!progress->ok) return true;
                    progress->received += piece.size();
                    if (progress->total && progress->received > *progress->total) return false;
                    progress->out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                    if (!progress->out) {
                        progress->write_failed = true;
                        return false;
                    }
                    on_chunk(piece.size(), progress->total);
                    return true;
                },
        };
        auto reply = co_await client_->send(std::move(request));
        progress->out.close();
        if (progress->write_failed) co_return std::unexpected("writing the download failed");
        if (!reply) co_return std::unexpected(reply.error().message);
        if (reply->status != 200)
            co_return std::unexpected(fmt::format("the download answered {}", reply->status));
        if (!progress->out) co_return std::unexpected("writing the download failed");
        if (progress->total && *progress->total != progress->received)
            co_return std::unexpected(fmt::format("the download ended after {} of {} bytes",
                                                  progress->received, *progress->total));
        co_return std::expected<void, std::string>{};
    }

  private:
    std::shared_ptr<platform::http::HttpClient> client_;
};

}  // namespace

std::shared_ptr<Fetcher> http_fetcher(asio::any_io_executor executor, std::string user_agent) {
    platform::http::HttpConfig config;
    config.user_agent = std::move(user_agent);
    config.request_timeout = kFeedTimeout;
    auto client = platform::http::HttpClient::create(std::move(executor), std::move(config));
    if (!client) return nullptr;
    return std::make_shared<HttpFetcher>(std::move(*client));
}

}  // namespace kestro_desktop::updater
