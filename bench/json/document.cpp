/*
 * Builds a JSON array as text by appending to a single string, one record per loop turn. For each
 * record one draw from a seeded generator supplies the bits that pick ids, texts and kinds, and
 * further draws decide which optional parts appear. The generator's state runs through the whole
 * document, so adding, removing or reordering a draw changes everything generated after it. Table
 * entries are copied in verbatim and must already be valid JSON pieces.
 */
#include "document.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace bench {

namespace {

// Texts as they stand in the document, escapes included: quotes, backslashes,
// line breaks, \u escapes with a surrogate pair, raw multi-byte UTF-8.
constexpr std::array<std::string_view, 8> kContents = {
    R"(Merhaba \"dünya\"! Toplantı 14:30'da.)",
    R"(first line\nsecond line\twith a tab and a \\)",
    R"(ship it \ud83d\ude80 \u00e7ok g\u00fczel!)",
    R"(Plain message with ordinary words, nothing special.)",
    R"(Çok güzel olmuş 👍 — görüşürüz!)",
    R"(see C:\\Users\\kestro\\notes.txt or https://example.com/a?b=c)",
    R"(ok)",
    R"(lol)",
};

// The quotes belong to the entries, so that a bare null can stand among the strings.
constexpr std::array<std::string_view, 6> kDisplayNames = {
    R"("Zeynep Şahin")", R"("Çağrı Öztürk")", R"("İlker Güneş")",
    R"(null)",           R"("Ren\u00e9e \"R\" M.")", R"("Ayşe Yılmaz")",
};

// Each name must also be in kKindNames, or decode_boost fails with "unknown variant".
constexpr std::array<std::string_view, 3> kKinds = {"default", "reply", "system"};

// A small fixed-seed generator: the same document on every run and machine.
struct Lcg {
    std::uint64_t state;
    std::uint64_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of a generator modulo a power of two repeat after short periods, so they
        // are dropped; 31 bits remain.
        return state >> 33;
    }
};

void id(std::string& out, std::uint64_t value) {
    out += '"';
    out += std::to_string(value);
    out += '"';
}

}  // namespace

std::string generate_document(std::size_t records) {
    Lcg rng{42};
    constexpr std::uint64_t kEpochId = 1'180'000'000'000'000'000ULL;
    constexpr std::uint64_t kEpochMs = 1'700'000'000'000ULL;
    std::string out;
    out.reserve(records * 280);
    out += '[';
    for (std::size_t i = 0; i < records; ++i) {
        // The comma goes before every record but the first, so zero records give "[]".
        if (i) out += ',';
        // Independent draws decide which of the optional parts a record has.
        std::uint64_t r = rng.next();
        // Each call uses up one draw, whatever the outcome; chance(20) holds for remainders 0 to
        // 19.
        auto chance = [&](unsigned percent) { return rng.next() % 100 < percent; };
        out += R"({"id":)";
        // The step of 4,194,304 exceeds the largest random part, 65,535, so ids are unique and
        // rise with i.
        id(out, kEpochId + i * 4'194'304 + (r & 0xFFFF));
        out += R"(,"channelId":)";
        id(out, kEpochId / 2 + r % 64);
        if (chance(20)) {
            out += R"(,"guildId":)";
            // One in five of the guild ids present is an explicit null, which decodes the same as
            // an absent key.
            if (chance(20)) {
                out += "null";
            } else {
                id(out, kEpochId / 4 + r % 5);
            }
        }
        out += R"(,"author":{"id":)";
        // Id and username both come from r % 997, so an author id always goes with the same
        // username.
        id(out, kEpochId / 8 + r % 997);
        out += R"(,"username":"user_)";
        out += std::to_string(r % 997);
        out += '"';
        if (chance(50)) {
            out += R"(,"displayName":)";
            out += kDisplayNames[(r >> 10) % kDisplayNames.size()];
        }
        if (chance(10)) out += R"(,"avatar":"a1b2c3d4e5f60718293a4b5c6d7e8f90")";
        if (chance(20)) out += R"(,"publicFlags":64)";  // unknown to the record
        if (chance(2)) out += R"(,"bot":true)";
        out += R"(},"content":")";
        out += kContents[(r >> 8) % kContents.size()];
        out += " #";
        out += std::to_string(i);
        out += '"';
        if (chance(25)) {
            out += R"(,"kind":")";
            out += kKinds[(r >> 4) % kKinds.size()];
            out += '"';
        }
        out += R"(,"createdAt":)";
        out += std::to_string(kEpochMs + i * 1000);
        if (chance(15)) {
            out += R"(,"editedAt":)";
            out += chance(50) ? std::to_string(kEpochMs + i * 1000 + 5000) : std::string("null");
        }
        // The second draw happens only if the first succeeds, so about 2% of records are pinned
        // and 18% say false explicitly.
        if (chance(20)) out += chance(10) ? R"(,"pinned":true)" : R"(,"pinned":false)";
        if (chance(15)) out += R"(,"tts":false)";  // unknown
        if (chance(40)) {
            out += R"(,"mentionIds":[)";
            // A quarter of the lists are empty, the rest hold 1 to 3 ids: (r >> 12) % 3 == 2 gives
            // n = 3, with shifts of 0, 3 and 6 below. With no shift, the first mention is the
            // author's own id.
            for (std::uint64_t m = 0, n = chance(25) ? 0 : 1 + (r >> 12) % 3; m < n; ++m) {
                if (m) out += ',';
                id(out, kEpochId / 8 + (r >> (m * 3)) % 997);
            }
            out += ']';
        }
        if (chance(5)) {
            out += R"(,"attachments":[{"id":)";
            id(out, kEpochId + i * 4'194'304 + 1);
            out += R"(,"filename":"ekran görüntüsü )";
            out += std::to_string(i);
            out += R"(.png","size":)";
            out += std::to_string(10'000 + r % 900'000);
            out += R"(,"contentType":"image/png","width":1920}])";
        }
        if (chance(5)) {
            // Unknown and nested: skipped, but still checked for well-formedness.
            out += R"(,"embeds":[{"title":"Ba\u015fl\u0131k","v":[1,2.5,-3e2,true,null,{"a":[]}]}])";
        }
        if (chance(15)) {
            out += R"(,"nonce":"01HGW2N7EHJ4KZ)";
            // The number always has six digits and repeats only after 900,000 records.
            out += std::to_string(100000 + i % 900000);
            out += '"';
        }
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace bench
