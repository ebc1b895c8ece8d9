// A Node helper driven by one JSON command per line, answering with one line that starts with
// "@@ " (other lines, such as an SDK's logs, are skipped). For the room client's tests and the
// latency benchmark.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace media_engine::livekit::testing {

namespace json = boost::json;
using namespace std::chrono_literals;

// The Node side: the server and the SDK participant, one JSON command and reply per line.
class NodePeer {
  public:
    // Runs `node script args...` with its stdin and stdout as the command line.
    explicit NodePeer(std::vector<std::string> argv) {
        // A helper that ended must not take us down with it when we write.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        // Built before the fork: the child of a process with other threads may not allocate,
        // as a lock another thread held at the fork stays held in it for ever.
        std::vector<char*> args;
        args.push_back(const_cast<char*>("node"));
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execvp("node", args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~NodePeer() {
        if (pid_ > 0) {
            (void)command({{"cmd", "quit"}}, 10s);
            close(to_);
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        close(from_);
    }

    json::object command(json::object c, std::chrono::milliseconds limit = 30s) {
        const auto text = json::serialize(c) + "\n";
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
        return await_line(limit, json::serialize(c));
    }

    // The next reply, without a command first.
    json::object await_line(std::chrono::milliseconds limit, std::string what = "a reply") {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                auto line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (!line.starts_with("@@ ")) continue;  // the SDK's own log lines
                auto reply = json::parse(line.substr(3)).as_object();
                if (auto* e = reply.if_contains("error"))
                    std::cerr << "node peer: " << json::serialize(*e) << "\n";
                return reply;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                std::cerr << "no answer to " << what << "\n";
                return {};
            }
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const auto n = read(from_, chunk, sizeof chunk);
            if (n <= 0) {
                std::cerr << "the node peer ended\n";
                return {};
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
};

}  // namespace media_engine::livekit::testing
