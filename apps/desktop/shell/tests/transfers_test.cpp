// The attachment, image and download commands through the router over a real core: the header
// checks and their texts, what reaches the fake server (and what never does), the names a
// download is saved under, and the saved-files registry behind opening and revealing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "client_core/testing/access.hpp"
#include "commands/downloads.hpp"
#include "commands/transfers.hpp"
#include "endpoints_fixture.hpp"
#include "protocol/model/guild.hpp"
#include "protocol/model/user.hpp"
#include "upload_spools.hpp"

namespace kestro_desktop::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ServerReply = kestro::test::Reply;
using testing::CommandFixture;
using testing::error_reply;

// The text goes into the JSON unescaped, so it must hold no quote, backslash or control character.
// For example, protocol_error("image: x-kind") gives code 10005 with the message "unexpected
// server response: image: x-kind".
std::string protocol_error(std::string_view text) {
    return R"({"code":10005,"message":"unexpected server response: )" + std::string(text) + "\"}";
}

std::string path_error(std::string_view text) {
    return R"({"code":40000,"message":"invalid request","errors":[{"field":"path","message":")" +
           std::string(text) + "\"}]}";
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a comparison with real contents fails.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the text as a JSON string with its quotes and escapes included, so callers paste it into
// a payload without adding quotes.
std::string json_text(std::string_view text) {
    return protocol::json::to_json(std::string(text));
}

struct Transfers : CommandFixture {
    fs::path folder;

    Transfers() {
        folder = fs::temp_directory_path() /
                 ("kestro-transfers-" + std::to_string(std::random_device{}()));
        fs::create_directories(folder);
        desktop.set_download_folder(folder.string());
    }
    ~Transfers() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Turns the router's callback into a plain return value: the callback fulfils a promise and
    // the caller waits on its future. With `is_raw` false the call is not marked as carrying a raw
    // body, which the case "upload without a raw body" needs.
    commands::Reply raw_call(std::string name, std::string body,
                             std::map<std::string, std::string> headers, bool is_raw = true) {
        std::promise<commands::Reply> promise;
        auto reply = promise.get_future();
        Call c;
        c.command = std::move(name);
        c.raw = is_raw;
        c.payload = std::move(body);
        c.headers = std::move(headers);
        // A command the router does not take, or a reply that stays out for 20 seconds, comes back
        // as a plain text, so the test fails on a comparison instead of hanging.
        if (!router.handle(std::move(c),
                           [&promise](commands::Reply r) { promise.set_value(std::move(r)); }))
            return commands::Reply::text("not routed");
        if (reply.wait_for(20s) != std::future_status::ready) return commands::Reply::text("none");
        return reply.get();
    }

    commands::Reply download(std::string url, std::string name) {
        return call("download_attachment",
                    R"({"url":)" + json_text(url) + R"(,"filename":)" + json_text(name) + "}");
    }

    // The saved path out of a download's reply.
    static std::string saved_path(const commands::Reply& reply) {
        // A failed download is reported here with its body. The path arrives as a JSON string and
        // has to be decoded; if that fails, the result is an empty string.
        EXPECT_EQ(reply.kind, commands::Reply::Kind::Ok) << reply.body;
        auto path = protocol::json::from_bytes<std::string>(reply.body);
        return path ? *path : std::string();
    }
};

constexpr std::string_view kAttachment =
    R"({"id":"11","filename":"x","contentType":"text/plain","sizeBytes":5,"width":null,"height":null})";

TEST(TransfersHeaders, RefusedHeadersGiveTheirTextsAndSendNothing) {
    Transfers f;
    f.begin_session();
    // A channel or guild id must be a number as a whole: "abc", "-1" and a 5 followed by a
    // non-ASCII letter are all refused. The kind is case-sensitive, and `icon` and `guild-banner`
    // need a guild id, while `banner`, the user's own, does not.
    const struct {
        std::string name;
        std::string command;
        bool raw;
        std::map<std::string, std::string> headers;
        std::string error;
    } cases[] = {
        {"upload without a raw body",
         "upload_attachment",
         false,
         {{"x-channel-id", "5"}},
         protocol_error("upload: expected a raw body")},
        {"upload without a channel",
         "upload_attachment",
         true,
         {},
         protocol_error("upload: x-channel-id")},
        {"upload with a channel that is no id",
         "upload_attachment",
         true,
         {{"x-channel-id", "abc"}},
         protocol_error("upload: x-channel-id")},
        {"upload with a channel that is not ASCII",
         "upload_attachment",
         true,
         {{"x-channel-id", "5\xc3\xa9"}},
         protocol_error("upload: x-channel-id")},
        {"image without a kind", "set_image", true, {}, protocol_error("image: x-kind")},
        {"image with a capital letter in its kind",
         "set_image",
         true,
         {{"x-kind", "Avatar"}},
         protocol_error("image: x-kind")},
        {"guild icon without a guild",
         "set_image",
         true,
         {{"x-kind", "icon"}},
         protocol_error("image: x-guild-id")},
        {"guild banner with a guild that is no id",
         "set_image",
         true,
         {{"x-kind", "guild-banner"}, {"x-guild-id", "-1"}},
         protocol_error("image: x-guild-id")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.raw_call(c.command, c.raw ? "hello" : "{}", c.headers, c.raw),
                  error_reply(c.error))
            << c.name;
    }
    EXPECT_TRUE(f.rest_requests().empty());
}

