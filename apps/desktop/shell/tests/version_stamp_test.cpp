// The version field a built program carries: stamping a copy with another version changes that
// field alone, and only a program with exactly one such field is stamped.
#include <gtest/gtest.h>

#include <fstream>

#include "context.hpp"
#include "version_stamp.hpp"

namespace kestro_desktop::version_stamp {
namespace {

std::string field_of(std::string_view version) {
    std::string f(kMark);
    f += version;
    f.resize(kFieldSize, '\0');
    return f;
}

TEST(VersionStamp, SetsTheOneFieldAndRefusesProgramsWithoutOrWithSeveral) {
    const std::string before = std::string(
                                   "\x7f"
                                   "ELF text ") +
                               std::string(kMark) + " in a message";
    const std::string after = std::string(40, '\0') + "more";
    struct Case {
        std::string name;
        std::string program;
        std::string version;
        std::string expected;  // the stamped bytes, or the error's text
        bool stamps;
    };
    const Case cases[] = {
        {"the built version", before + field_of("0.1.21") + after, "0.1.22",
         before + field_of("0.1.22") + after, true},
        {"stamped before", field_of("0.1.22"), "0.1.22", field_of("0.1.22"), true},
        {"a longer version", field_of("0.1.21") + after, "0.10.0-rc.1+build.7",
         field_of("0.10.0-rc.1+build.7") + after, true},
        {"no field", before + after, "0.1.22", "the program carries no version field", false},
        {"a field cut by the end", (before + field_of("0.1.21")).substr(0, before.size() + 40),
         "0.1.22", "the program carries no version field", false},
        {"two fields", field_of("0.1.21") + field_of("0.1.21"), "0.1.22",
         "the program carries more than one version field", false},
        {"too long a version", field_of("0.1.21"), std::string(kFieldSize - kMark.size(), '1'),
         "the version is too long for the field", false},
        {"not a version", field_of("0.1.21"), "0.1.22\n", "not a version: 0.1.22\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = stamp(c.program, c.version);
        if (c.stamps) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, c.expected);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.expected);
        }
    }
}

// A real build keeps the field as bytes of its own: this test program carries exactly one,
// holding the version the context reports.
TEST(VersionStamp, TheBuiltProgramCarriesItsVersionInOneField) {
    std::ifstream in("/proc/self/exe", std::ios::binary | std::ios::ate);
    std::string program(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(program.data(), static_cast<std::streamsize>(program.size()));
    ASSERT_FALSE(program.empty());
    const auto version = context::build().product.version;
    EXPECT_EQ(version, running());
    EXPECT_NE(program.find(field_of(version)), std::string::npos);
    const auto stamped = stamp(std::move(program), "9.9.9");
    ASSERT_TRUE(stamped) << stamped.error();
    EXPECT_NE(stamped->find(field_of("9.9.9")), std::string::npos);
    EXPECT_EQ(stamped->find(field_of(version)), std::string::npos);
}

}  // namespace
}  // namespace kestro_desktop::version_stamp
