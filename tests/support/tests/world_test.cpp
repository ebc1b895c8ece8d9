// The world's own rules: ids, paging, visibility and the change feed.
#include "support/world.hpp"

#include <chrono>
#include <functional>
#include <set>

#include <gtest/gtest.h>

namespace {

using kestro::test::World;
using protocol::Permissions;
using protocol::Snowflake;
using protocol::model::ChannelKind;

// One guild, two members, a channel with `n` messages.
struct Fixture {
  // Members are initialised in the order they are declared: the guild needs `owner`, and the
  // channel needs `guild`, so this order has to stay. `outsider` is never added to the guild.
  World w;
  Snowflake owner = w.add_user("owner", "password-1");
  Snowflake guest = w.add_user("guest", "password-2");
  Snowflake outsider = w.add_user("outsider", "password-3");
  Snowflake guild = w.add_guild("G", owner);
  Snowflake channel = w.add_channel(guild, "general");
  // Holds the message ids oldest first, so an index here is also a position in the channel's
  // history.
  std::vector<Snowflake> ids;

  // The guest joins before the first message. With `n` of 0 the channel stays empty, for tests
  // that post their own.
  explicit Fixture(int n) {
    w.add_member(guild, guest);
    for (int i = 0; i < n; ++i) ids.push_back(w.add_message(channel, owner, "m" + std::to_string(i)));
  }
};

TEST(World, IdsIncreaseAndCarryTheirCreationTime) {
  World w;
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Snowflake last;
  // Ids made in a tight loop can share a millisecond, so their lower bits have to keep them
  // strictly increasing.
  for (int i = 0; i < 5000; ++i) {
    auto id = w.next_id();
    ASSERT_GT(id, last);
    last = id;
  }
  // Dropping the low 22 bits leaves the milliseconds since the id epoch: an id of 4194304, which
  // is 1 << 22, was made 1 ms after it. Adding the epoch gives Unix time.
  auto created = static_cast<std::int64_t>((last.value() >> 22) + kestro::test::kIdEpochMs);
  EXPECT_NEAR(static_cast<double>(created), static_cast<double>(before), 5000.0);
}

TEST(World, PagingBackwardAndForwardVisitsEveryMessageOnceInOrder) {
  // 237 leaves a partial last page for the limits 7, 50 and 100. At 50, for instance, there are
  // four full pages and one of 37.
  Fixture f(237);
  for (std::size_t limit : {1u, 7u, 50u, 100u}) {
    SCOPED_TRACE(limit);
    // Backward from the newest page, as the page scrolls up.
    std::vector<Snowflake> seen;
    // No cursor asks for the newest page. Each later round asks for what lies below the oldest
    // message seen so far.
    std::optional<Snowflake> before;
    for (;;) {
      auto page = f.w.messages(f.channel, f.guest, before, std::nullopt, limit);
      ASSERT_TRUE(page);
      ASSERT_LE(page->size(), limit);
      // The end is known only from an empty page, so there is one request more than there are
      // pages with messages.
      if (page->empty()) break;
      // Messages within a page ascend even while the pages themselves go back in time.
      for (std::size_t i = 1; i < page->size(); ++i) ASSERT_LT((*page)[i - 1].id, (*page)[i].id);
      std::vector<Snowflake> chunk;
      for (const auto& m : *page) chunk.push_back(m.id);
      // Each page is older than those before it, so it goes in front to keep the whole list
      // ascending.
      seen.insert(seen.begin(), chunk.begin(), chunk.end());
      // The cursor is exclusive. If it returned the message it names, `seen` would hold duplicates
      // and the loop would not reach an empty page.
      before = page->front().id;
    }
    EXPECT_EQ(seen, f.ids);

    // Forward from before the first, as a catch-up does.
    std::vector<Snowflake> forward;
    // Zero lies below the ids of all messages, so the first page starts at the oldest one. Leaving
    // the cursor out would return the newest page instead.
    std::optional<Snowflake> after = Snowflake(0);
    for (;;) {
      auto page = f.w.messages(f.channel, f.guest, std::nullopt, after, limit);
      ASSERT_TRUE(page);
      if (page->empty()) break;
      for (const auto& m : *page) forward.push_back(m.id);
      after = page->back().id;
    }
    EXPECT_EQ(forward, f.ids);
  }
}

TEST(World, PageLimitsAndWindows) {
  Fixture f(150);
  struct Case {
    // Cursors are given as positions in `f.ids` and turned into ids in the loop, which keeps the
    // table readable although ids differ from run to run.
    std::optional<std::size_t> before_index, after_index;
    std::size_t limit;
    std::size_t first, count;  // expected slice of f.ids
  } cases[] = {
      {std::nullopt, std::nullopt, 50, 100, 50},   // the newest 50
      {std::nullopt, std::nullopt, 500, 50, 100},  // capped at 100
      {std::nullopt, std::nullopt, 0, 149, 1},     // at least 1
      {10, std::nullopt, 50, 0, 10},               // fewer than the limit below
      {120, std::nullopt, 5, 115, 5},              // just below the cursor
      {std::nullopt, 140, 50, 141, 9},             // just above the cursor
      {std::nullopt, 149, 50, 0, 0},               // nothing newer
      {60, 50, 100, 51, 9},                        // between both cursors
  };
  for (const auto& c : cases) {
    std::optional<Snowflake> before, after;
    if (c.before_index) before = f.ids[*c.before_index];
    if (c.after_index) after = f.ids[*c.after_index];
    auto page = f.w.messages(f.channel, f.guest, before, after, c.limit);
    ASSERT_TRUE(page);
    std::vector<Snowflake> got;
    for (const auto& m : *page) got.push_back(m.id);
    // The row with `after_index` 140 and a count of 9 expects positions 141 to 149, so the cursor
    // message itself is left out. A count of 0 gives an empty slice.
    std::vector<Snowflake> want(f.ids.begin() + c.first, f.ids.begin() + c.first + c.count);
    EXPECT_EQ(got, want) << "limit " << c.limit;
  }
}

TEST(World, OutsidersAndHiddenChannelsAreNotFound) {
  Fixture f(3);
  auto hidden = f.w.add_channel(f.guild, "hidden");
  f.w.write([&](kestro::test::WorldState& s) {
    for (auto& c : s.guilds.at(f.guild).channels) {
      if (c.id == hidden) {
        // The overwrite allows nothing and denies VIEW_CHANNEL to the guest alone, so the owner
        // still reads the channel below.
        c.permission_overwrites = {
            {{protocol::model::OverwriteKind::Member, f.guest}, Permissions::empty(), Permissions::VIEW_CHANNEL}};
      }
    }
    return 0;
  });
  // Someone who may not see a guild or channel gets the same "not found" code as for one that does
  // not exist, so the answer does not reveal it. Reading, snapshots and posting all keep to this.
  EXPECT_EQ(f.w.messages(f.channel, f.outsider, {}, {}, 50).error().code(), 40400u);
  EXPECT_EQ(f.w.snapshot(f.guild, f.outsider).error().code(), 40400u);
  EXPECT_EQ(f.w.messages(hidden, f.guest, {}, {}, 50).error().code(), 40400u);
  EXPECT_TRUE(f.w.messages(hidden, f.owner, {}, {}, 50));
  EXPECT_EQ(f.w.post_message(hidden, f.guest, {"hi", std::nullopt, {}}).error().code(), 40400u);

  auto snap = f.w.snapshot(f.guild, f.guest);
  ASSERT_TRUE(snap);
  for (const auto& c : snap->channels) EXPECT_NE(c.id, hidden);
  // There is one permission entry for each listed channel, so the hidden one must be missing from
  // both lists.
  EXPECT_EQ(snap->channels.size(), snap->channel_permissions.size());
  EXPECT_EQ(f.w.snapshot(f.guild, f.owner)->permissions, Permissions::all());
}

TEST(World, PostingChecksTheTextAndReportsTheChange) {
  Fixture f(0);
  std::vector<kestro::test::WorldChange> changes;
  // Subscribing after the fixture is built keeps its setup out of `changes`.
  f.w.subscribe([&](const kestro::test::WorldChange& c) { changes.push_back(c); });
  auto voice = f.w.add_channel(f.guild, "voice", ChannelKind::Voice);

  auto sent = f.w.post_message(f.channel, f.guest, {"hello", "n-1", {}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->nonce, "n-1");
  EXPECT_EQ(sent->author_id, f.guest);
  EXPECT_EQ(f.w.messages(f.channel, f.guest, {}, {}, 50)->back().id, sent->id);

  EXPECT_EQ(f.w.post_message(f.channel, f.guest, {"", std::nullopt, {}}).error().code(), 40000u);
  // 4001 characters are one case of text refused for its length, with the same code as empty text.
  EXPECT_EQ(f.w.post_message(f.channel, f.guest, {std::string(4001, 'x'), std::nullopt, {}}).error().code(), 40000u);
  // The text is fine here and the guest can see the channel. The refusal is about posting into a
  // voice channel, hence the different code.
  EXPECT_EQ(f.w.post_message(voice, f.guest, {"hi", std::nullopt, {}}).error().code(), 40300u);
  ASSERT_TRUE(f.w.start_typing(f.channel, f.guest));

  // Only the accepted post and the typing notice are reported. The three refusals, and the voice
  // channel added after subscribing, leave no entry.
  ASSERT_EQ(changes.size(), 2u);
  auto* created = std::get_if<kestro::test::MessageCreated>(&changes[0]);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->guild_id, f.guild);
  EXPECT_EQ(created->message.id, sent->id);
  auto* typing = std::get_if<kestro::test::TypingStarted>(&changes[1]);
  ASSERT_NE(typing, nullptr);
  EXPECT_EQ(typing->user_id, f.guest);
}

// A message with a file may have no text, or a blank one; one without a file may not.
TEST(World, AMessageWithAFileNeedsNoText) {
  Fixture f(0);
  protocol::model::Attachment file;
  file.id = f.w.next_id();
  file.filename = "notes.txt";
  // Puts the file straight into the world's attachment table, because a post refers to attachments
  // by id only.
  f.w.write([&](kestro::test::WorldState& s) {
    s.attachments[file.id] = file;
    return 0;
  });
  // The text is stored as sent, blanks included. The same file id serves all three messages, so
  // posting does not use it up.
  for (const std::string text : {"", " \n ", "with a caption"}) {
    auto sent = f.w.post_message(f.channel, f.guest, {text, std::nullopt, {file.id}});
    ASSERT_TRUE(sent) << text;
    EXPECT_EQ(sent->content, text);
    ASSERT_EQ(sent->attachments.size(), 1u);
    EXPECT_EQ(sent->attachments[0].filename, "notes.txt");
  }
  EXPECT_EQ(f.w.post_message(f.channel, f.guest, {"", std::nullopt, {}}).error().code(), 40000u);
  // An id that matches no stored attachment does not count as a file, so the empty text is refused
  // as before.
  EXPECT_EQ(f.w.post_message(f.channel, f.guest, {"", std::nullopt, {Snowflake(1)}}).error().code(), 40000u);
  // A file lifts the need for text but not the limit on its length, even when the text is all
  // blanks.
  EXPECT_EQ(f.w.post_message(f.channel, f.guest, {std::string(4001, ' '), std::nullopt, {file.id}}).error().code(),
            40000u);
}

TEST(World, EditingIsTheAuthorsAndDeletingTheAuthorsOrAModeratorsRight) {
  Fixture f(0);
  auto mod = f.w.add_user("mod", "password-4");
  // The role is the only thing that sets this member apart from the guest, so it alone gives the
  // right to delete another's message.
  auto mods = f.w.add_role(f.guild, "mods", Permissions::MANAGE_MESSAGES);
  f.w.add_member(f.guild, mod, {mods});
  // The guest writes both messages: the author edits and deletes the first, the moderator deletes
  // the second.
  auto mine = f.w.post_message(f.channel, f.guest, {"first", std::nullopt, {}}).value().id;
  auto other = f.w.post_message(f.channel, f.guest, {"second", std::nullopt, {}}).value().id;
  std::vector<kestro::test::WorldChange> changes;
  // Subscribed after the two posts, so their creation is not among the changes counted below.
  f.w.subscribe([&](const kestro::test::WorldChange& c) { changes.push_back(c); });

  // The cases run from top to bottom on one world, and later rows need the earlier ones: the
  // refused edits need `mine` to exist still, and "deleted twice" needs the moderator's delete
  // before it. The owner's refused edit shows that even owning the guild gives no right to edit.
  struct Case {
    std::string what;
    std::uint32_t code;  // 0: allowed
    // Refused rows return the error's code. Allowed rows return 0 when the call did what it should
    // and 1 otherwise, so a failure cannot match the expected 0.
    std::function<std::uint32_t()> run;
  } cases[] = {
      {"someone else edits", 40300, [&] { return f.w.edit_message(f.channel, mine, f.owner, "x").error().code(); }},
      {"blank edit", 40000, [&] { return f.w.edit_message(f.channel, mine, f.guest, "  ").error().code(); }},
      {"unknown message", 40400, [&] { return f.w.edit_message(f.channel, Snowflake(1), f.guest, "x").error().code(); }},
      {"outsider deletes", 40400, [&] { return f.w.delete_message(f.channel, mine, f.outsider).error().code(); }},
      {"author edits", 0,
       [&] {
         auto m = f.w.edit_message(f.channel, mine, f.guest, "first, edited").value();
         return m.edited_at && m.content == "first, edited" ? 0u : 1u;
       }},
      {"author deletes", 0, [&] { return f.w.delete_message(f.channel, mine, f.guest) ? 0u : 1u; }},
      {"moderator deletes", 0, [&] { return f.w.delete_message(f.channel, other, mod) ? 0u : 1u; }},
      {"deleted twice", 40400, [&] { return f.w.delete_message(f.channel, other, mod).error().code(); }},
  };
  for (auto& c : cases) EXPECT_EQ(c.run(), c.code) << c.what;
  EXPECT_TRUE(f.w.messages(f.channel, f.guest, {}, {}, 50)->empty());
  // One change each for the edit and the two successful deletes. Refused calls report nothing, so
  // the moderator's delete is the third entry.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<kestro::test::MessageUpdated>(changes[0]));
  EXPECT_EQ(std::get<kestro::test::MessageDeleted>(changes[2]).message_id, other);
}

TEST(World, SignInRegistrationAndAvailability) {
  World w;
  w.add_user("Ada", "right-password", "ada@example.test");
  struct Case {
    std::string username, password;
    bool ok;
  } logins[] = {
      {"Ada", "right-password", true},
      {"  ada\t", "right-password", true},  // trimmed, any case
      {"Ada", " right-password", false},    // passwords are taken as they are
      {"Ada", "wrong", false},
      {"nobody", "right-password", false},
  };
  for (const auto& c : logins) {
    auto r = w.login(c.username, c.password);
    EXPECT_EQ(r.has_value(), c.ok) << c.username << "/" << c.password;
    if (r) {
      // The token leads to the name as it was registered, "Ada", even when the sign-in typed it in
      // another case with blanks around it.
      EXPECT_EQ(w.user_for_token(r->token.expose())->username, "Ada");
    } else {
      // A wrong password and an unknown name give the same code, so the reply does not tell which
      // names exist.
      EXPECT_EQ(r.error().code(), 40100u);
    }
  }

  auto reg = [&](std::string name, std::string email, std::string password) {
    protocol::rest::RegisterRequest req;
    req.username = std::move(name);
    req.email = std::move(email);
    req.password = protocol::rest::Password(std::move(password));
    return w.register_account(req);
  };
  auto fresh = reg(" newbie ", "new@example.test", "long-enough");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->user.username, "newbie");
  EXPECT_TRUE(w.login("newbie", "long-enough"));