TEST(TransfersHeaders, AnUploadSendsTheFileWithItsHeaders) {
    Transfers f;
    f.begin_session();
    // The route names channel 5, so an upload gets its 201 only if x-channel-id became part of the
    // path.
    f.server.on("POST", "/v1/channels/5/attachments",
                ServerReply::json(201, std::string(kAttachment)));
    // The name is decoded and encoded again on its way out. In "%FFz" the byte FF is not valid
    // UTF-8, so it becomes the replacement character U+FFFD, whose bytes EF BF BD are sent as
    // "%EF%BF%BD" in front of the z. A missing name becomes "file", and a missing, empty or
    // non-ASCII type becomes application/octet-stream.
    const struct {
        std::string name;
        std::map<std::string, std::string> headers;
        std::string sent_name;
        std::string sent_type;
    } cases[] = {
        {"defaults", {{"x-channel-id", "5"}}, "file", "application/octet-stream"},
        {"a percent-encoded name",
         {{"x-channel-id", "5"},
          {"x-filename", "%C4%9Fa%20b.txt"},
          {"x-content-type", "text/plain"}},
         "%C4%9Fa%20b.txt",
         "text/plain"},
        {"a name that is not UTF-8 once decoded",
         {{"x-channel-id", "5"}, {"x-filename", "%FFz"}},
         "%EF%BF%BDz",
         "application/octet-stream"},
        {"an empty type",
         {{"x-channel-id", "5"}, {"x-content-type", ""}},
         "file",
         "application/octet-stream"},
        {"a type that is not ASCII",
         {{"x-channel-id", "5"}, {"x-content-type", "t\xc3\xa9"}},
         "file",
         "application/octet-stream"},
    };
    for (const auto& c : cases) {
        // Without this the count of one request below would hold only for the first case.
        f.server.clear_requests();
        const auto reply = f.raw_call("upload_attachment", "hello", c.headers);
        EXPECT_EQ(reply.kind, commands::Reply::Kind::Ok) << c.name << ": " << reply.body;
        const auto sent = f.rest_requests();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].body, "hello") << c.name;
        EXPECT_EQ(sent[0].header("X-Filename"), c.sent_name) << c.name;
        EXPECT_EQ(sent[0].header("Content-Type"), c.sent_type) << c.name;
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok") << c.name;
    }
}

