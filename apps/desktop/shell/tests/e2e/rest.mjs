// The other side of the end-to-end tests: a demo user of the development server over its REST
// interface, the pictures it stores, and the page check's report lines.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";

/**
 * Signs `username` in (password "kestro-" + name, as the demo world has it). Paths are the
 * server's, "/v1/…": `request` gives {status, body} for any answer, `call` asserts success and
 * gives the body, `bytes` fetches a public medium without the token.
 */
export async function signIn(serverUrl, username) {
  /** @param {string} method @param {string} path @param {unknown=} body @param {string=} token */
  const send = async (method, path, body, token) => {
    const headers = {};
    if (token) headers.authorization = `Bearer ${token}`;
    if (body !== undefined) headers["content-type"] = "application/json";
    const reply = await fetch(`${serverUrl}${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await reply.text();
    let parsed = null;
    try {
      parsed = text === "" ? null : JSON.parse(text);
    } catch {
      parsed = text;
    }
    return { status: reply.status, body: parsed };
  };
  const auth = await send("POST", "/v1/auth/login", { username, password: `kestro-${username}` });
  assert.equal(auth.status, 200, `${username} signs in over REST: ${JSON.stringify(auth.body)}`);
  const token = auth.body.token;
  const request = (method, path, body) => send(method, path, body, token);
  return {
    user: auth.body.user,
    request,
    call: async (method, path, body) => {
      const reply = await request(method, path, body);
      assert.ok(reply.status < 300, `${username}: ${method} ${path}: ${reply.status} ${JSON.stringify(reply.body)}`);
      return reply.body;
    },
    bytes: async (path) => {
      const reply = await fetch(`${serverUrl}${path}`);
      return { status: reply.status, type: reply.headers.get("content-type"), data: Buffer.from(await reply.arrayBuffer()) };
    },
  };
}

/** The report lines of one launch, oldest first. */
export function reportLines(text) {
  return text
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) => JSON.parse(line));
}

/** The last report line of a launch, which the page check writes when it ends. */
export function lastReport(prefix) {
  const path = `${prefix}.report`;
  assert.ok(existsSync(path), `no report (see ${prefix}.out)`);
  return reportLines(readFileSync(path, "utf8")).pop();
}

/** The format and pixel size of a PNG or WebP file, or null for anything else. */
export function pictureSize(data) {
  if (data.length >= 24 && data.subarray(1, 4).toString("latin1") === "PNG")
    return { format: "png", width: data.readUInt32BE(16), height: data.readUInt32BE(20) };
  if (data.length >= 30 && data.subarray(0, 4).toString("latin1") === "RIFF" && data.subarray(8, 12).toString("latin1") === "WEBP") {
    const chunk = data.subarray(12, 16).toString("latin1");
    if (chunk === "VP8 ") return { format: "webp", width: data.readUInt16LE(26) & 0x3fff, height: data.readUInt16LE(28) & 0x3fff };
    if (chunk === "VP8L") {
      const bits = data.readUInt32LE(21);
      return { format: "webp", width: (bits & 0x3fff) + 1, height: ((bits >> 14) & 0x3fff) + 1 };
    }
    if (chunk === "VP8X")
      return { format: "webp", width: data.readUIntLE(24, 3) + 1, height: data.readUIntLE(27, 3) + 1 };
  }
  return null;
}
