// Uploads sent in parts: parts join in order into one file the upload then hands over whole,
// a part must start where the upload ends, the limits hold for a part and for the upload, ids
// are unguessable and die with their upload, an abandoned upload's file is let go at its time,
// and one budget of files and bytes holds across the uploads the core is sending.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>

#include "upload_spools.hpp"

namespace kestro_desktop::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A part of `size` bytes, each byte telling its place in the whole upload, handed over in
// pieces of at most 1000; `fail_after` makes the read fail once that many bytes are handed.
struct Part {
    std::uint64_t from;
    std::size_t size;
    std::optional<std::size_t> fail_after;
    std::size_t handed = 0;
    std::ptrdiff_t operator()(char* buffer, std::size_t room) {
        if (fail_after && handed >= *fail_after) return -1;
        const std::size_t n = std::min({room, std::size_t(1000), size - handed});
        for (std::size_t i = 0; i < n; ++i) buffer[i] = byte_at(from + handed + i);
        handed += n;
        return static_cast<std::ptrdiff_t>(n);
    }
    static char byte_at(std::uint64_t at) { return static_cast<char>('a' + at % 23); }
};

std::string expected_bytes(std::uint64_t size) {
    std::string out;
    for (std::uint64_t i = 0; i < size; ++i) out += Part::byte_at(i);
    return out;
}

std::string read_all(client_core::UploadBytes& bytes) {
    std::string out;
    while (auto piece = bytes.next(777)) {
        if (piece->empty()) return out;
        out += *piece;
    }
    return "<unreadable>";
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

constexpr UploadLimits kLimits{.part = 4000, .upload = 10'000, .open = 3, .disk = 25'000};

struct Spools : ::testing::Test {
    fs::path folder = fs::temp_directory_path() /
                      ("kestro-spools-" + std::to_string(std::random_device{}()));
    std::chrono::steady_clock::time_point now{};
    // The wake the spools last asked their owner for: none, or its delay, and when it is due.
    std::optional<std::chrono::steady_clock::duration> wake;
    std::optional<std::chrono::steady_clock::time_point> wake_at;
    UploadSpools spools{folder.string(), kLimits, [this] { return now; },
                        [this](std::optional<std::chrono::steady_clock::duration> delay) {
                            wake = delay;
                            wake_at.reset();
                            if (delay) wake_at = now + *delay;
                        }};

    ~Spools() override {
        spools.clear();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    std::string open() {
        auto id = spools.open();
        EXPECT_TRUE(id) << id.error().text;
        return id.value_or("");
    }
    // Appends the part of `size` bytes that starts at `from`, announced or not.
    std::expected<std::uint64_t, BodyRefusal> append(const std::string& id, std::uint64_t from,
                                                     std::size_t size, bool announced = true,
                                                     std::string_view offset = {}) {
        Part part{from, size, std::nullopt};
        const std::string at = offset.empty() ? std::to_string(from) : std::string(offset);
        return spools.append(id, at, announced ? std::optional<std::uint64_t>(size) : std::nullopt,
                             std::ref(part));
    }
    // The upload's bytes as the core would send them.
    std::string taken(const std::string& id) {
        auto upload = spools.take(id);
        if (!upload) return "<" + upload.error().text + ">";
        return read_all(upload->bytes);
    }
    // Time passes up to the wake asked for, which comes as the owner's main loop would give it.
    void wait_for_wake() {
        ASSERT_TRUE(wake_at);
        now = *wake_at;
        wake.reset();
        wake_at.reset();
        spools.expire();
    }
};

const BodyRefusal kUnknown{404, "no such upload"};

TEST_F(Spools, PartsInOrderMakeOneFileThatIsTakenOnce) {
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "unannounced");
        const auto id = open();
        EXPECT_EQ(append(id, 0, 4000, announced), 4000u);
        EXPECT_EQ(append(id, 4000, 4000, announced), 8000u);
        EXPECT_EQ(append(id, 8000, 1500, announced), 9500u);
        EXPECT_EQ(taken(id), expected_bytes(9500));
        // Taken: the id names nothing any more.
        EXPECT_EQ(append(id, 9500, 10).error(), kUnknown);
        EXPECT_EQ(spools.take(id).error(), kUnknown);
        EXPECT_EQ(spools.count(), 0u);
    }
}

