// Downloads held to what the program may take: past the largest file, past what the downloads
// under way leave of their joint bound, and past the free space of the folder's disk, each
// refused as what it is and leaving no file behind.
#include "client_core/transfers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "client_core/session.hpp"
#include "signed_in_client.hpp"
#include "support/fake_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using client_core::ClientError;
using client_core::transfers::kDiskMargin;
using kestro::test::Reply;

using Saved = std::expected<fs::path, ClientError>;

// A reply that announces `length` bytes, sends `sent` of them and then holds the connection.
Reply announcing(std::uint64_t length, std::size_t sent = 10) {
    Reply r = Reply::text(200, std::string(sent, 'a'));
    r.headers.push_back({"Content-Length", std::to_string(length)});
    r.fault = kestro::test::Fault::Freeze;
    r.fault_after_body_bytes = sent;
    return r;
}

// A reply of `bytes` bytes without a length, in pieces.
Reply unannounced(std::size_t bytes) {
    Reply r = Reply::text(200, std::string(bytes, 'b'));
    r.chunked = true;
    r.chunk_size = 16 << 10;
    return r;
}

std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(folder, ignored))
        total += e.is_regular_file(ignored) ? e.file_size(ignored) : 0;
    return total;
}

// A signed-in core whose downloads go to a folder of their own, on a disk of `disk` free bytes
// less what the folder holds.
struct DownloadSetup {
    kestro::test::FakeServer server;
    fs::path folder =
        fs::temp_directory_path() / ("kestro-downloads-" + std::to_string(std::random_device{}()));
    std::atomic<std::uint64_t> disk{1ull << 40};
    std::optional<client_core::Client> client;
    std::optional<client_core::Receiver<client_core::GatewayCommand>> gateway_commands;  // unread

    DownloadSetup() {
        fs::create_directories(folder);
        auto config = client_core::testing::test_config(
            std::make_shared<client_core::testing::MemoryStorage>());
        config.free_space = [this](const fs::path& in) -> std::optional<std::uint64_t> {
            const std::uint64_t used = folder_bytes(in);
            return disk > used ? disk - used : 0;
        };
        client = *client_core::Client::create(std::move(config));
        auto [active, commands] = client_core::session::begin(
            *client_core::testing::inner(*client), server.url(), protocol::rest::Secret("tok"));
        gateway_commands.emplace(std::move(commands));
    }
    ~DownloadSetup() {
        server.drop_connections(true);
        client_core::testing::shut_down(*client);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::future<Saved> start(const std::string& path) {
        return asio::co_spawn(client_core::testing::runtime(*client)->executor(),
                              client_core::transfers::download_attachment(
                                  *client, server.url() + path, "file.bin", folder),
                              asio::use_future);
    }
    Saved download(const std::string& path) {
        auto pending = start(path);
        if (pending.wait_for(20s) != std::future_status::ready)
            return std::unexpected(ClientError::protocol("no answer"));
        return pending.get();
    }
    // Waits until the running downloads hold `bytes` together.
    bool held(std::uint64_t bytes) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (client_core::testing::inner(*client)->downloads.held() != bytes) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    bool folder_empty() const { return fs::is_empty(folder); }
};

std::uint32_t code_of(const Saved& saved) {
    return saved ? 0 : saved.error().code();
}

TEST(DownloadBounds, AFileAnnouncedPastTheLargestIsTooLargeNotUnreachable) {
    DownloadSetup s;
    s.server.on("GET", "/v1/attachments/1/huge.bin", announcing(11ull << 30));
    const Saved saved = s.download("/v1/attachments/1/huge.bin");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), ClientError::too_large("the file is larger than 10.0 GiB"));
    EXPECT_EQ(saved.error().code(), 10012u);
    EXPECT_TRUE(s.folder_empty());
}

TEST(DownloadBounds, DownloadsPastTheJointBoundAreRefusedUntilOneEnds) {
    DownloadSetup s;
    s.server.on("GET", "/v1/attachments/1/six.bin", announcing(6ull << 30));
    s.server.on("GET", "/v1/attachments/2/small.bin", Reply::text(200, "small"));
    s.server.on("GET", "/v1/attachments/3/endless.bin", unannounced(200'000));

    auto first = s.start("/v1/attachments/1/six.bin");
    ASSERT_TRUE(s.held(6ull << 30));
    // 6 GiB beside 6 GiB, on the announced length, before a file is made.
    const Saved second = s.download("/v1/attachments/1/six.bin");
    EXPECT_EQ(code_of(second), 10012u);
    // Without a length, as its bytes pass what the first one leaves.
    s.server.on("GET", "/v1/attachments/4/nearly.bin",
                announcing((10ull << 30) - (6ull << 30) - 100'000));
    auto nearly = s.start("/v1/attachments/4/nearly.bin");
    ASSERT_TRUE(s.held((10ull << 30) - 100'000));
    const Saved endless = s.download("/v1/attachments/3/endless.bin");
    ASSERT_FALSE(endless);
    EXPECT_EQ(
        endless.error(),
        ClientError::too_large("the downloads under way would hold more than 10.0 GiB together"));
    // What is left still takes a small file.
    const Saved small = s.download("/v1/attachments/2/small.bin");
    ASSERT_TRUE(small) << client_core::to_string(small.error());
    EXPECT_EQ(fs::file_size(*small), 5u);

    // Once the held downloads end, their share is free again.
    s.server.drop_connections(true);
    EXPECT_EQ(first.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(nearly.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(s.held(0));
    fs::remove(*small);
    EXPECT_TRUE(s.folder_empty());
    const Saved again = s.download("/v1/attachments/3/endless.bin");
    ASSERT_TRUE(again) << client_core::to_string(again.error());
    EXPECT_EQ(fs::file_size(*again), 200'000u);
}

TEST(DownloadBounds, AFileTheDiskCannotHoldIsRefusedOrStopped) {
    DownloadSetup s;
    s.disk = kDiskMargin + 100'000;
    s.server.on("GET", "/v1/attachments/1/big.bin", announcing(100'001));
    s.server.on("GET", "/v1/attachments/2/fits.bin", Reply::text(200, std::string(90'000, 'f')));
    s.server.on("GET", "/v1/attachments/3/endless.bin", unannounced(300'000));

    // On the announced length, before a file is made.
    const Saved big = s.download("/v1/attachments/1/big.bin");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().code(), 10013u);
    EXPECT_TRUE(s.folder_empty());
    // Without a length, once its bytes would leave less than the margin.
    const Saved endless = s.download("/v1/attachments/3/endless.bin");
    EXPECT_EQ(code_of(endless), 10013u);
    EXPECT_TRUE(s.folder_empty());
    // What fits still comes.
    const Saved fits = s.download("/v1/attachments/2/fits.bin");
    ASSERT_TRUE(fits) << client_core::to_string(fits.error());
    EXPECT_EQ(fs::file_size(*fits), 90'000u);
    EXPECT_TRUE(s.held(0));
}

}  // namespace
