// Starts the media server for a test, makes tokens for it and scripts its faults.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { AccessToken, WebhookReceiver } from 'livekit-server-sdk';

const SERVER = fileURLToPath(new URL('../server.js', import.meta.url));
export const API_KEY = 'kestro-test-key';
export const API_SECRET = 'kestro-test-secret-that-is-long-enough';

export async function startServer(args = []) {
  const child = spawn(
    process.execPath,
    [
      SERVER,
      ...['--api-key', API_KEY, '--api-secret', API_SECRET, '--exit-with-stdin'],
      ...(process.env.MEDIA_SERVER_LOG === 'verbose' ? ['--verbose'] : []),
      ...args,
    ],
    { stdio: ['pipe', 'pipe', process.env.MEDIA_SERVER_LOG ? 'inherit' : 'ignore'] },
  );
  const lines = createInterface({ input: child.stdout });
  const ready = await Promise.race([
    new Promise((resolve) => lines.once('line', (l) => resolve(JSON.parse(l)))),
    once(child, 'exit').then(([code]) => {
      throw new Error(`media server exited early (${code})`);
    }),
  ]);
  const controlUrl = `http://127.0.0.1:${ready.control_port}`;
  return {
    ...ready,
    async control(path, method = 'POST') {
      const res = await fetch(controlUrl + path, { method });
      return res.json();
    },
    async stop() {
      if (child.exitCode !== null) return;
      child.stdin.end();
      child.kill('SIGTERM');
      await once(child, 'exit');
    },
  };
}

export async function token(identity, room, { name, ttl = '10m', grants = {} } = {}) {
  const at = new AccessToken(API_KEY, API_SECRET, { identity, name: name ?? identity, ttl });
  at.addGrant({ roomJoin: true, room, canPublish: true, canSubscribe: true, ...grants });
  return at.toJwt();
}

// Polls until check() gives a truthy value or the time runs out.
export async function waitFor(check, { timeout = 15000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// A webhook receiver: the events it got, checked as LiveKit's SDK checks them, in order.
export async function webhookSink() {
  const received = [];
  const receiver = new WebhookReceiver(API_KEY, API_SECRET);
  const sink = createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    received.push(await receiver.receive(body, req.headers.authorization));
    res.end();
  });
  await new Promise((r) => sink.listen(0, '127.0.0.1', r));
  return {
    received,
    url: `http://127.0.0.1:${sink.address().port}/livekit/webhook`,
    close: () => sink.close(),
  };
}
