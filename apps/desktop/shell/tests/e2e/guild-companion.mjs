// Grace's side of the guild test, over REST while the shell runs: it follows the page's interim
// reports and, at "invite", previews the code without a token and joins; at "roleGiven" it reads
// what grace may do in the private channel and writes there; at "kicked" it reads whether grace
// is still a member. What it finds goes to <out>, one JSON line per step.
// Usage: guild-companion.mjs <server address> <report file> <out file>
import { appendFileSync, existsSync, readFileSync } from "node:fs";
import { reportLines, signIn } from "./rest.mjs";

const [serverUrl, reportPath, outPath] = process.argv.slice(2);
const write = (step, data) => appendFileSync(outPath, JSON.stringify({ step, ...data }) + "\n");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const grace = await signIn(serverUrl, "grace");
let guildId = null;
let channelName = null;
const done = new Set();

// What grace's snapshot of the guild says about the private channel.
const privateChannel = async () => {
  const snapshot = await grace.request("GET", `/v1/guilds/${guildId}`);
  if (snapshot.status !== 200) return { status: snapshot.status };
  const channel = snapshot.body.channels.find((c) => c.name === channelName);
  const permissions = channel ? snapshot.body.channelPermissions.find((p) => p.channelId === channel.id) : undefined;
  return {
    status: 200,
    channelId: channel ? channel.id : null,
    channelPermissions: permissions ? permissions.permissions : null,
    roles: snapshot.body.members.find((m) => m.member.userId === grace.user.id)?.member.roleIds ?? null,
  };
};

const steps = {
  invite: async (line) => {
    guildId = line.guildId;
    channelName = line.channelName;
    const preview = await (await fetch(`${serverUrl}/v1/invites/${encodeURIComponent(line.code)}`)).json();
    const joined = await grace.request("POST", `/v1/invites/${encodeURIComponent(line.code)}`);
    write("joined", { preview, status: joined.status, guildId: joined.body?.guild?.id, seen: await privateChannel() });
  },
  roleGiven: async () => {
    const seen = await privateChannel();
    let posted = null;
    if (seen.channelId) {
      posted = await grace.request("POST", `/v1/channels/${seen.channelId}/messages`, {
        content: "Ekip rolüyle bu kanalı görüyorum",
        attachmentIds: [],
      });
    }
    write("withRole", { seen, posted: posted && posted.status });
  },
  kicked: async () => {
    const guilds = await grace.request("GET", "/v1/users/@me/guilds");
    write("kicked", { seen: await privateChannel(), guilds: (guilds.body ?? []).map((g) => g.id) });
  },
};

for (;;) {
  const lines = existsSync(reportPath) ? reportLines(readFileSync(reportPath, "utf8")) : [];
  for (const line of lines) {
    const step = steps[line.stage];
    if (step && !done.has(line.stage)) {
      done.add(line.stage);
      try {
        await step(line);
      } catch (error) {
        write(line.stage, { error: String(error) });
      }
    }
  }
  if (lines.some((line) => line.stage === "done" || line.error !== undefined)) break;
  await sleep(100);
}
