#include "commands/transfers.hpp"

#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "client_core/calls.hpp"
#include "client_core/transfers.hpp"
#include "commands/downloads.hpp"
#include "commands/endpoints.hpp"
#include "protocol/snowflake.hpp"
#include "protocol/text.hpp"

namespace kestro_desktop::commands::transfers {

namespace asio = boost::asio;
namespace calls = client_core::calls;
namespace core = client_core::transfers;
using client_core::ClientError;
using endpoints::reply;
using endpoints::with_client;
using protocol::Snowflake;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

Reply protocol_error(std::string text) {
    return Reply::error(CommandError(ClientError::protocol(std::move(text))));
}

std::optional<Snowflake> id_header(const Call& call, std::string_view name) {
    const auto value = ascii_header(call, name);
    if (!value) return std::nullopt;
    auto id = Snowflake::parse(*value);
    if (!id) return std::nullopt;
    return *id;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

asio::awaitable<Reply> upload_attachment(Invocation& in, const client_core::Client& client) {
    const Call& call = in.call();
    if (!call.raw) co_return protocol_error("upload: expected a raw body");
    const auto channel_id = id_header(call, "x-channel-id");
    if (!channel_id) co_return protocol_error("upload: x-channel-id");
    core::Upload upload;
    upload.channel_id = *channel_id;
    const auto name = ascii_header(call, "x-filename");
    upload.file_name = name ? decoded_file_name(*name) : std::string("file");
    const auto type = ascii_header(call, "x-content-type");
    upload.content_type = type && !type->empty() ? std::string(*type) : std::string(kOctetStream);
    upload.upload_id = std::string(ascii_header(call, "x-upload-id").value_or(""));
    upload.bytes = call.file ? std::move(*call.file) : client_core::UploadBytes(call.payload);
    if (!call.cancelled)
        co_return reply(co_await core::upload_attachment(client, std::move(upload)));
    // The page's cancel ends the sending at once, its connection dropped, and the file goes.
    using namespace asio::experimental::awaitable_operators;
    auto outcome =
        co_await (core::upload_attachment(client, std::move(upload)) || call.cancelled->wait(true));
    if (outcome.index() == 1)
        co_return Reply::error(CommandError(ClientError::network("the upload was cancelled")));
    co_return reply(std::get<0>(std::move(outcome)));
}

asio::awaitable<Reply> download_attachment(Invocation& in, const client_core::Client& client) {
    KESTRO_ARG(url, in.args().required<std::string>("url"));
    KESTRO_ARG(filename, in.args().required<std::string>("filename"));
    const auto folder = in.app().desktop.download_folder();
    if (!folder)
        co_return Reply::error(
            CommandError(ClientError::storage("the desktop names no download folder")));
    auto saved =
        co_await core::download_attachment(client, std::move(url), std::move(filename), *folder);
    if (!saved) co_return Reply::error(CommandError(std::move(saved.error())));
    downloads::remember(*saved);
    co_return Reply::value(saved->native());
}

asio::awaitable<Reply> set_image(Invocation& in, const client_core::Client& client) {
    const Call& call = in.call();
    std::optional<client_core::rest::Image> image;
    if (call.raw && !call.payload.empty()) {
        const auto type = ascii_header(call, "x-content-type");
        image = client_core::rest::Image{std::string(type.value_or(kOctetStream)), call.payload};
    }
    const auto kind = ascii_header(call, "x-kind");
    if (kind == "avatar" || kind == "banner") {
        const auto which = *kind == "avatar" ? calls::ImageKind::Avatar : calls::ImageKind::Banner;
        co_return reply(co_await calls::set_my_image(client, which, std::move(image)));
    }
    if (kind != "icon" && kind != "guild-banner") co_return protocol_error("image: x-kind");
    const auto guild_id = id_header(call, "x-guild-id");
    if (!guild_id) co_return protocol_error("image: x-guild-id");
    const auto which = *kind == "icon" ? core::GuildImageKind::Icon : core::GuildImageKind::Banner;
    co_return reply(co_await core::set_guild_image(client, *guild_id, which, std::move(image)));
}

const Command kCommands[] = {
    {"upload_attachment", with_client<upload_attachment>},
    {"download_attachment", with_client<download_attachment>},
    {"set_image", with_client<set_image>},
};

}  // namespace

std::optional<std::string_view> ascii_header(const Call& call, std::string_view name) {
    const auto value = call.header(name);
    if (!value) return std::nullopt;
    for (char c : *value)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    return value;
}

std::string decoded_file_name(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            const int hi = hex_digit(value[i + 1]), lo = hex_digit(value[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += value[i];
    }
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto [cp, len] = protocol::text::decode(bytes, i);
        append_utf8(out, cp);
        i += len;
    }
    return out;
}

std::span<const Command> commands() {
    return kCommands;
}

}  // namespace kestro_desktop::commands::transfers