// A server that takes the file and never answers holds the upload up to its own time-out (past
// an hour for the largest file): the page's cancel ends it at once, and the file's share of the
// upload budget is free again as the core lets the file go.
TEST(TransfersHeaders, ACancelEndsAnUploadTheServerHoldsUp) {
    Transfers f;
    f.begin_session();
    // Fulfilled by the server's handler when the request arrives, so the test can cancel an upload
    // that is truly under way.
    std::promise<void> arrived;
    f.server.on("POST", "/v1/channels/5/attachments",
                [&arrived](const kestro::test::RecordedRequest&) {
                    arrived.set_value();
                    return ServerReply::freeze();
                });
    bridge::UploadSpools spools((f.folder / "spools").string());
    const auto id = spools.open();
    ASSERT_TRUE(id);
    const std::string bytes(100'000, 'k');
    std::size_t handed = 0;
    const auto read = [&](char* buffer, std::size_t room) -> std::ptrdiff_t {
        const std::size_t n = std::min(room, bytes.size() - handed);
        std::copy_n(bytes.data() + handed, n, buffer);
        handed += n;
        return static_cast<std::ptrdiff_t>(n);
    };
    ASSERT_EQ(spools.append(*id, "0", bytes.size(), read), bytes.size());
    // take() yields the bytes and the cancel signal, and both move into the call below; the id
    // stays valid for cancelling afterwards.
    auto taken = spools.take(*id);
    ASSERT_TRUE(taken);

    std::promise<commands::Reply> promise;
    auto reply = promise.get_future();
    Call c;
    c.command = "upload_attachment";
    c.raw = true;
    c.headers = {{"x-channel-id", "5"}};
    c.file = std::make_shared<client_core::UploadBytes>(std::move(taken->bytes));
    c.cancelled = std::move(taken->cancelled);
    ASSERT_TRUE(f.router.handle(
        std::move(c), [&promise](commands::Reply r) { promise.set_value(std::move(r)); }));
    // The cancel has to hit a transfer in progress, so the test first waits until the server has
    // the request.
    ASSERT_EQ(arrived.get_future().wait_for(20s), std::future_status::ready);
    // The file still counts in full against the budget, although take() has already handed it
    // over.
    EXPECT_EQ(spools.files_held(), 1u);
    EXPECT_EQ(spools.bytes_held(), bytes.size());

    spools.cancel(*id);
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reply.get(),
              error_reply(R"({"code":10001,"message":"network error: the upload was cancelled"})"));
    // The file closes on the HTTP client's strand once the transfer is taken out.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The reply can arrive before the file is closed, so the count is polled up to a deadline and
    // not asserted at once.
    while (spools.files_held() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(spools.files_held(), 0u);
    EXPECT_EQ(spools.bytes_held(), 0u);
}

TEST(TransfersHeaders, AnEmptyImageDeletesAndAGuildImageGoesToItsGuild) {
    Transfers f;
    f.begin_session();
    protocol::model::User user;
    user.id = protocol::Snowflake(7);
    user.username = "ayse";
    protocol::model::Guild guild;
    guild.id = protocol::Snowflake(9);
    guild.name = "g";
    guild.owner_id = user.id;
    f.server.on("DELETE", "/v1/users/@me/banner",
                ServerReply::json(200, protocol::json::to_json(user)));
    f.server.on("PUT", "/v1/guilds/9/icon", ServerReply::json(200, protocol::json::to_json(guild)));
    // An empty body means removal and becomes a DELETE on the user's own banner; the call after it
    // has bytes and a guild id, and becomes a PUT on that guild's icon.
    const auto removed = f.raw_call("set_image", "", {{"x-kind", "banner"}});
    EXPECT_EQ(removed, commands::Reply::value(user));
    const auto icon =
        f.raw_call("set_image", "PNG",
                   {{"x-kind", "icon"}, {"x-guild-id", "9"}, {"x-content-type", "image/png"}});
    EXPECT_EQ(icon, commands::Reply::value(guild));
    const auto sent = f.rest_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_TRUE(sent[0].body.empty());
    EXPECT_EQ(sent[1].method, "PUT");
    EXPECT_EQ(sent[1].body, "PNG");
    EXPECT_EQ(sent[1].header("Content-Type"), "image/png");
}

TEST(Downloads, NamesFollowTheFreeNameRule) {
    Transfers f;
    f.begin_session();
    f.server.on("GET", "/v1/attachments/*", ServerReply::text(200, "bytes"));
    // With the plain name and "(2)" both taken, the search moves on to "(3)". Numbering starts at
    // 2, the plain name being the first.
    std::ofstream(f.folder / "report.pdf") << "old";
    std::ofstream(f.folder / "report (2).pdf") << "old";
    // Separators, reserved and control characters each become an underscore, while leading dots
    // and surrounding spaces are dropped. So "../a:b.txt" ends as "_a_b.txt": the slash and the
    // colon are replaced and the two dots go. A name of nothing but dots falls back to "file".
    const struct {
        std::string given;
        std::string saved;
    } cases[] = {
        {"report.pdf", "report (3).pdf"},
        {"../a:b.txt", "_a_b.txt"},
        {"...", "file"},
        {".profile", "profile"},
        {"  we\"ird*?<>|.png ", "we_ird_____.png"},
        {"tab\there", "tab_here"},
    };
    for (const auto& c : cases) {
        const auto reply = f.download(f.server.url() + "/v1/attachments/1/x", c.given);
        const fs::path saved = Transfers::saved_path(reply);
        EXPECT_EQ(saved, f.folder / c.saved) << c.given;
        EXPECT_EQ(read_file(saved), "bytes") << c.given;
    }
    EXPECT_EQ(read_file(f.folder / "report.pdf"), "old");
    EXPECT_EQ(read_file(f.folder / "report (2).pdf"), "old");
    // Sent without the token.
    for (const auto& r : f.rest_requests()) EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

TEST(Downloads, AnAddressOffTheServerIsNeverFetched) {
    Transfers f;
    f.begin_session();
    // Answers any request with 200, so a fetch from it would succeed and be counted.
    kestro::test::FakeServer other;
    other.set_default(
        [](const kestro::test::RecordedRequest&) { return ServerReply::text(200, "x"); });
    const std::string base = f.server.url();
    // Comparing only the start of the text would not do: base + "0" begins with the server's
    // address but has a longer port, and base without its last character names a shorter one. The
    // bare address has the right host but no attachment path, and the last entry is not HTTP at
    // all.
    for (const std::string& url :
         {other.url() + "/v1/attachments/1/x", base + "0/v1/attachments/1/x", base,
          base.substr(0, base.size() - 1) + "/v1/x", std::string("file:///etc/passwd")}) {
        EXPECT_EQ(f.download(url, "x.txt"),
                  error_reply(protocol_error("not an attachment of this server")))
            << url;
    }
    EXPECT_EQ(other.request_count(), 0u);
    EXPECT_TRUE(f.rest_requests().empty());
    EXPECT_TRUE(fs::is_empty(f.folder));
}

TEST(Downloads, FailuresLeaveNoFileAndTouchNothingSaved) {
    Transfers f;
    f.begin_session();
    // The downloads below ask for this same name, so a leftover would show as a second file beside
    // it.
    std::ofstream(f.folder / "a.txt") << "kept";
    // The redirect points at the same server and still must not be followed: the second address
    // gets no request, and the 302 itself becomes the error, code 30200.
    ServerReply moved = ServerReply::empty(302);
    moved.headers.push_back({"Location", f.server.url() + "/v1/attachments/2/a.txt"});
    f.server.on("GET", "/v1/attachments/1/a.txt", moved);
    f.server.on("GET", "/v1/attachments/3/a.txt",
                ServerReply::json(404, R"({"code":40400,"message":"no such file"})"));
    // The server closes the connection after 50,000 of 100,000 bytes, so part of the file has been
    // sent when the transfer fails.
    ServerReply cut = ServerReply::text(200, std::string(100'000, 'c'));
    cut.fault = kestro::test::Fault::Close;
    cut.fault_after_body_bytes = 50'000;
    f.server.on("GET", "/v1/attachments/4/a.txt", cut);

    EXPECT_EQ(f.download(f.server.url() + "/v1/attachments/1/a.txt", "a.txt"),
              error_reply(R"({"code":30200,"message":"Found"})"));
    EXPECT_EQ(f.server.requests("GET", "/v1/attachments/2/a.txt").size(), 0u);
    // The message is the status text "Not Found" and not the "no such file" from the reply's body.
    EXPECT_EQ(f.download(f.server.url() + "/v1/attachments/3/a.txt", "a.txt"),
              error_reply(R"({"code":40400,"message":"Not Found"})"));
    const auto broken = f.download(f.server.url() + "/v1/attachments/4/a.txt", "a.txt");
    EXPECT_EQ(broken.kind, commands::Reply::Kind::Error);
    EXPECT_NE(broken.body.find("10001"), std::string::npos) << broken.body;

    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(f.folder)) left.push_back(e.path());
    EXPECT_EQ(left, std::vector<fs::path>{f.folder / "a.txt"});
    EXPECT_EQ(read_file(f.folder / "a.txt"), "kept");

    f.desktop.set_download_folder(std::nullopt);
    const auto none = f.download(f.server.url() + "/v1/attachments/1/a.txt", "a.txt");
    EXPECT_NE(none.body.find("10006"), std::string::npos) << none.body;
}

TEST(Downloads, AFileLargerThanTheReplyCapArrivesWholeAndIsNotExecutable) {
    Transfers f;
    f.begin_session();
    // The overshoot is 3 x 65,536 + 17 = 196,625 bytes, so a transfer cut off at the reply cap
    // would leave a file that is too short.
    std::string data(platform::http::kMaxReplyBytes + 3 * 65536 + 17, '\0');
    // A fixed seed gives the same bytes in each run, and varied ones, so pieces lost, repeated or
    // out of order would change the file.
    std::mt19937 random(7);
    for (auto& c : data) c = static_cast<char>(random());
    ServerReply big = ServerReply::text(200, data);
    big.chunked = true;
    big.chunk_size = 1 << 20;
    f.server.on("GET", "/v1/attachments/1/big.bin", big);
    const fs::path saved =
        Transfers::saved_path(f.download(f.server.url() + "/v1/attachments/1/big.bin", "big.bin"));
    // Compared inside EXPECT_TRUE so that a failure does not print both files.
    EXPECT_TRUE(read_file(saved) == data) << "the saved file differs";
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0111, 0u);
    // The peak stays below 1 MiB, the size of one chunk, which shows that the data goes to the
    // file as it arrives and is not gathered first.
    EXPECT_LT(client_core::testing::inner(f.client)->http->peak_buffered_bytes(), 1u << 20);
}

TEST(Downloads, IsExecutableKnowsTheProgramTypes) {
    // The last extension decides, in any letter case and with trailing spaces and dots ignored:
    // "tool.SH " and "run.sh..." count. It has to match whole and follow a name, so "x.shx", "sh"
    // and ".bashrc" do not. "a:b.txt" counts despite its ending.
    const struct {
        std::string_view name;
        bool executable;
    } cases[] = {
        {"setup.exe", true},
        {"tool.SH ", true},
        {"run.sh...", true},
        {"a:b.txt", true},
        {"app.AppImage", true},
        {"x.desktop", true},
        {"pkg.deb", true},
        {"pkg.rpm", true},
        {"a.flatpakref", true},
        {"s.py", true},
        {"s.pl", true},
        {"s.rb", true},
        {"b.bin", true},
        {"i.run", true},
        {"s.snap", true},
        {"w.appref-ms", true},
        {"archive.tar.gz", false},
        {"notes", false},
        {"photo.jpg", false},
        {"sh", false},
        {".bashrc", false},
        {"report.pdf", false},
        {"x.shx", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(downloads::is_executable(c.name), c.executable) << '"' << c.name << '"';
}

TEST(Downloads, OnlyFilesSavedInThisRunAreOpenedOrRevealed) {
    Transfers f;
    f.begin_session();
    // Each file gets the same script text, so doc.txt opening below shows that the name decides
    // and not the contents.
    f.server.on("GET", "/v1/attachments/*", ServerReply::text(200, "#!/bin/sh\n"));
    const std::string url = f.server.url() + "/v1/attachments/1/x";
    const std::string doc = Transfers::saved_path(f.download(url, "doc.txt"));
    const std::string tool = Transfers::saved_path(f.download(url, "tool.SH "));
    const std::string gone = Transfers::saved_path(f.download(url, "gone.txt"));
    const std::string replaced = Transfers::saved_path(f.download(url, "replaced.txt"));
    // Lies in the download folder but came from no download: the record of saved files decides,
    // not the place.
    const std::string never = (f.folder / "never.txt").string();
    std::ofstream(never) << "not ours";
    fs::remove(gone);
    // A directory takes the place of the saved file, so something exists at that path, yet it is
    // reported as gone.
    fs::remove(replaced);
    fs::create_directory(replaced);

    const auto args = [](const std::string& path) { return R"({"path":)" + json_text(path) + "}"; };
    EXPECT_EQ(f.call("open_downloaded", args(doc)), commands::Reply::null());
    EXPECT_EQ(f.call("open_downloaded", args(tool)),
              error_reply(path_error("programs are not opened from chat")));
    EXPECT_EQ(f.call("reveal_downloaded", args(tool)), commands::Reply::null());
    for (const auto& path : {gone, replaced}) {
        EXPECT_EQ(f.call("open_downloaded", args(path)),
                  error_reply(path_error("the file is gone")));
        EXPECT_EQ(f.call("reveal_downloaded", args(path)),
                  error_reply(path_error("the file is gone")));
    }
    for (const auto& path : {never, std::string("/etc/passwd")}) {
        EXPECT_EQ(f.call("open_downloaded", args(path)),
                  error_reply(path_error("not a file Kestro downloaded")));
        EXPECT_EQ(f.call("reveal_downloaded", args(path)),
                  error_reply(path_error("not a file Kestro downloaded")));
    }
    // Compared as paths: a doubled separator names the same file.
    const std::string doubled = (f.folder.string() + "//doc.txt");
    EXPECT_EQ(f.call("open_downloaded", args(doubled)), commands::Reply::null());

    // One answer per path in the order asked; a path that is gone or unknown counts as false and
    // raises no error.
    EXPECT_EQ(
        f.call("downloads_present", R"({"paths":[)" + json_text(doc) + "," + json_text(gone) + "," +
                                        json_text(replaced) + "," + json_text(never) + "]}"),
        commands::Reply::ok("[true,false,false,false]"));
    EXPECT_EQ(f.call("downloads_present", R"({"paths":[]})"), commands::Reply::ok("[]"));

    // Only the saved, present, non-program files reached the opener.
    EXPECT_EQ(f.desktop.actions_seen(),
              (std::vector<std::string>{"open file " + doc, "reveal file " + tool,
                                        "open file " + doubled}));
}

}  // namespace
}  // namespace kestro_desktop::commands
