// The echo participant's phrase mode on its own, on a mocked clock: what it returns, when, and
// as what stream.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';
import { RtpHeader, RtpPacket } from 'werift';
import { PhraseEcho } from '../lib/phrase.js';

const LOUD = 0.1; // -20 dBov
const QUIET = 0.001; // -60 dBov

beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 1_000_000 }));
afterEach(() => mock.timers.reset());

// A speaker's sender: 10 ms packets whose payload tells which one it is.
function speaker() {
  let seq = 65_530; // wraps within a phrase
  let ts = 4_294_960_000; // and so does the clock
  let n = 0;
  return (level, { bytes = 40 } = {}) => {
    const payload = Buffer.alloc(bytes);
    payload.writeUInt16BE(n++ % 0x10000);
    const packet = new RtpPacket(new RtpHeader({ sequenceNumber: seq, timestamp: ts, payloadType: 111, ssrc: 7 }), payload);
    seq = (seq + 1) & 0xffff;
    ts = (ts + 480) >>> 0;
    return packet.serialize();
  };
}

// What the echo sends, with the mocked time it was sent at.
function returned() {
  const out = [];
  const echo = new PhraseEcho((bytes) => out.push({ at: Date.now(), packet: RtpPacket.deSerialize(bytes) }));
  return { echo, out };
}

// Lets `ms` pass, 10 ms at a time: a timer's callback sees the time its tick ends at.
function pass(ms) {
  for (let t = 0; t < ms; t += 10) mock.timers.tick(10);
}

// Feeds `levels` (one packet per 10 ms of mocked time; undefined: no level), then lets `after` ms pass.
function feed(echo, next, levels, after = 0) {
  for (const level of levels) {
    echo.hear(next(level), level);
    mock.timers.tick(10);
  }
  pass(after);
}

const ids = (out) => out.map((o) => o.packet.payload.readUInt16BE(0));
const times = (out) => out.map((o) => o.at - out[0].at);

describe('phrase mode', () => {
  test('returns a phrase once its speaker has been quiet for 500 ms, paced as it came, as a stream of its own', () => {
    const { echo, out } = returned();
    const next = speaker();
    // 1 s of quiet (not returned), 1 s of voice, then quiet.
    feed(echo, next, [...Array(100).fill(QUIET), ...Array(100).fill(LOUD), ...Array(60).fill(QUIET)]);
    // The last voiced packet came at 1990 ms.
    assert.equal(out[0]?.at, 1_000_000 + 1_990 + 500, 'the return begins after 500 ms of quiet');
    pass(2_000);
    echo.stop();
    // The voice and the tail of 100 ms after it; none of the quiet before.
    assert.deepEqual(ids(out), [...Array(110).keys()].map((i) => 100 + i));
    assert.deepEqual(times(out), [...Array(110).keys()].map((i) => i * 10));
    const seqs = out.map((o) => o.packet.header.sequenceNumber);
    assert.deepEqual(seqs, seqs.map((_, i) => (seqs[0] + i) & 0xffff));
    const stamps = out.map((o) => o.packet.header.timestamp);
    assert.deepEqual(stamps, stamps.map((_, i) => (stamps[0] + i * 480) >>> 0));
    assert.deepEqual(out.map((o) => o.packet.header.marker), out.map((_, i) => i === 0));
  });

  test('pauses shorter than 500 ms stay within the phrase; without a level, DTX frames are the quiet', () => {
    for (const byLevel of [true, false]) {
      const { echo, out } = returned();
      const next = speaker();
      const send = (voiced, count) => {
        for (let i = 0; i < count; i++) {
          const level = byLevel ? (voiced ? LOUD : QUIET) : undefined;
          echo.hear(next(level, { bytes: voiced || byLevel ? 40 : 2 }), level);
          mock.timers.tick(10);
        }
      };
      const what = byLevel ? 'by level' : 'by size';
      send(true, 30);
      send(false, 40); // 400 ms: the same phrase
      send(true, 30);
      assert.equal(out.length, 0, `${what}: nothing while the phrase goes on`);
      send(false, 60);
      pass(3_000);
      echo.stop();
      assert.equal(out.length, 30 + 40 + 30 + 10, `${what}: one phrase, its pause and its tail`);
    }
  });

  test('a phrase spoken during a return waits for it; the returned clock runs on between them', () => {
    const { echo, out } = returned();
    const next = speaker();
    feed(echo, next, Array(100).fill(LOUD), 500);
    // The first phrase plays for a second; the second is spoken meanwhile and after.
    feed(echo, next, [...Array(150).fill(LOUD), ...Array(60).fill(QUIET)], 5_000);
    echo.stop();
    assert.equal(out.length, 100 + 160);
    const [first, second] = [out.slice(0, 100), out.slice(100)];
    assert.ok(second[0].at > first.at(-1).at, 'after the first one');
    assert.equal(second[0].packet.header.marker, true);
    const gap = (second[0].packet.header.timestamp - first.at(-1).packet.header.timestamp) >>> 0;
    assert.equal(gap, (second[0].at - first.at(-1).at) * 48, 'the stream clock follows the time between');
  });

  test('a voice that never stops is returned 10 s at a time, so that what is held stays bounded', () => {
    const { echo, out } = returned();
    const next = speaker();
    let held = 0;
    for (let i = 0; i < 2_500; i++) {
      echo.hear(next(LOUD), LOUD);
      mock.timers.tick(10);
      held = Math.max(held, echo.recording?.packets.length ?? 0);
    }
    echo.stop();
    assert.ok(held <= 1_001, `at most 10 s held: ${held} packets`);
    // Returned from 10 s on, while the voice goes on: the first 15 s, in order.
    assert.deepEqual(ids(out), [...Array(out.length).keys()]);
    assert.ok(out.length >= 1_400, `${out.length} returned`);
  });
});
