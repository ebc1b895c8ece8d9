// The friend's side of the people test, run beside the shell: once the page's first report line
// says the request went out, the friend signs in and accepts it over REST, and prints the reply.
// Usage: accept-request.mjs <server address> <friend's user name> <report file>
import { existsSync, readFileSync } from "node:fs";
import { signIn } from "./rest.mjs";

const [serverUrl, friend, reportPath] = process.argv.slice(2);
const requested = () => {
  if (!existsSync(reportPath)) return null;
  const lines = readFileSync(reportPath, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l));
  return lines.find((l) => l.stage === "requested") ?? null;
};
let line = null;
for (let spent = 0; spent < 90000 && !line; spent += 100) {
  line = requested();
  if (!line) await new Promise((resolve) => setTimeout(resolve, 100));
}
if (!line) {
  console.error("the page never said that the request went out");
  process.exit(1);
}
const other = await signIn(serverUrl, friend);
console.log(JSON.stringify(await other.call("PUT", `/v1/users/@me/relationships/${line.me}`)));
