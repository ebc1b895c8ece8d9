/*
 * Reads and writes the transmit gate's JSON by hand and brings audio settings into range. Both
 * read overloads meet in one parse: text from a Reader is first built into a Value, then the
 * object or array form picks a mode and hands its payload to one shared function that fills the
 * variant. Clamping is separate from parsing, so a gate that has just been read may hold an
 * out-of-range threshold until sanitized has run.
 */
#include "client_core/audio.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace client_core {
namespace {

enum class GateMode : std::uint8_t { Auto, Manual, PushToTalk };

}  // namespace
}  // namespace client_core

// Names stand in enumerator order, so index 2, "pushToTalk", belongs to GateMode::PushToTalk;
// reordering one list means reordering the other.
template <>
struct protocol::json::EnumNames<client_core::GateMode> {
    static constexpr std::array<std::string_view, 3> names = {"auto", "manual", "pushToTalk"};
};

namespace protocol::json {
namespace {

using client_core::GateMode;
using client_core::GateSetting;

constexpr std::string_view kExpected = "internally tagged enum GateSetting";
constexpr std::string_view kManual = "struct variant GateSetting::Manual";
constexpr std::string_view kPushToTalk = "struct variant GateSetting::PushToTalk";

// The one value under `key` in an object whose keys may repeat; a repeat is refused.
Status find_once(const Value::Object& obj, std::string_view key, const Value*& out) {
    out = nullptr;
    // The scan goes on after a match, since only a full pass can find a repeat. An absent key is a
    // success with `out` left null, so callers test the pointer.
    for (const auto& [k, v] : obj) {
        if (k != key) continue;
        if (out) return duplicate_field(key);
        out = &v;
    }
    return Status::success();
}

// Assigns the variant only after the number has been read, so a failed read leaves `out` as it
// was. Auto carries no data and ignores `v`.
Status payload(GateMode mode, const Value& v, Mode m, GateSetting& out) {
    switch (mode) {
        case GateMode::Auto: out.mode = GateSetting::Auto{}; return Status::success();
        case GateMode::Manual: {
            GateSetting::Manual manual;
            KESTRO_JSON_TRY(Codec<float>::read(v, m, manual.threshold_db));
            out.mode = manual;
            return Status::success();
        }
        case GateMode::PushToTalk: {
            GateSetting::PushToTalk ptt;
            KESTRO_JSON_TRY(Codec<std::uint32_t>::read(v, m, ptt.release_ms));
            out.mode = ptt;
            return Status::success();
        }
    }
    return Status::success();
}

Status read_object(const Value::Object& obj, Mode m, GateSetting& out) {
    const Value* tag = nullptr;
    KESTRO_JSON_TRY(find_once(obj, "mode", tag));
    if (!tag) return missing_field("mode");
    GateMode mode{};
    KESTRO_JSON_TRY(Codec<GateMode>::read(*tag, m, mode));
    // Auto needs no second key, so the tag itself fills the unused argument; a thresholdDb beside
    // it is not looked at here.
    if (mode == GateMode::Auto) return payload(mode, *tag, m, out);
    std::string_view key = mode == GateMode::Manual ? "thresholdDb" : "releaseMs";
    const Value* value = nullptr;
    KESTRO_JSON_TRY(find_once(obj, key, value));
    if (!value) return missing_field(key);
    return payload(mode, *value, m, out);
}

Status read_array(const Value::Array& arr, Mode m, GateSetting& out) {
    if (arr.empty()) return invalid_length(0, kExpected);
    if (arr[0].kind() != Value::Kind::String) {
        return invalid_type(arr[0].describe(), json::detail::kVariantIdentifier);
    }
    GateMode mode{};
    KESTRO_JSON_TRY(json::detail::enum_variant(arr[0].as_string(), mode));
    // The mode name counts as an element: ["auto"] has length 1, ["manual", -40] length 2.
    std::size_t wanted = mode == GateMode::Auto ? 1 : 2;
    // Only a lone "manual" or "pushToTalk" gets here, since empty arrays were refused above; the
    // reported 0 counts payload elements, not the array's length.
    if (arr.size() < wanted) {
        return invalid_length(
            0, std::string(mode == GateMode::Manual ? kManual : kPushToTalk) + " with 1 element");
    }
    if (arr.size() > wanted) {
        return invalid_length(arr.size(), wanted == 1 ? std::string("1 element in sequence")
                                                      : std::string("2 elements in sequence"));
    }
    return payload(mode, mode == GateMode::Auto ? arr[0] : arr[1], m, out);
}

}  // namespace

Status Codec<GateSetting>::read(const Value& v, Mode m, GateSetting& out) {
    // Reset first, so after a failure the caller holds the default gate, which is Auto as the
    // variant's first alternative.
    out = GateSetting{};
    if (v.kind() == Value::Kind::Object) return read_object(v.as_object(), m, out);
    if (v.kind() == Value::Kind::Array) return read_array(v.as_array(), m, out);
    return invalid_type(v.describe(), kExpected);
}

// The tag may follow its payload, so the value is held whole (repeats kept) and read from there.
Status Codec<GateSetting>::read(Reader& r, GateSetting& out) {
    int c = r.peek_ws();
    if (c == -1) return r.peek_error(text::kEofValue);
    if (c != '{' && c != '[') {
        Status st = r.peek_invalid_type(kExpected);
        r.fix(st);
        return st;
    }
    Value held;
    KESTRO_JSON_TRY(read_value(r, held, /*sorted=*/false));
    Status st = read(held, Mode::Tree, out);
    r.fix(st);
    return st;
}

void Codec<GateSetting>::write(Writer& w, const GateSetting& gate) {
    std::visit(
        [&](const auto& mode) {
            using M = std::decay_t<decltype(mode)>;
            if constexpr (std::is_same_v<M, GateSetting::Auto>) {
                w.raw(R"({"mode":"auto"})");
            } else if constexpr (std::is_same_v<M, GateSetting::Manual>) {
                w.raw(R"({"mode":"manual","thresholdDb":)");
                w.f32(mode.threshold_db);
                w.raw('}');
            } else {
                w.raw(R"({"mode":"pushToTalk","releaseMs":)");
                w.u64(mode.release_ms);
                w.raw('}');
            }
        },
        gate.mode);
}

}  // namespace protocol::json

namespace client_core {
namespace {

// Must run before std::clamp: NaN compares false with both bounds and would pass through
// unchanged, and infinity would land on a bound, 4.0 for the input gain, instead of the default
// 1.0.
float finite_or(float v, float fallback) {
    return std::isfinite(v) ? v : fallback;
}

void drop_empty(std::optional<std::string>& device) {
    if (device && device->empty()) device.reset();
}

}  // namespace

AudioSettings AudioSettings::sanitized(AudioSettings s) {
    s.input_gain = std::clamp(finite_or(s.input_gain, 1.0f), 0.0f, 4.0f);
    s.output_volume = std::clamp(finite_or(s.output_volume, 1.0f), 0.0f, 2.0f);
    s.effects_volume = std::clamp(finite_or(s.effects_volume, 0.6f), 0.0f, 1.0f);
    drop_empty(s.input_device);
    drop_empty(s.output_device);
    // Only the manual mode has a level to limit: 12 becomes 0, -140 becomes -100 and NaN becomes
    // -50.
    if (auto* manual = std::get_if<GateSetting::Manual>(&s.gate.mode)) {
        manual->threshold_db = std::clamp(finite_or(manual->threshold_db, -50.0f), -100.0f, 0.0f);
    }
    return s;
}

}  // namespace client_core
