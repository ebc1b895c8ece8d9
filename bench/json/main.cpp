// json_bench: decodes one generated document of message-like records with our
// layer (bytes path, every check on), with Boost.JSON and with simdjson's
// on-demand API, checks that all three agree, and prints the best rate of each.
//
//   json_bench [--runs N] [--records N] [--only kestro|boost|simdjson]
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

// Best wall time of one decode, in seconds, per decoder. The decoders take
// turns within each round, so that a busy machine slows them alike. Freeing
// the records is left out of the time; freeing a peer's intermediate tree is
// part of its decode.
std::vector<double> best_of(int runs, const std::vector<std::function<bench::Decoded()>>& decoders) {
    std::vector<double> best(decoders.size(), 1e300);
    for (int i = 0; i < runs; ++i) {
        for (std::size_t k = 0; k < decoders.size(); ++k) {
            auto start = Clock::now();
            bench::Decoded d = decoders[k]();
            auto stop = Clock::now();
            best[k] = std::min(best[k], std::chrono::duration<double>(stop - start).count());
            if (!d.error.empty()) {
                std::fprintf(stderr, "decode failed: %s\n", d.error.c_str());
                std::exit(1);
            }
        }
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

}  // namespace

int main(int argc, char** argv) {
    // Memory freed after one decode stays with the process for the next:
    // otherwise every run pays for handing pages back to the system and
    // faulting them in again, and the figures measure the kernel.
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    const int runs = arg(argc, argv, "--runs", 20);
    const int records = arg(argc, argv, "--records", 20000);

    const std::string document = bench::generate_document(static_cast<std::size_t>(records));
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
    std::printf("document: %d records, %.2f MB (%zu bytes); the three decodes agree\n", records, mb,
                document.size());

    struct Entry {
        std::string_view name;
        const char* label;
        std::function<bench::Decoded()> decode;
    };
    std::vector<Entry> entries = {
        {"kestro", "kestro json, from_bytes", [&] { return decode_ours(document); }},
        {"boost", "Boost.JSON, parse + value_to", [&] { return bench::decode_boost(document); }},
        {"simdjson", "simdjson on-demand", [&] { return simdjson.decode(); }},
    };
    if (std::string_view only = text_arg(argc, argv, "--only"); !only.empty()) {
        std::erase_if(entries, [&](const Entry& e) { return e.name != only; });
        if (entries.empty()) {
            std::fprintf(stderr, "--only: kestro, boost or simdjson\n");
            return 2;
        }
    }
    std::vector<std::function<bench::Decoded()>> decoders;
    for (const Entry& e : entries) decoders.push_back(e.decode);
    const std::vector<double> best = best_of(runs, decoders);

    std::printf("best of %d runs, MB/s (1 MB = 10^6 bytes):\n", runs);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        std::printf("  %-30s %8.1f MB/s  %7.2f ms\n", entries[k].label, mb / best[k], best[k] * 1e3);
    }
    if (entries.size() < 3) return 0;
    const double t_ours = best[0], t_boost = best[1], t_simd = best[2];
    std::printf("ratio kestro / Boost.JSON: %.2fx\n", t_boost / t_ours);
    std::printf("ratio kestro / simdjson:   %.2fx\n", t_simd / t_ours);
    bool met = mb / t_ours >= 300 && t_boost / t_ours >= 1.5;
    std::printf("goal (>= 300 MB/s and >= 1.5x Boost.JSON): %s\n", met ? "met" : "not met");
    return 0;
}
