/*
 * Checks the desktop configuration's defaults, its failure when no config directory can be found,
 * and the user agent text built for an application. The tests that depend on the environment pin
 * it with a scoped guard before they build the configuration, so the directory it resolves does
 * not vary with the machine. The platform part of the expected user agent is put together once,
 * per architecture, and used by both user agent checks.
 */
#include "client_core/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "client_core/storage.hpp"

namespace {

using namespace client_core;
using namespace std::chrono_literals;

// Sets one variable for the test's duration.
class ScopedEnv {
  public:
    // The old value is copied before the variable changes, because a later setenv or unsetenv may
    // invalidate the pointer from getenv. A null value removes the variable. Only the name's
    // pointer is kept, so it must outlive the object.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (saved_) {
            ::setenv(name_, saved_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> saved_;
};

std::string expected_platform() {
#if defined(__x86_64__)
    return "linux; x86_64";
#elif defined(__aarch64__)
    return "linux; aarch64";
#else
    return std::string("linux; ") + std::string(arch_word());
#endif
}

TEST(ClientConfig, DesktopDefaults) {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    auto config = ClientConfig::desktop("Kestro");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->user_agent, "kestro-client/0.0.0 (" + expected_platform() + ")");
    EXPECT_EQ(config->request_timeout, 15s);
    EXPECT_EQ(config->connect_timeout, 10s);
    EXPECT_EQ(config->gateway_backoff_min, 500ms);
    EXPECT_EQ(config->gateway_backoff_max, 30s);
    EXPECT_EQ(config->outbox_backoff_min, 1s);
    EXPECT_EQ(config->outbox_backoff_max, 30s);
    EXPECT_EQ(config->ready_timeout, 10s);
    EXPECT_EQ(config->voice_rejoin_window, 120s);
    EXPECT_EQ(config->typing_interval, 8s);
    EXPECT_EQ(config->audio_backend.debug_name(), "Devices");
    EXPECT_EQ(config->message_window, 200u);

    auto* storage = dynamic_cast<OsStorage*>(config->storage.get());
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(storage->service(), "Kestro");
    EXPECT_EQ(storage->directory(), "/cfg/Kestro");
}

TEST(ClientConfig, DesktopWithoutConfigDirectoryFails) {
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    // HOME goes too, since the XDG convention falls back to a directory below it.
    ScopedEnv home("HOME", nullptr);
    auto config = ClientConfig::desktop("Kestro");
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), ClientError::storage("no config directory on this system"));
}

TEST(ClientConfig, AppUserAgent) {
    EXPECT_EQ(ClientConfig::app_user_agent("Kestro", "0.1.21"),
              "Kestro/0.1.21 (" + expected_platform() + ")");
}

}  // namespace