TEST_F(Spools, APartStartsWhereTheUploadEndsOrIsRefused) {
    const auto id = open();
    ASSERT_EQ(append(id, 0, 3000), 3000u);
    const BodyRefusal no_offset{400, "an upload part needs its offset"};
    const struct {
        const char* what;
        std::string offset;
        BodyRefusal refusal;
    } cases[] = {
        {"over what was sent", "0", {409, "the part starts at 0; the upload holds 3000 bytes"}},
        {"inside what was sent", "2999", {409, "the part starts at 2999; the upload holds 3000 bytes"}},
        {"past the end, leaving a hole", "3001",
         {409, "the part starts at 3001; the upload holds 3000 bytes"}},
        {"signed", "+3000", no_offset},
        {"negative", "-1", no_offset},
        {"with a space", " 3000", no_offset},
        {"with more after it", "3000x", no_offset},
        {"not a number", "end", no_offset},
        {"past any number", "99999999999999999999999", no_offset},
    };
    for (const auto& c : cases) {
        Part part{3000, 500, std::nullopt};
        EXPECT_EQ(spools.append(id, c.offset, 500, std::ref(part)).error(), c.refusal) << c.what;
        EXPECT_EQ(part.handed, 0u) << c.what;
    }
    Part part{3000, 500, std::nullopt};
    EXPECT_EQ(spools.append(id, std::nullopt, 500, std::ref(part)).error(), no_offset);
    // None of them touched the upload.
    EXPECT_EQ(append(id, 3000, 500), 3500u);
    EXPECT_EQ(taken(id), expected_bytes(3500));
}

