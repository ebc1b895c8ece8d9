// The echo participant's phrase mode, as echo-test services work: it keeps a speaker's audio
// packets while they speak and plays the whole phrase back, paced as it was sent, once they have
// been quiet for a while. The return never overlaps the speaker's own voice, so the speaker's
// echo canceller, which hears both, cannot take it for acoustic echo and push the voice down.
import { RtpPacket } from 'werift';

const RATE_PER_MS = 48; // Opus's RTP clock is 48 kHz whatever the sound's rate

export const PHRASE_DEFAULTS = {
  quietMs: 500, // silence that ends a phrase
  longestMs: 10_000, // a phrase longer than this is returned as it stands: memory stays bounded
  tailMs: 100, // kept after the last voiced packet, so that the phrase's last sound dies away
  voicedDbov: -50, // a packet at or above this level (its audio-level extension) is voice
};

export class PhraseEcho {
  // `send(bytes)` hands an RTP packet of the returned stream on.
  constructor(send, options = {}) {
    this.send = send;
    this.o = { ...PHRASE_DEFAULTS, ...options };
    this.voiced = 10 ** (this.o.voicedDbov / 20);
    this.recording = null; // { packets: [{ ts, packet, voiced }], lastVoiced } while one is spoken
    this.quietTimer = null;
    this.waiting = []; // phrases ended while another one plays
    this.playing = null; // { timer }
    // The returned stream's own sequence numbers and clock, which runs on in the pauses.
    this.seq = Math.floor(Math.random() * 0x10000);
    this.clock = null; // { wall, ts }: the RTP time of a moment of Date.now()
    this.lastTs = null;
    this.stopped = false;
  }

  // One received packet; `level` is its linear audio level (0..1), undefined when it has none,
  // in which case a packet of more than a few bytes (not a DTX frame) counts as voice.
  hear(bytes, level) {
    if (this.stopped) return;
    const packet = RtpPacket.deSerialize(bytes);
    const voiced = level === undefined || level === null ? packet.payload.length > 3 : level >= this.voiced;
    if (!this.recording) {
      if (!voiced) return; // the pause between phrases: nothing to return
      this.recording = { packets: [], first: packet.header.timestamp, lastVoiced: 0 };
    }
    const r = this.recording;
    const at = ((packet.header.timestamp - r.first) | 0) / RATE_PER_MS;
    if (at < 0) return; // older than the phrase: a late one, reordered on the way
    if (at > this.o.longestMs + 1000) {
      // Far after the phrase's start: the source's clock jumped. What came is one phrase.
      this.end();
      return this.hear(bytes, level);
    }
    r.packets.push({ at, packet });
    if (voiced) {
      r.lastVoiced = at;
      clearTimeout(this.quietTimer);
      this.quietTimer = setTimeout(() => this.end(), this.o.quietMs);
    }
    if (at >= this.o.longestMs) this.end();
  }

  // The phrase spoken so far is over: it plays now, or after the one playing.
  end() {
    clearTimeout(this.quietTimer);
    this.quietTimer = null;
    const r = this.recording;
    this.recording = null;
    if (!r) return;
    const packets = r.packets.filter((p) => p.at <= r.lastVoiced + this.o.tailMs).sort((a, b) => a.at - b.at);
    // Only the newest waits while one plays: a speaker who talks over the returns gets the
    // latest phrase back, and memory stays bounded.
    this.waiting = [packets];
    if (!this.playing) this.playNext();
  }

  playNext() {
    const packets = this.waiting.shift();
    if (!packets || this.stopped) {
      this.playing = null;
      return;
    }
    const start = Date.now();
    this.clock ??= { wall: start, ts: Math.floor(Math.random() * 0x1_0000_0000) };
    let base = (this.clock.ts + (start - this.clock.wall) * RATE_PER_MS) >>> 0;
    // Never behind the last phrase's end, whatever the wall clock did.
    if (this.lastTs !== null && ((base - this.lastTs) | 0) <= 0) base = (this.lastTs + 480) >>> 0;
    let i = 0;
    const step = () => {
      const now = Date.now();
      while (i < packets.length && start + packets[i].at <= now) {
        const { at, packet } = packets[i];
        const out = new RtpPacket(packet.header, packet.payload);
        out.header.sequenceNumber = this.seq = (this.seq + 1) & 0xffff;
        out.header.timestamp = this.lastTs = (base + Math.round(at * RATE_PER_MS)) >>> 0;
        out.header.marker = i === 0; // a talkspurt begins
        out.header.extensions = [];
        this.send(out.serialize());
        i++;
      }
      if (i < packets.length) this.playing.timer = setTimeout(step, start + packets[i].at - now);
      else this.playNext();
    };
    this.playing = { timer: null };
    step();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.quietTimer);
    clearTimeout(this.playing?.timer);
    this.recording = null;
    this.waiting = [];
    this.playing = null;
  }
}
