// The session token in a real Secret Service (gnome-keyring in a private D-Bus session, started
// by keyring_test.sh with a temporary HOME): stored, read, replaced and deleted, and never
// written to any file under HOME.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client_core/storage.hpp"

namespace {

namespace fs = std::filesystem;
using namespace client_core;

fs::path home() {
    const char* h = std::getenv("HOME");
    return h ? fs::path(h) : fs::path();
}

// Every regular file under `root` whose bytes contain `needle`.
std::vector<fs::path> files_containing(const fs::path& root, const std::string& needle) {
    std::vector<fs::path> hits;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (bytes.find(needle) != std::string::npos) hits.push_back(entry.path());
    }
    return hits;
}

class KeyringTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
            << "run through keyring_test.sh, which starts the D-Bus session";
        auto dir = OsStorage::default_dir("Kestro");
        ASSERT_TRUE(dir);
        storage_ = std::make_unique<OsStorage>("Kestro", *dir);
        ASSERT_TRUE(storage_->clear_session());
    }
    void TearDown() override {
        if (storage_) (void)storage_->clear_session();
    }

    std::shared_ptr<Keychain> keychain_ = secret_service_keychain();
    std::unique_ptr<OsStorage> storage_;
};

TEST_F(KeyringTest, StoresReadsReplacesAndDeletesTheEntry) {
    const std::string first = "kst-first-token-5d1f0c";
    const std::string second = "kst-second-token-9a7e22";

    ASSERT_TRUE(storage_->save_session({"https://one.example", protocol::rest::Secret(first), std::nullopt}));
    auto entry = keychain_->read("Kestro", "session");
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(*entry, first);
    auto loaded = storage_->load_session();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->token.expose(), first);
    EXPECT_EQ((*loaded)->server_url, "https://one.example");

    // One entry per service and account: a second save replaces the first.
    ASSERT_TRUE(storage_->save_session({"https://two.example", protocol::rest::Secret(second), std::nullopt}));
    loaded = storage_->load_session();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->token.expose(), second);
    EXPECT_EQ((*loaded)->server_url, "https://two.example");

    // Another service's entry is a separate one.
    ASSERT_TRUE(keychain_->write("Kestro-other", "session", "other"));
    EXPECT_EQ(keychain_->read("Kestro", "session").value(), second);
    ASSERT_TRUE(keychain_->remove("Kestro-other", "session"));

    ASSERT_TRUE(storage_->clear_session());
    entry = keychain_->read("Kestro", "session");
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->has_value());
    loaded = storage_->load_session();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    // Deleting what is gone already is success.
    EXPECT_TRUE(storage_->clear_session());
    EXPECT_TRUE(keychain_->remove("Kestro", "session"));
}

TEST_F(KeyringTest, TheTokenNeverReachesAFileUnderHome) {
    const std::string token = "kst-never-on-disk-3c88b1f4";
    ASSERT_TRUE(storage_->save_session({"https://one.example", protocol::rest::Secret(token), std::nullopt}));
    ASSERT_TRUE(storage_->save_preferences(Preferences{}));
    auto loaded = storage_->load_session();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->token.expose(), token);

    ASSERT_TRUE(fs::exists(storage_->directory() / "session.json"));
    EXPECT_EQ(files_containing(home(), token), std::vector<fs::path>{});
}

}  // namespace
