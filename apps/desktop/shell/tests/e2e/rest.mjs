// The other side of the end-to-end tests: a second user of the development server over its REST
// interface, and the page check's report.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";

/** Signs `username` in (password "kestro-" + name, as the demo world has it). */
export async function signIn(serverUrl, username) {
  const reply = await fetch(`${serverUrl}/v1/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ username, password: `kestro-${username}` }),
  });
  assert.equal(reply.status, 200, `${username} signs in: ${await reply.clone().text()}`);
  const { token, user } = await reply.json();
  /** @param {string} method @param {string} path @param {unknown=} body */
  const call = async (method, path, body) => {
    const r = await fetch(`${serverUrl}${path}`, {
      method,
      headers: { authorization: `Bearer ${token}`, ...(body === undefined ? {} : { "content-type": "application/json" }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    assert.ok(r.status < 300, `${username}: ${method} ${path}: ${r.status} ${text}`);
    return text === "" ? null : JSON.parse(text);
  };
  return { user, call };
}

/** The last report line of a launch, which the page check writes when it ends. */
export function lastReport(prefix) {
  const path = `${prefix}.report`;
  assert.ok(existsSync(path), `no report (see ${prefix}.out)`);
  return JSON.parse(readFileSync(path, "utf8").trim().split("\n").pop());
}
