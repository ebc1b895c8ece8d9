// The development server's REST API as the guild and user settings checks read it back from
// outside the shell (to be folded with rest.mjs): a demo user's requests with their status, the
// stored pictures and their size, and the report lines of a launch.
import assert from "node:assert/strict";

/** A REST client of one user: `call(method, path, body)` gives {status, body}. */
export async function signIn(serverUrl, username, password) {
  const call = async (method, path, body, token) => {
    const headers = {};
    if (token) headers.authorization = `Bearer ${token}`;
    if (body !== undefined) headers["content-type"] = "application/json";
    const reply = await fetch(`${serverUrl}/v1${path}`, {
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
  const auth = await call("POST", "/auth/login", { username, password });
  assert.equal(auth.status, 200, `${username} signs in over REST: ${JSON.stringify(auth.body)}`);
  const token = auth.body.token;
  return {
    user: auth.body.user,
    call: (method, path, body) => call(method, path, body, token),
    // Media are public: no token.
    bytes: async (path) => {
      const reply = await fetch(`${serverUrl}/v1${path}`);
      return { status: reply.status, type: reply.headers.get("content-type"), data: Buffer.from(await reply.arrayBuffer()) };
    },
  };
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

/** The report lines of one launch, oldest first. */
export function reportLines(text) {
  return text
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) => JSON.parse(line));
}