TEST_F(Spools, APartOrAnUploadOverItsLimitIsRefusedAndLeavesTheUploadAsItWas) {
    const BodyRefusal part_over{413, "an upload part over 4000 bytes"};
    const BodyRefusal upload_over{413, "an upload over 10000 bytes"};
    const auto id = open();
    ASSERT_EQ(append(id, 0, 4000), 4000u);
    ASSERT_EQ(append(id, 4000, 4000), 8000u);
    const struct {
        const char* what;
        std::size_t size;
        bool announced;
        BodyRefusal refusal;
        std::size_t read_at_most;
    } cases[] = {
        {"a part announced over its limit", 4001, true, part_over, 0},
        {"a part announced far over", 50'000'000, true, part_over, 0},
        {"a part announced past the upload's limit", 2001, true, upload_over, 0},
        {"a part past the upload's limit", 2001, false, upload_over, 2001},
        {"a part far past the upload's limit", 50'000'000, false, upload_over, 2001},
    };
    for (const auto& c : cases) {
        Part part{8000, c.size, std::nullopt};
        const auto announced = c.announced ? std::optional<std::uint64_t>(c.size) : std::nullopt;
        EXPECT_EQ(spools.append(id, "8000", announced, std::ref(part)).error(), c.refusal)
            << c.what;
        EXPECT_LE(part.handed, c.read_at_most) << c.what;
    }
    // A part that fails half way is undone as well.
    Part failing{8000, 2000, 1000};
    EXPECT_EQ(spools.append(id, "8000", 2000, std::ref(failing)).error(),
              (BodyRefusal{400, "the request body could not be read"}));
    // Up to the limit exactly is fine; one byte more is not.
    EXPECT_EQ(append(id, 8000, 2000), 10'000u);
    EXPECT_EQ(append(id, 10'000, 1, false).error(), upload_over);
    EXPECT_EQ(taken(id), expected_bytes(10'000));

    // An unannounced part over the part's limit, on a fresh upload.
    const auto other = open();
    EXPECT_EQ(append(other, 0, 4001, false).error(), part_over);
    EXPECT_EQ(append(other, 0, 10), 10u);
    EXPECT_EQ(taken(other), expected_bytes(10));
}

TEST_F(Spools, IdsAreUnguessableAndAnUnknownOneNamesNothing) {
    const auto first = open();
    const auto second = open();
    const std::regex hex128("[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match(first, hex128)) << first;
    EXPECT_TRUE(std::regex_match(second, hex128)) << second;
    EXPECT_NE(first, second);
    ASSERT_EQ(append(first, 0, 100), 100u);
    for (const std::string& id : {std::string(), std::string("0"), first.substr(0, 31),
                                 first + "0", std::string(32, '0')}) {
        Part part{0, 100, std::nullopt};
        EXPECT_EQ(spools.append(id, "0", 100, std::ref(part)).error(), kUnknown) << id;
        EXPECT_EQ(part.handed, 0u);
        EXPECT_EQ(spools.take(id).error(), kUnknown) << id;
        spools.cancel(id);
    }
    // The other page's parts went nowhere near these.
    EXPECT_EQ(append(second, 0, 10), 10u);
    EXPECT_EQ(taken(first), expected_bytes(100));
    EXPECT_EQ(taken(second), expected_bytes(10));
}

TEST_F(Spools, AbandonedUploadsLetTheirFilesGo) {
    const std::size_t before = open_descriptors();
    // Cancelled.
    auto id = open();
    ASSERT_EQ(append(id, 0, 1000), 1000u);
    EXPECT_EQ(open_descriptors(), before + 1);
    spools.cancel(id);
    EXPECT_EQ(append(id, 1000, 10).error(), kUnknown);
    EXPECT_EQ(open_descriptors(), before);

    // The page gone.
    const auto a = open();
    const auto b = open();
    ASSERT_EQ(append(a, 0, 1000), 1000u);
    EXPECT_EQ(open_descriptors(), before + 2);
    spools.clear();
    EXPECT_EQ(spools.count(), 0u);
    EXPECT_EQ(spools.take(a).error(), kUnknown);
    EXPECT_EQ(spools.take(b).error(), kUnknown);
    EXPECT_EQ(open_descriptors(), before);

    // Left alone: dropped once it has waited too long for its next part, while one that is
    // still being sent stays.
    const auto idle = open();
    const auto busy = open();
    ASSERT_EQ(append(idle, 0, 100), 100u);
    now += kUploadIdle - 1s;
    ASSERT_EQ(append(busy, 0, 100), 100u);
    now += 2s;
    EXPECT_EQ(append(idle, 100, 100).error(), kUnknown);
    EXPECT_EQ(append(busy, 100, 100), 200u);
    EXPECT_EQ(spools.count(), 1u);
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_EQ(taken(busy), expected_bytes(200));
    EXPECT_EQ(open_descriptors(), before);  // the taken bytes were the descriptor's last holder
}

// Not one more call comes after the last part: the wake alone lets the file go, at its time.
TEST_F(Spools, AnAbandonedUploadIsDroppedAtItsTimeWithoutAnotherCall) {
    const std::size_t before = open_descriptors();
    const auto first = open();
    ASSERT_EQ(append(first, 0, 100), 100u);
    EXPECT_EQ(wake, std::chrono::steady_clock::duration(kUploadIdle));
    now += 4min;
    const auto second = open();
    EXPECT_EQ(wake, std::chrono::steady_clock::duration(kUploadIdle));  // still the first's
    EXPECT_EQ(spools.files_held(), 2u);

    wait_for_wake();
    EXPECT_EQ(spools.count(), 1u);
    EXPECT_EQ(spools.bytes_held(), 0u);
    EXPECT_EQ(spools.files_held(), 1u);
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_EQ(wake, std::chrono::steady_clock::duration(4min));  // now the second's

    wait_for_wake();
    EXPECT_EQ(spools.count(), 0u);
    EXPECT_EQ(spools.files_held(), 0u);
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(wake, std::nullopt);
    EXPECT_EQ(append(first, 100, 10).error(), kUnknown);
    EXPECT_EQ(append(second, 0, 10).error(), kUnknown);

    // A wake that comes before anything is due drops nothing and asks for the rest.
    const auto third = open();
    now += kUploadIdle - 1s;
    spools.expire();
    EXPECT_EQ(spools.count(), 1u);
    EXPECT_EQ(wake, std::chrono::steady_clock::duration(1s));
    wait_for_wake();
    EXPECT_EQ(spools.count(), 0u);
}

// The files the core holds while it sends them count as the open ones do, by files and by
// bytes, until it lets them go; an upload sent in one request counts the same.
TEST_F(Spools, OneBudgetHoldsAcrossTheUploadsTheCoreSends) {
    const std::size_t before = open_descriptors();
    const auto fill = [&](const std::string& id, std::uint64_t size) {
        for (std::uint64_t at = 0; at < size; at += 4000)
            ASSERT_EQ(append(id, at, std::min<std::uint64_t>(4000, size - at)),
                      std::min<std::uint64_t>(at + 4000, size));
    };
    const auto a = open();
    fill(a, 10'000);
    auto sent_a = spools.take(a);
    ASSERT_TRUE(sent_a);
    const auto b = open();
    fill(b, 10'000);
    auto sent_b = spools.take(b);
    ASSERT_TRUE(sent_b);
    EXPECT_EQ(spools.count(), 0u);
    EXPECT_EQ(spools.files_held(), 2u);
    EXPECT_EQ(spools.bytes_held(), 20'000u);

    const BodyRefusal too_many{503, "too many uploads at once"};
    const BodyRefusal too_large{503, "the uploads at once would hold too many bytes"};
    const auto c = open();
    ASSERT_EQ(append(c, 0, 4000), 4000u);
    for (const bool announced : {true, false}) {
        Part part{4000, 4000, std::nullopt};
        EXPECT_EQ(spools.append(c, "4000", announced ? std::optional<std::uint64_t>(4000)
                                                     : std::nullopt,
                                std::ref(part))
                      .error(),
                  too_large);
        EXPECT_EQ(part.handed, 0u);
    }
    EXPECT_EQ(append(c, 4000, 1000), 5000u);  // up to the budget exactly
    EXPECT_EQ(spools.bytes_held(), 25'000u);
    EXPECT_EQ(spools.open().error(), too_many);
    Part small{0, 10, std::nullopt};
    EXPECT_EQ(spools.whole(10, std::ref(small)).error(), too_many);
    EXPECT_EQ(small.handed, 0u);

    // The core has sent the first file and closed it: its share is free again.
    sent_a = std::unexpected(kUnknown);
    EXPECT_EQ(spools.files_held(), 2u);
    EXPECT_EQ(spools.bytes_held(), 15'000u);
    Part whole{0, 3000, std::nullopt};
    auto one_request = spools.whole(3000, std::ref(whole));
    ASSERT_TRUE(one_request);
    EXPECT_EQ(read_all(*one_request), expected_bytes(3000));
    EXPECT_EQ(spools.files_held(), 3u);
    EXPECT_EQ(spools.bytes_held(), 18'000u);

    sent_b = std::unexpected(kUnknown);
    one_request = std::unexpected(kUnknown);
    spools.cancel(c);
    EXPECT_EQ(spools.files_held(), 0u);
    EXPECT_EQ(spools.bytes_held(), 0u);
    EXPECT_EQ(open_descriptors(), before);
    // A part that fails gives back what it took.
    const auto d = open();
    Part failing{0, 3000, 1000};
    EXPECT_EQ(spools.append(d, "0", std::nullopt, std::ref(failing)).error(),
              (BodyRefusal{400, "the request body could not be read"}));
    EXPECT_EQ(spools.bytes_held(), 0u);
}

// Once taken, the id still reaches the upload: a cancel sets the flag the core's sending
// watches, and the id names nothing once the core has let the file go.
TEST_F(Spools, ACancelReachesAnUploadTheCoreSends) {
    const auto id = open();
    ASSERT_EQ(append(id, 0, 100), 100u);
    auto sent = spools.take(id);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(sent->cancelled);
    EXPECT_FALSE(sent->cancelled->value());
    spools.cancel(id);
    EXPECT_TRUE(sent->cancelled->value());

    const auto other = open();
    ASSERT_EQ(append(other, 0, 100), 100u);
    auto done = spools.take(other);
    ASSERT_TRUE(done);
    const auto flag = done->cancelled;
    done = std::unexpected(kUnknown);  // sent, and the file closed
    spools.cancel(other);
    EXPECT_FALSE(flag->value());
    EXPECT_EQ(spools.files_held(), 1u);  // the first, still held by its bytes

    // The page is gone: what the core still sends for it is stopped too.
    const auto last = open();
    auto sending = spools.take(last);
    ASSERT_TRUE(sending);
    spools.clear();
    EXPECT_TRUE(sending->cancelled->value());
}

}  // namespace
}  // namespace kestro_desktop::bridge
