// Guild and role create and update requests as the page sends them.
#include <gtest/gtest.h>

#include "protocol/rest/guild.hpp"
#include "rest_cases.hpp"

namespace protocol::rest {
namespace {

using testing::Path;

// Passes JSON text through the guild and role request types and checks the body that comes out, or
// the exact error. The role create request writes null for options it was not given, whereas both
// update requests drop a key that is absent or null, so no null appears in their bodies. An empty
// name still counts as a change. Reading goes through `expect_decodes`, with one case sent through
// `page_body` to show how the error is wrapped for a command.
TEST(GuildRequestTest, CreateSendsTheNameAndUpdateOnlyAChangedName) {
    EXPECT_EQ(json::to_json(CreateGuildRequest{"Kestro \"HQ\""}), R"({"name":"Kestro \"HQ\""})");
    testing::expect_decodes<UpdateGuildRequest>({
        {"{}", Path::Tree, "ok {}"},
        {R"({"name":null})", Path::Tree, "ok {}"},
        {R"({"name":""})", Path::Tree, R"(ok {"name":""})"},
        {R"({"name":"yeni","Name":5})", Path::Tree, R"(ok {"name":"yeni"})"},
        {R"({"name":5})", Path::Tree, "error: invalid type: integer `5`, expected a string"},
        {R"(["a"])", Path::Tree, R"(ok {"name":"a"})"},
        {R"(["a","b"])", Path::Tree, "error: invalid length 2, expected fewer elements in array"},
        {"null", Path::Tree, "error: invalid type: null, expected struct UpdateGuildRequest"},
    });
}

TEST(CreateRoleRequestTest, EveryKeyIsSentWithNullForWhatIsLeftOut) {
    // Output follows the declared key order whatever the input order was. Permissions arrive as
    // decimal text and are rewritten in plain form: "+0008" is read as 8 and sent as "8", while a
    // bare number 8 is refused. Only `name` is required, so `["r"]` is enough as an array and `[]`
    // fails, its message quoting the full count of 5.
    testing::expect_decodes<CreateRoleRequest>({
        {R"({"name":"mod"})", Path::Tree,
         R"(ok {"name":"mod","permissions":null,"color":null,"hoist":null,"mentionable":null})"},
        {R"({"mentionable":false,"hoist":true,"color":16711680,"permissions":"+0008","name":"mod"})",
         Path::Tree,
         R"(ok {"name":"mod","permissions":"8","color":16711680,"hoist":true,"mentionable":false})"},
        {R"({"name":"r","permissions":"18446744073709551615"})", Path::Tree,
         R"(ok {"name":"r","permissions":"18446744073709551615","color":null,"hoist":null,"mentionable":null})"},
        {R"({"name":null})", Path::Tree, "error: invalid type: null, expected a string"},
        {R"({"color":1})", Path::Tree, "error: missing field `name`"},
        {R"({"name":"r","permissions":8})", Path::Tree,
         "error: invalid type: integer `8`, expected an unsigned 64-bit integer as a decimal "
         "string"},
        {R"({"name":"r","hoist":"yes"})", Path::Tree,
         "error: invalid type: string \"yes\", expected a boolean"},
        {R"(["r"])", Path::Tree,
         R"(ok {"name":"r","permissions":null,"color":null,"hoist":null,"mentionable":null})"},
        {R"(["r","1",2,true,false])", Path::Tree,
         R"(ok {"name":"r","permissions":"1","color":2,"hoist":true,"mentionable":false})"},
        {"[]", Path::Tree,
         "error: invalid length 0, expected struct CreateRoleRequest with 5 elements"},
        {R"(["r",null,null,null,null,null])", Path::Tree,
         "error: invalid length 6, expected fewer elements in array"},
    });
}

// No field here has a clear state: null means the same as leaving the key out, in object and array
// form alike.
TEST(UpdateRoleRequestTest, NullKeepsAndNothingIsCleared) {
    // `color` is unsigned 32-bit, so 4294967295 passes while 4294967296 and -1 are out of range;
    // `position` is signed and takes -1. A fraction such as 1.5 is reported as a wrong type, not
    // as a value out of range. In array form `hoist` is the fourth slot, so three nulls and true
    // set it alone. Six slots exist, which makes seven values too many.
    testing::expect_decodes<UpdateRoleRequest>({
        {"{}", Path::Tree, "ok {}"},
        {R"({"hoist":null,"position":2})", Path::Tree, R"(ok {"position":2})"},
        {R"({"position":-1,"mentionable":true,"hoist":false,"color":4294967295,"permissions":"3","name":"n"})",
         Path::Tree,
         R"(ok {"name":"n","permissions":"3","color":4294967295,"hoist":false,"mentionable":true,"position":-1})"},
        {R"({"color":4294967296})", Path::Tree,
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"color":-1})", Path::Tree, "error: invalid value: integer `-1`, expected u32"},
        {R"({"position":1.5})", Path::Tree,
         "error: invalid type: floating point `1.5`, expected i32"},
        {"[]", Path::Tree, "ok {}"},
        {R"([null,null,null,true])", Path::Tree, R"(ok {"hoist":true})"},
        {"[null,null,null,null,null,null,null]", Path::Tree,
         "error: invalid length 7, expected fewer elements in array"},
    });
    // The text `"x"` is valid JSON, so it gets past parsing and fails only when the argument is
    // read as a struct.
    EXPECT_EQ(testing::page_body<UpdateRoleRequest>("update_role", R"("x")"),
              "error: invalid args `request` for command `update_role`: invalid type: string "
              "\"x\", expected "
              "struct UpdateRoleRequest");
}

}  // namespace
}  // namespace protocol::rest
