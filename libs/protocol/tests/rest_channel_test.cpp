// Channel create and update requests as the page sends them: read from the
// argument tree, written as the body of the call.
#include <gtest/gtest.h>

#include "protocol/rest/channel.hpp"
#include "rest_cases.hpp"

namespace protocol::rest {
namespace {

using testing::Path;

// Runs small JSON documents through the two channel request types and compares the resulting text.
// `expect_decodes` tables cover reading plus writing in one pass, `page_body` takes the route
// through named command arguments, and one test builds its object in C++ and calls `to_json`
// alone. A key left out of a create request comes back as an explicit null, while one left out of
// an update stays out. The string constants serve as input and as expected output, so they must
// already be in the writer's form: its key order, no spaces, nulls spelled out.
const std::string kVoice =
    R"({"maxUsers":null,"audioProfile":"voice","maxBitrateKbps":64,"forcePushToTalk":false})";
const std::string kOverwrite = R"({"target":{"type":"role","id":"1"},"allow":"1024","deny":"0"})";

// A create request does not tell an absent option from a null one: with or without `"topic":null`
// the same body comes out. An empty overwrite list is different from none and stays `[]`.
TEST(CreateChannelRequestTest, EveryKeyIsSentWithNullForWhatIsLeftOut) {
    // Also closes the object, so it fits behind a prefix that ends in the comma after `name`, and
    // suits only cases that set nothing beyond `kind` and `name`.
    const std::string rest_null =
        R"("parentId":null,"position":null,"topic":null,"voice":null,"permissionOverwrites":null})";
    // `position` is a signed 32-bit number: -2147483648 is read, 2147483648 is one past the top
    // and gives "invalid value", where a wrong JSON type gives "invalid type". In array form one
    // value is too few and eight are too many; the too-short message quotes the full count, 7,
    // although two values are enough. An error inside `voice` comes out without the outer key's
    // name.
    testing::expect_decodes<CreateChannelRequest>({
        {R"({"kind":"text","name":"genel"})", Path::Tree,
         R"(ok {"kind":"text","name":"genel",)" + rest_null},
        {R"({"kind":"text","name":"genel","topic":null})", Path::Tree,
         R"(ok {"kind":"text","name":"genel",)" + rest_null},
        {R"({"kind":"voice","name":"v","parentId":"3","position":-2147483648,"topic":"t","voice":)" +
             kVoice + R"(,"permissionOverwrites":[)" + kOverwrite + "]}",
         Path::Tree,
         R"(ok {"kind":"voice","name":"v","parentId":"3","position":-2147483648,"topic":"t","voice":)" +
             kVoice + R"(,"permissionOverwrites":[)" + kOverwrite + "]}"},
        {R"({"kind":"text","name":"g","permissionOverwrites":[]})", Path::Tree,
         R"(ok {"kind":"text","name":"g","parentId":null,"position":null,"topic":null,"voice":null,"permissionOverwrites":[]})"},
        // A kind this client does not know is sent as unknown.
        {R"({"kind":"forum","name":"f"})", Path::Tree,
         R"(ok {"kind":"unknown","name":"f",)" + rest_null},
        {R"({"kind":"Text","name":"f"})", Path::Tree,
         R"(ok {"kind":"unknown","name":"f",)" + rest_null},
        // `kind` is checked before `name`.
        {"{}", Path::Tree, "error: missing field `kind`"},
        {R"({"kind":"text"})", Path::Tree, "error: missing field `name`"},
        {R"({"Kind":"text","name":"g"})", Path::Tree, "error: missing field `kind`"},
        {R"({"kind":"text","name":null})", Path::Tree,
         "error: invalid type: null, expected a string"},
        {R"({"kind":"text","name":"g","position":2147483648})", Path::Tree,
         "error: invalid value: integer `2147483648`, expected i32"},
        {R"({"kind":"text","name":"g","parentId":3})", Path::Tree,
         "error: invalid type: integer `3`, expected an unsigned 64-bit integer as a decimal "
         "string"},
        {R"({"kind":"text","name":"g","voice":{"audioProfile":"voice"}})", Path::Tree,
         "error: missing field `maxBitrateKbps`"},
        // Array form: kind and name first, the rest may be left off.
        {R"(["text","g"])", Path::Tree, R"(ok {"kind":"text","name":"g",)" + rest_null},
        {R"(["text","g","5",1])", Path::Tree,
         R"(ok {"kind":"text","name":"g","parentId":"5","position":1,"topic":null,"voice":null,"permissionOverwrites":null})"},
        {R"(["text"])", Path::Tree,
         "error: invalid length 1, expected struct CreateChannelRequest with 7 elements"},
        {R"(["text","g",null,null,null,null,null,null])", Path::Tree,
         "error: invalid length 8, expected fewer elements in array"},
        {"5", Path::Tree, "error: invalid type: integer `5`, expected struct CreateChannelRequest"},
    });
}

// For `parentId` and `topic` the body has three outcomes: no key, null, or a value. Reading null
// as absent there would lose the request to clear the field. The other keys have just two
// outcomes, so their null disappears.
TEST(UpdateChannelRequestTest, PatchFieldsTellKeepClearAndSetApart) {
    // Array slots run name, parentId, position, topic, so four nulls write null for the second and
    // fourth and nothing for the first and third. Seven values are one over the limit. With
    // `topic` 1 and `name` 2 the error quotes 2: `name` sorts first although it is written second.
    testing::expect_decodes<UpdateChannelRequest>({
        {"{}", Path::Tree, "ok {}"},
        {R"({"topic":null})", Path::Tree, R"(ok {"topic":null})"},
        {R"({"topic":"yeni"})", Path::Tree, R"(ok {"topic":"yeni"})"},
        {R"({"parentId":null})", Path::Tree, R"(ok {"parentId":null})"},
        {R"({"parentId":"12"})", Path::Tree, R"(ok {"parentId":"12"})"},
        {R"({"parentId":null,"topic":null})", Path::Tree, R"(ok {"parentId":null,"topic":null})"},
        // Elsewhere null keeps, like an absent key.
        {R"({"topic":null,"voice":null})", Path::Tree, R"(ok {"topic":null})"},
        {R"({"name":null,"position":null,"voice":null,"permissionOverwrites":null})", Path::Tree,
         "ok {}"},
        {R"({"voice":null,"permissionOverwrites":[]})", Path::Tree,
         R"(ok {"permissionOverwrites":[]})"},
        {R"({"position":3,"name":"n","voice":)" + kVoice + "}", Path::Tree,
         R"(ok {"name":"n","position":3,"voice":)" + kVoice + "}"},
        {R"({"parentId":12})", Path::Tree,
         "error: invalid type: integer `12`, expected an unsigned 64-bit integer as a decimal "
         "string"},
        {R"({"topic":false})", Path::Tree,
         "error: invalid type: boolean `false`, expected a string"},
        // Two wrong values: the key that sorts first is named.
        {R"({"topic":1,"name":2})", Path::Tree,
         "error: invalid type: integer `2`, expected a string"},
        // Array form: left off keeps, a null in place clears.
        {"[]", Path::Tree, "ok {}"},
        {R"(["n",null])", Path::Tree, R"(ok {"name":"n","parentId":null})"},
        {R"([null,null,null,null])", Path::Tree, R"(ok {"parentId":null,"topic":null})"},
        {"[null,null,null,null,null,null,null]", Path::Tree,
         "error: invalid length 7, expected fewer elements in array"},
        {R"("x")", Path::Tree,
         "error: invalid type: string \"x\", expected struct UpdateChannelRequest"},
    });
}

// Changes one object step by step, so each expected body depends on the calls before it. A
// default-built request has its patch fields in the keep state and writes `{}`.
TEST(UpdateChannelRequestTest, WriterOfThePatchFields) {
    UpdateChannelRequest r;
    EXPECT_EQ(json::to_json(r), "{}");
    r.parent_id = json::Patch<Snowflake>::clear();
    // An empty string is a set value, written as `""`, and must not turn into the null that
    // clearing writes.
    r.topic = json::Patch<std::string>::set("");
    EXPECT_EQ(json::to_json(r), R"({"parentId":null,"topic":""})");
    // The largest 64-bit id is written in quotes, because readers that hold JSON numbers as
    // doubles lose digits above 2^53.
    r.parent_id = json::Patch<Snowflake>::set(Snowflake(18446744073709551615ULL));
    r.topic = json::Patch<std::string>::keep();
    // Creates a present but empty list, which is written as `[]`; without this call the key would
    // be missing.
    r.permission_overwrites.emplace();
    EXPECT_EQ(json::to_json(r), R"({"parentId":"18446744073709551615","permissionOverwrites":[]})");
}

TEST(UpdateChannelRequestTest, ReadThroughTheCommandArguments) {
    EXPECT_EQ(testing::page_body<UpdateChannelRequest>("update_channel",
                                                       R"({"topic":null,"voice":null})"),
              R"({"topic":null})");
    // The prefix naming argument and command comes from the argument reader; the part after it
    // matches what direct decoding reports.
    EXPECT_EQ(testing::page_body<CreateChannelRequest>("create_channel", R"({"name":"g"})"),
              "error: invalid args `request` for command `create_channel`: missing field `kind`");
}

}  // namespace
}  // namespace protocol::rest