  struct Refusal {
    std::string name, email, password, field;
  } refusals[] = {
      {"ADA", "", "long-enough", "username"},
      {"x", "", "long-enough", "username"},
      {"has space", "", "long-enough", "username"},
      {"other", "ada@EXAMPLE.test", "long-enough", "email"},
      {"other", "not-an-address", "long-enough", "email"},
      {"other", "", "short", "password"},
  };
  for (const auto& r : refusals) {
    auto out = reg(r.name, r.email, r.password);
    ASSERT_FALSE(out) << r.name;
    auto* v = out.error().get_if<protocol::ApiError::Validation>();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->errors.size(), 1u) << r.name;
    EXPECT_EQ(v->errors[0].field, r.field);
  }

  // Only the filled-in field gets an answer: false for a taken name, true for a free address. An
  // empty field stays without a value, which is not the same as false.
  auto a = w.availability("ada", "");
  EXPECT_EQ(a.username, false);
  EXPECT_EQ(a.email, std::nullopt);
  a = w.availability("", "fresh@example.test");
  EXPECT_EQ(a.username, std::nullopt);
  EXPECT_EQ(a.email, true);

  auto token = fresh->token.expose();
  // The token worked until now only because its session existed. After the sign-out it no longer
  // resolves to a user.
  w.logout(token);
  EXPECT_FALSE(w.user_for_token(token));
}

TEST(World, DemoWorldHoldsItsPublishedAccounts) {
  World w;
  kestro::test::seed_demo(w);
  for (const char* name : {"ada", "grace", "linus", "margaret"}) {
    auto r = w.login(name, std::string("kestro-") + name);
    ASSERT_TRUE(r) << name;
    EXPECT_FALSE(w.guilds_of(r->user.id).empty()) << name;
  }
  // The bot account must not be open to a sign-in with an empty password.
  EXPECT_FALSE(w.login("helper-bot", ""));
}

}  // namespace
