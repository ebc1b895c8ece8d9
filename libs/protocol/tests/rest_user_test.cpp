// The profile patch: read from the page's argument tree with its three-state
// fields, and written with exactly the keys that change something.
#include <gtest/gtest.h>

#include "protocol/rest/user.hpp"
#include "rest_cases.hpp"

namespace protocol::rest {
namespace {

using testing::Path;

TEST(UpdateMeRequestTest, ThePageArgumentIsSentAsRead) {
    testing::expect_decodes<UpdateMeRequest>({
        {"{}", Path::Tree, "ok {}"},
        {R"({"displayName":null})", Path::Tree, R"(ok {"displayName":null})"},
        {R"({"displayName":"Ayşe"})", Path::Tree, R"(ok {"displayName":"Ayşe"})"},
        {R"({"displayName":""})", Path::Tree, R"(ok {"displayName":""})"},
        {R"({"bio":null,"clearBanner":true})", Path::Tree, R"(ok {"bio":null,"clearBanner":true})"},
        {R"({"clearAvatar":false,"clearBanner":false})", Path::Tree, "ok {}"},
        // Key order follows the record, not the page.
        {R"({"clearAvatar":true,"bio":"b"})", Path::Tree, R"(ok {"bio":"b","clearAvatar":true})"},
        {R"({"display_name":"x","Bio":null})", Path::Tree, "ok {}"},
        {R"({"clearAvatar":null})", Path::Tree, "error: invalid type: null, expected a boolean"},
        {R"({"displayName":5})", Path::Tree, "error: invalid type: integer `5`, expected a string"},
        // Array form: values left off at the end keep; a null there clears.
        {"[]", Path::Tree, "ok {}"},
        {"[null, null, true]", Path::Tree,
         R"(ok {"displayName":null,"bio":null,"clearAvatar":true})"},
        {R"(["n"])", Path::Tree, R"(ok {"displayName":"n"})"},
        {"[null,null,false,false,1]", Path::Tree,
         "error: invalid length 5, expected fewer elements in array"},
        {"true", Path::Tree,
         "error: invalid type: boolean `true`, expected struct UpdateMeRequest"},
    });
}

TEST(UpdateMeRequestTest, WriterTellsTheThreeStatesApart) {
    UpdateMeRequest keep;
    EXPECT_EQ(json::to_json(keep), "{}");
    UpdateMeRequest clear{json::Patch<std::string>::clear(), json::Patch<std::string>::clear(),
                          true, true};
    EXPECT_EQ(json::to_json(clear),
              R"({"displayName":null,"bio":null,"clearAvatar":true,"clearBanner":true})");
    UpdateMeRequest set{json::Patch<std::string>::set("a"), json::Patch<std::string>::keep(), false,
                        false};
    EXPECT_EQ(json::to_json(set), R"({"displayName":"a"})");
    // A written patch, read back from the tree the page would send, is the same patch.
    for (const auto& r : {keep, clear, set}) {
        EXPECT_EQ(json::from_tree<UpdateMeRequest>(*json::parse_tree(json::to_json(r))), r);
    }
}

TEST(UpdateMeRequestTest, AMissingOrBadRequestFailsTheCommand) {
    auto args = *json::parse_tree("{}");
    EXPECT_EQ(json::Args::json("update_me", args).required<UpdateMeRequest>("request").error(),
              "command update_me missing required key request");
    EXPECT_EQ(
        testing::page_body<UpdateMeRequest>("update_me", R"({"bio":[]})"),
        "error: invalid args `request` for command `update_me`: invalid type: sequence, expected a "
        "string");
}

}  // namespace
}  // namespace protocol::rest
