import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

// The test pattern the echo participant can share as its screen: colour bars that scroll, over a
// band with the frame counter and a sliding block, so that a viewer shows motion at a glance. werift
// cannot encode video, so LiveKit's Node SDK publishes it into a room of its own on this server,
// and the echo participants of the other rooms republish that track (see Room and server.js).

// 100 % colour bars in BT.601 limited range: Y, U, V.
export const BARS = [
  [235, 128, 128], // white
  [210, 16, 146], // yellow
  [170, 166, 16], // cyan
  [145, 54, 34], // green
  [106, 202, 222], // magenta
  [81, 90, 240], // red
  [41, 240, 110], // blue
  [16, 128, 128], // black
];
const BAND_Y = 40;
const INK_Y = 235;

// Digits 0-9 in a 3 x 5 grid, one string per row.
const DIGITS = [
  ['###', '#.#', '#.#', '#.#', '###'],
  ['.#.', '##.', '.#.', '.#.', '###'],
  ['###', '..#', '###', '#..', '###'],
  ['###', '..#', '###', '..#', '###'],
  ['#.#', '#.#', '###', '..#', '..#'],
  ['###', '#..', '###', '..#', '###'],
  ['###', '#..', '###', '#.#', '###'],
  ['###', '..#', '.#.', '.#.', '.#.'],
  ['###', '#.#', '###', '#.#', '###'],
  ['###', '#.#', '###', '..#', '###'],
];

// The height of the bars; the band below them holds the counter.
export const barsHeight = (height) => Math.floor((height * 3) / 4) & ~1;

// How far the bars have scrolled at frame n, in pixels.
export const barShift = (width, n) => (n * Math.max(2, Math.round(width / 320))) % width;

// Which bar column x of frame n shows.
export const barAt = (width, x, n) => Math.floor((((x + barShift(width, n)) % width) * BARS.length) / width);

function fillRect(plane, stride, x0, y0, w, h, value) {
  for (let y = y0; y < y0 + h; y++) plane.fill(value, y * stride + x0, y * stride + x0 + w);
}

// Draws frame n into an I420 buffer of width x height (both even).
export function drawPattern(buf, width, height, n) {
  const cw = width >> 1;
  const ch = height >> 1;
  const Y = buf.subarray(0, width * height);
  const U = buf.subarray(width * height, width * height + cw * ch);
  const V = buf.subarray(width * height + cw * ch, width * height + 2 * cw * ch);
  const bars = barsHeight(height);

  // Every row of the bars is the same: build one and copy it.
  const rowY = new Uint8Array(width);
  const rowU = new Uint8Array(cw);
  const rowV = new Uint8Array(cw);
  for (let x = 0; x < width; x++) rowY[x] = BARS[barAt(width, x, n)][0];
  for (let cx = 0; cx < cw; cx++) {
    const [, u, v] = BARS[barAt(width, cx * 2, n)];
    rowU[cx] = u;
    rowV[cx] = v;
  }
  for (let y = 0; y < bars; y++) Y.set(rowY, y * width);
  for (let cy = 0; cy < bars >> 1; cy++) {
    U.set(rowU, cy * cw);
    V.set(rowV, cy * cw);
  }

  // The band: grey, the counter in six digits, a block sliding along the rest.
  Y.fill(BAND_Y, bars * width);
  U.fill(128, (bars >> 1) * cw);
  V.fill(128, (bars >> 1) * cw);
  const band = height - bars;
  const cell = Math.max(1, Math.floor(band / 7));
  const top = bars + cell;
  const text = String(n % 1000000).padStart(6, '0');
  let x = cell;
  for (const ch of text) {
    const glyph = DIGITS[ch.charCodeAt(0) - 48];
    for (let gy = 0; gy < 5; gy++) {
      for (let gx = 0; gx < 3; gx++) {
        if (glyph[gy][gx] === '#') fillRect(Y, width, x + gx * cell, top + gy * cell, cell, cell, INK_Y);
      }
    }
    x += 4 * cell;
  }
  // Kept clear of the digits, so that it never reads as a seventh one.
  const start = x + 2 * cell;
  const block = 5 * cell;
  const track = width - start - block - cell;
  if (track > 0) fillRect(Y, width, start + ((n * 2 * cell) % track), top, block, block, INK_Y);
}

// Publishes the pattern as a screen share ("screen", VP8) until stop(): through `publisher`, a
// program that takes the frames on its standard input (tests/support/pattern-publisher, on a
// WebRTC stack that gathers on loopback, so that it works on a machine with loopback only), or
// else through LiveKit's Node SDK. While nobody watches (watched() false) it sends one frame a
// second, which keeps the encoder's stream alive for a key frame when a viewer comes, at a
// fifteenth of the cost.
export async function startPatternFeeder({ url, token, width, height, fps, watched, publisher }) {
  const sink = await (publisher ? programSink : sdkSink)({ url, token, width, height, fps, publisher });
  const buf = new Uint8Array((width * height * 3) / 2);
  let n = 0;
  const timer = setInterval(() => {
    const tick = n++;
    if (!watched() && tick % fps !== 0) return;
    drawPattern(buf, width, height, tick);
    sink.frame(buf);
  }, 1000 / fps);
  return {
    async stop() {
      clearInterval(timer);
      await sink.stop();
    },
  };
}

async function sdkSink({ url, token, width, height, fps }) {
  // Loaded only when a pattern is asked for: the SDK starts native threads of its own.
  const { Room, VideoSource, LocalVideoTrack, TrackPublishOptions, TrackSource, VideoFrame, VideoBufferType } =
    await import('@livekit/rtc-node');
  const { VideoEncoding } = await import('@livekit/rtc-ffi-bindings');
  const room = new Room();
  await room.connect(url, token, { autoSubscribe: false, dynacast: false });
  const source = new VideoSource(width, height);
  const track = LocalVideoTrack.createVideoTrack('screen', source);
  const options = new TrackPublishOptions();
  options.source = TrackSource.SOURCE_SCREENSHARE;
  options.simulcast = false;
  options.videoEncoding = new VideoEncoding({ maxBitrate: 2_500_000n, maxFramerate: fps });
  await room.localParticipant.publishTrack(track, options);
  return {
    frame: (buf) => source.captureFrame(new VideoFrame(buf, width, height, VideoBufferType.I420)),
    stop: () => room.disconnect().catch(() => {}),
  };
}

// The publisher program: started with the room's address and token, ready once it says the
// track is published; it leaves the room when its standard input ends.
async function programSink({ url, token, width, height, fps, publisher }) {
  const child = spawn(publisher, [url, token, String(width), String(height), String(fps)], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let said = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    said = (said + text).slice(-2000);
  });
  child.stdin.on('error', () => {}); // a publisher that ended: its exit says why
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      if (line.includes('"event":"published"')) resolve();
    });
    child.once('error', reject);
    exited.then((code) => reject(new Error(`the pattern publisher ended (${code}): ${said.trim()}`)));
  });
  return {
    frame(buf) {
      // A frame the pipe cannot take now is dropped, as a camera drops one the encoder is not ready for.
      if (!child.stdin.writable || child.stdin.writableNeedDrain) return;
      child.stdin.write(Buffer.from(buf));
    },
    async stop() {
      child.stdin.end();
      const gone = await Promise.race([exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 3000))]);
      if (!gone) child.kill('SIGKILL');
    },
  };
}
