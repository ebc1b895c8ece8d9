// What the audio device tests and the latency benchmark share on the private PulseAudio server
// that run-pulse-test.sh starts: a paced tone (or click) written into the microphone's FIFO,
// a recorder of a sink's monitor, child processes whose output is collected (pactl subscribe),
// and pactl calls.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/audio/engine.hpp"
#include "media_engine/audio/processor.hpp"
#include "media_engine/audio/pulse.hpp"
#include "media_engine/audio/streams.hpp"

extern char** environ;

namespace kestro_pulse_test {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v)
        throw std::runtime_error(std::string(name) + " is not set: run under run-pulse-test.sh");
    return v;
}

// Runs a shell command and returns what it printed; throws when it fails.
inline std::string sh(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("popen: " + command);
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
    return out;
}

// Writes 48 kHz mono s16le into the microphone's FIFO in real time, 10 ms at a time, while it
// lives. The tone's frequency and amplitude may change at any time; a write that fails (the
// source was unloaded) is retried on a newly opened FIFO.
class FifoTone {
  public:
    FifoTone(double hz, double amplitude) : hz_(hz), amplitude_(amplitude) {
        signal(SIGPIPE, SIG_IGN);
        path_ = env("KESTRO_TEST_MIC_FIFO");
        thread_ = std::thread([this] { run(); });
    }
    ~FifoTone() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    void set(double hz, double amplitude) {
        hz_ = hz;
        amplitude_ = amplitude;
    }
    // The next chunk starts with one full-scale sample in silence; returns when that chunk was
    // written, with the time of writing.
    std::chrono::steady_clock::time_point click() {
        click_done_ = false;
        click_ = true;
        while (!click_done_) std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::lock_guard lock(mutex_);
        return clicked_at_;
    }

  private:
    void run() {
        constexpr std::size_t kChunk = 480;
        std::vector<std::int16_t> chunk(kChunk);
        double phase = 0;
        auto deadline = std::chrono::steady_clock::now();
        while (!stop_) {
            const bool click = click_.exchange(false);
            const double step = 2 * std::numbers::pi * hz_.load() / 48'000.0;
            for (std::size_t i = 0; i < kChunk; ++i) {
                const double v = click ? (i == 0 ? 0.9 : 0.0) : amplitude_.load() * std::sin(phase);
                chunk[i] = static_cast<std::int16_t>(std::lround(v * 32767.0));
                phase = std::fmod(phase + step, 2 * std::numbers::pi);
            }
            write_chunk(chunk);
            if (click) {
                {
                    std::lock_guard lock(mutex_);
                    clicked_at_ = std::chrono::steady_clock::now();
                }
                click_done_ = true;
            }
            // A late wake-up writes the chunks it missed at once, as a sound card's driver
            // hands over what it captured meanwhile: the microphone loses nothing to load.
            deadline += std::chrono::milliseconds(10);
            if (deadline > std::chrono::steady_clock::now()) std::this_thread::sleep_until(deadline);
        }
    }
    void write_chunk(const std::vector<std::int16_t>& chunk) {
        if (fd_ < 0) fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        const auto bytes = static_cast<ssize_t>(chunk.size() * sizeof(std::int16_t));
        if (::write(fd_, chunk.data(), static_cast<std::size_t>(bytes)) < 0 && errno != EAGAIN) {
            close(fd_);
            fd_ = -1;
        }
    }

    std::string path_;
    std::atomic<double> hz_;
    std::atomic<double> amplitude_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> click_{false};
    std::atomic<bool> click_done_{false};
    std::mutex mutex_;
    std::chrono::steady_clock::time_point clicked_at_;
    int fd_ = -1;
    std::thread thread_;
};

// A child process whose standard output is collected until `stop`.
class Child {
  public:
    explicit Child(std::vector<std::string> argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("cannot start " + argv[0]);
        }
        fd_ = fds[0];
        reader_ = std::thread([this] {
            char buf[4096];
            while (true) {
                const ssize_t n = read(fd_, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                out_.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    std::string output() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    // Ends the child and returns all it wrote.
    std::string stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            reader_.join();
            close(fd_);
        }
        return output();
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string out_;
};

// Records a source (a sink's monitor) as 48 kHz mono floats, with the time each read's first
// sample was taken.
class Recorder {
  public:
    struct Block {
        std::size_t start;  // index of the first sample of one read
        std::chrono::nanoseconds taken;  // when that sample was taken (steady clock)
    };
    explicit Recorder(const std::string& source) {
        auto connection = media_engine::audio::pulse::Connection::open();
        if (!connection) throw std::runtime_error(connection.error().text());
        media_engine::audio::pulse::Stream::Callbacks callbacks;
        callbacks.on_record = [this](std::span<const float> samples,
                                     std::optional<media_engine::audio::pulse::Stream::Times> t) {
            std::lock_guard lock(mutex_);
            // The pieces of one read share its time, which is the first piece's.
            if (t && (blocks_.empty() || blocks_.back().taken != t->io)) {
                blocks_.push_back({samples_.size(), t->io});
            }
            samples_.insert(samples_.end(), samples.begin(), samples.end());
        };
        auto stream = media_engine::audio::pulse::Stream::open(
            *connection, media_engine::audio::pulse::Stream::Direction::Record, source, 48'000, 1,
            std::chrono::microseconds(10'000), std::move(callbacks), std::chrono::seconds(3));
        if (!stream) throw std::runtime_error(stream.error().text());
        stream_ = std::move(*stream);
    }
    std::vector<float> stop() {
        stream_.reset();
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::vector<float> snapshot() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::vector<Block> blocks() {
        std::lock_guard lock(mutex_);
        return blocks_;
    }

  private:
    std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<Block> blocks_;
    std::unique_ptr<media_engine::audio::pulse::Stream> stream_;
};

// The engine without processing modules: frames pass through the gate alone.
class NoModules final : public media_engine::audio::ModuleFactory {
  public:
    std::unique_ptr<media_engine::audio::AudioModule> make_module(
        const media_engine::audio::AudioModule::Switches&) override {
        return nullptr;
    }
    std::unique_ptr<media_engine::audio::Denoiser> make_denoiser() override { return nullptr; }
};

// Stands in for the media server: what the engine sends comes back as the remote audio, on both
// sides, at most `frames` engine frames behind.
class Loopback final : public media_engine::audio::MicrophoneSource,
                       public media_engine::audio::PlayoutPuller {
  public:
    explicit Loopback(std::size_t frames = 4) : limit_(frames * media_engine::audio::kFrameSamples) {}
    void capture_frame(std::span<const std::int16_t> samples) override {
        std::lock_guard lock(mutex_);
        queued_.insert(queued_.end(), samples.begin(), samples.end());
        while (queued_.size() > limit_) queued_.pop_front();
    }
    void pull(std::span<std::int16_t, media_engine::audio::kOutputBlockSamples> block) noexcept
        override {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < media_engine::audio::kOutputFramesPerBlock; ++i) {
            std::int16_t s = 0;
            if (!queued_.empty()) {
                s = queued_.front();
                queued_.pop_front();
            }
            block[2 * i] = block[2 * i + 1] = s;
        }
    }

  private:
    std::size_t limit_;
    std::mutex mutex_;
    std::deque<std::int16_t> queued_;
};

}  // namespace kestro_pulse_test
