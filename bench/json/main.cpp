// json_bench: decodes generated documents of message-like records, from a REST page (14 KB) to
// 50 MB, with our layer (bytes path, every check on), with Boost.JSON and with simdjson's
// on-demand API, checks that all three agree, and prints a table of the best rate of each: once
// with each decoder timed alone, once with the decoders taking turns.
//
//   json_bench [--runs N] [--records N,N,...] [--only kestro|boost|simdjson]
//
// --only times a single decoder (after the agreement check), for profiling.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <string>
#include <vector>

#include "document.hpp"
#include "message.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bench::Decoded decode_ours(std::string_view document) {
    bench::Decoded out;
    auto r = protocol::json::from_bytes<std::vector<bench::Msg>>(document);
    if (r) {
        out.msgs = std::move(*r);
    } else {
        out.error = r.error().text();
    }
    return out;
}

using Decoder = std::function<bench::Decoded()>;

double timed(const Decoder& decode) {
    auto start = Clock::now();
    bench::Decoded d = decode();
    auto stop = Clock::now();
    if (!d.error.empty()) {
        std::fprintf(stderr, "decode failed: %s\n", d.error.c_str());
        std::exit(1);
    }
    return std::chrono::duration<double>(stop - start).count();
}

// Best wall time of one decode, in seconds, per decoder. Interleaved, the decoders take turns
// within each round, so that a busy machine slows them alike, but each one finds the caches as
// the others left them; alone, each one runs all its rounds before the next starts. Freeing the
// records is left out of the time; freeing a peer's intermediate tree is part of its decode.
std::vector<double> best_of(int runs, const std::vector<Decoder>& decoders, bool interleaved) {
    std::vector<double> best(decoders.size(), 1e300);
    if (interleaved) {
        for (int i = 0; i < runs; ++i)
            for (std::size_t k = 0; k < decoders.size(); ++k)
                best[k] = std::min(best[k], timed(decoders[k]));
    } else {
        for (std::size_t k = 0; k < decoders.size(); ++k)
            for (int i = 0; i < runs; ++i) best[k] = std::min(best[k], timed(decoders[k]));
    }
    return best;
}

bool agree(const char* name, const bench::Decoded& ours, const bench::Decoded& theirs) {
    if (!theirs.error.empty()) {
        std::fprintf(stderr, "%s failed: %s\n", name, theirs.error.c_str());
        return false;
    }
    if (theirs.msgs.size() != ours.msgs.size()) {
        std::fprintf(stderr, "%s read %zu records, we read %zu\n", name, theirs.msgs.size(),
                     ours.msgs.size());
        return false;
    }
    auto [a, b] = std::mismatch(ours.msgs.begin(), ours.msgs.end(), theirs.msgs.begin());
    if (a != ours.msgs.end()) {
        std::fprintf(stderr, "%s differs from ours at record %zu: %s\n", name,
                     static_cast<std::size_t>(a - ours.msgs.begin()),
                     protocol::json::to_json(*b).c_str());
        return false;
    }
    return true;
}

std::string_view text_arg(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return {};
}

int arg(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
    }
    return fallback;
}

std::vector<std::size_t> list_arg(int argc, char** argv, const char* name,
                                  std::vector<std::size_t> fallback) {
    const std::string_view text = text_arg(argc, argv, name);
    if (text.empty()) return fallback;
    std::vector<std::size_t> out;
    std::string item;
    for (char c : std::string(text) + ",") {
        if (c != ',') {
            item += c;
        } else if (!item.empty()) {
            if (const long long v = std::atoll(item.c_str()); v > 0) out.push_back(v);
            item.clear();
        }
    }
    return out.empty() ? fallback : out;
}

// About 50 records make a 14 KB page, 180,000 a 50 MB document.
const std::vector<std::size_t> kSizes = {50, 200, 500, 2'000, 10'000, 20'000, 50'000, 180'000};

}  // namespace

int main(int argc, char** argv) {
    // Memory freed after one decode stays with the process for the next:
    // otherwise every run pays for handing pages back to the system and
    // faulting them in again, and the figures measure the kernel.
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    // Small documents get more rounds, so that each decoder decodes about 200 MB in all.
    const int min_runs = arg(argc, argv, "--runs", 5);
    const std::vector<std::size_t> sizes = list_arg(argc, argv, "--records", kSizes);
    const std::string_view only = text_arg(argc, argv, "--only");
    if (!only.empty() && only != "kestro" && only != "boost" && only != "simdjson") {
        std::fprintf(stderr, "--only: kestro, boost or simdjson\n");
        return 2;
    }
    std::printf("simdjson on-demand compiled for the %s kernel (runtime dispatch would pick %s)\n",
                bench::SimdjsonDecoder::kernel().c_str(),
                bench::SimdjsonDecoder::best_kernel().c_str());
    if (only.empty()) {
        std::printf("MB/s (1 MB = 10^6 bytes), best round; ratios are ours over theirs\n");
        std::printf(
            "| records | size | runs | kestro | simdjson | Boost.JSON | /simdjson alone | "
            "/Boost alone | /simdjson interleaved | /Boost interleaved |\n");
        std::printf("|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    }
    bool met = true;
    for (std::size_t records : sizes) {
        const std::string document = bench::generate_document(records);
        const double mb = static_cast<double>(document.size()) / 1e6;
        bench::SimdjsonDecoder simdjson;
        simdjson.load(document);

        bench::Decoded ours = decode_ours(document);
        if (!ours.error.empty()) {
            std::fprintf(stderr, "our decode failed: %s\n", ours.error.c_str());
            return 1;
        }
        if (!agree("Boost.JSON", ours, bench::decode_boost(document)) ||
            !agree("simdjson", ours, simdjson.decode())) {
            return 1;
        }
        const int runs = std::clamp(static_cast<int>(200.0 / mb), min_runs, 5'000);

        std::vector<std::pair<std::string_view, Decoder>> decoders = {
            {"kestro", [&] { return decode_ours(document); }},
            {"simdjson", [&] { return simdjson.decode(); }},
            {"boost", [&] { return bench::decode_boost(document); }},
        };
        if (!only.empty()) {
            std::erase_if(decoders, [&](const auto& d) { return d.first != only; });
            const double best = best_of(runs, {decoders[0].second}, false)[0];
            std::printf("%s, %zu records (%.1f KB), %d runs: %.1f MB/s\n", decoders[0].first.data(),
                        records, mb * 1e3, runs, mb / best);
            continue;
        }
        std::vector<Decoder> all;
        for (const auto& d : decoders) all.push_back(d.second);
        const std::vector<double> alone = best_of(runs, all, false);
        const std::vector<double> turns = best_of(runs, all, true);
        char size[32];
        if (mb < 1)
            std::snprintf(size, sizeof size, "%.1f KB", mb * 1e3);
        else
            std::snprintf(size, sizeof size, "%.1f MB", mb);
        std::printf("| %zu | %s | %d | %.0f | %.0f | %.0f | %.2fx | %.2fx | %.2fx | %.2fx |\n",
                    records, size, runs, mb / alone[0], mb / alone[1], mb / alone[2],
                    alone[1] / alone[0], alone[2] / alone[0], turns[1] / turns[0],
                    turns[2] / turns[0]);
        std::fflush(stdout);
        met = met && alone[1] / alone[0] >= 1 && alone[2] / alone[0] >= 2;
    }
    if (only.empty())
        std::printf("goal (alone: >= simdjson on-demand and >= 2x Boost.JSON at every size): %s\n",
                    met ? "met" : "not met");
    return 0;
}
