// Compact JSON writer: no whitespace, minimal string escaping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace protocol::json {

class Value;

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void raw(char c) { out_ += c; }
    void raw(std::string_view s) { out_ += s; }
    void null() { out_ += "null"; }
    void boolean(bool b) { out_ += b ? "true" : "false"; }
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    // Non-finite values are written as null.
    void f64(double v);
    void f32(float v);
    // Quotation mark and backslash escaped, control characters as \b \t \n \f \r
    // or \u00xx; everything else, the slash and non-ASCII included, as is.
    void string(std::string_view s);
    void key(std::string_view k) {
        string(k);
        out_ += ':';
    }
    void value(const Value& v);

    std::string& out() { return out_; }

private:
    std::string& out_;
};

}  // namespace protocol::json
