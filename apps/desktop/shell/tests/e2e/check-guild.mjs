// Checks the guild test: the page's report, what grace's companion saw over REST, and the
// server's state read back over REST as ada and as margaret.
// Usage: check-guild.mjs <server address> <the build's server address> <output folder>
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { pictureSize, reportLines, signIn } from "./rest.mjs";

const [serverUrl, builtUrl, out] = process.argv.slice(2);
const VIEW_CHANNEL = 1n;
const reportPath = `${out}/guild.report`;
assert.ok(existsSync(reportPath), `no report (see ${out}/guild.out)`);
const lines = reportLines(readFileSync(reportPath, "utf8"));
const report = lines[lines.length - 1];
assert.equal(report.error, undefined, `the page check failed: ${report.error}\nalerts: ${JSON.stringify(report.alerts)}`);
assert.equal(report.stage, "done");
const companion = Object.fromEntries(
  reportLines(readFileSync(`${out}/companion.json`, "utf8")).map((line) => [line.step, line]),
);
for (const step of Object.values(companion)) assert.equal(step.error, undefined, `companion ${step.step}: ${step.error}`);

// The page: a fresh guild comes with its default channels; the editor focuses a new role's name.
assert.equal(report.shown, "signIn");
assert.ok(report.createdChannels.length > 0, "the new guild's channels show at once");
assert.equal(report.roleNameFocused, true, "the new role's name field has the focus");
assert.equal(report.roleTicked, true);
assert.match(report.inviteCode, /^\S+$/);
assert.deepEqual(report.membersAfterKick, ["ada"], "only ada is left after the kick");
assert.ok(!report.adaTabs.includes("admin"), `no administration tab for ada: ${report.adaTabs}`);
assert.equal(report.adminPlanBefore, "free", "a new guild starts on the free plan");
assert.equal(report.adminPlanAfter, "pro");
assert.ok(report.adminUsers.includes("grace") && report.adminUsers.includes("ada"), `users listed: ${report.adminUsers}`);
// Avatars with presence: grace (signed in over REST only, so offline) in the members tab, and
// every user of the administration view with their status (margaret, looking, is online).
assert.deepEqual(report.graceAvatar, { avatar: true, presence: "offline" });
assert.equal(report.adminPresences[report.adminUsers.indexOf("margaret")], "online");
assert.ok(report.adminPresences.every((p) => p !== null), `a presence per user: ${report.adminPresences}`);
// Margaret's session came from this shell: its user agent names Linux and the version.
assert.match(report.margaretChip, /^Linux · \d+\.\d+\.\d+$/);
assert.equal(report.sent.map((s) => s.username).join(), "ada,margaret", "signed in as ada, then margaret");

// Grace: the preview needs no token; before the role the private channel is hidden from her,
// with the role she may see it and write, after the kick the guild is gone from her list.
const joined = companion.joined;
assert.equal(joined.preview.guildName, "Atölye Lab");
assert.equal(joined.status, 200);
assert.equal(joined.guildId, report.guildId);
assert.equal(joined.seen.channelId, null, "without the role grace does not see the private channel");
const withRole = companion.withRole;
assert.ok(withRole.seen.channelId, "with the role grace sees the private channel");
assert.ok((BigInt(withRole.seen.channelPermissions) & VIEW_CHANNEL) !== 0n, "VIEW_CHANNEL allowed by the overwrite");
assert.equal(withRole.posted, 200, "grace writes in the private channel");
assert.match(report.graceMessage, /Ekip rolüyle bu kanalı görüyorum/);
assert.notEqual(companion.kicked.seen.status, 200, "the kicked grace cannot read the guild");
assert.ok(!companion.kicked.guilds.includes(report.guildId), "the guild left grace's list");

// The server's state as ada sees it: name, icon, role, and the channel's two overwrites.
const ada = await signIn(serverUrl, "ada");
const guild = (await ada.request("GET", `/v1/guilds/${report.guildId}`)).body;
assert.equal(guild.guild.name, "Atölye Lab");
const role = guild.roles.find((r) => r.name === "Ekip");
assert.ok(role, "the role exists");
const channel = guild.channels.find((c) => c.name === "gizli-oda");
assert.ok(channel, "the channel's name was normalised");
assert.equal(channel.kind, "text");
const overwrites = Object.fromEntries(channel.permissionOverwrites.map((o) => [o.target.id, o]));
assert.deepEqual(Object.keys(overwrites).sort(), [guild.guild.id, role.id].sort(), "overwrites of @everyone and the role");
assert.equal(BigInt(overwrites[guild.guild.id].deny) & VIEW_CHANNEL, VIEW_CHANNEL, "@everyone may not see it");
assert.equal(BigInt(overwrites[role.id].allow) & VIEW_CHANNEL, VIEW_CHANNEL, "the role may");
assert.ok(guild.guild.icon, "the icon is set");
// The page shows the server's picture through the shell's image route, which reads it from the
// signed-in server whatever its address.
assert.ok(report.iconSrc && report.iconSrc.endsWith(`/image/icons/${guild.guild.id}/${guild.guild.icon}`), `icon shown: ${report.iconSrc}`);
assert.equal(report.iconDrawn, true, "the icon is drawn");
const icon = await ada.bytes(`/v1/media/icons/${guild.guild.id}/${guild.guild.icon}`);
assert.equal(icon.status, 200);
const size = pictureSize(icon.data);
assert.ok(size, `the icon is a PNG or WebP (${icon.type})`);
// A 400 by 300 picture at zoom 1 in a round frame: the 300 by 300 square in its middle.
assert.deepEqual([size.width, size.height], [300, 300], "the cropped icon's size");

// The plan change, as the operator's list has it.
const margaret = await signIn(serverUrl, "margaret");
const listed = (await margaret.request("GET", "/v1/admin/guilds")).body.find((g) => g.guild.id === report.guildId);
assert.equal(listed.guild.plan, "pro");
assert.equal((await ada.request("GET", "/v1/admin/guilds")).status, 403, "ada is refused the administration API");

console.log(`guild test passed (icon ${size.format}); screenshots in ${out}`);
if (report.alerts.length > 0) console.log(`shown at the end: ${report.alerts.join(" | ")}`);
