// werift peer connections set up the way the forwarding needs them: one codec per kind with fixed
// payload types (so a packet from any publisher can go to any subscriber unchanged but for its
// SSRC), and host candidates on loopback, which werift leaves out unless asked.
import {
  RTCPeerConnection,
  RTCRtpCodecParameters,
  useNACK,
  usePLI,
  useSdesMid,
  useAudioLevelIndication,
  useAbsSendTime,
} from 'werift';

export const AUDIO_LEVEL_URI = 'urn:ietf:params:rtp-hdrext:ssrc-audio-level';

const codecs = () => ({
  audio: [
    new RTCRtpCodecParameters({
      mimeType: 'audio/opus',
      clockRate: 48000,
      channels: 2,
      payloadType: 111,
      parameters: 'minptime=10;useinbandfec=1',
    }),
  ],
  video: [
    new RTCRtpCodecParameters({
      mimeType: 'video/VP8',
      clockRate: 90000,
      payloadType: 96,
      rtcpFeedback: [useNACK(), usePLI()],
    }),
  ],
});

export function createPeerConnection({ iceServers = [], hostAddresses = ['127.0.0.1'] } = {}) {
  return new RTCPeerConnection({
    codecs: codecs(),
    headerExtensions: {
      audio: [useSdesMid(), useAudioLevelIndication()],
      video: [useSdesMid(), useAbsSendTime()],
    },
    iceServers: iceServers.flatMap((s) =>
      s.urls.filter((u) => u.startsWith('stun:')).map((u) => ({ urls: u })),
    ),
    iceAdditionalHostAddresses: hostAddresses,
    iceUseIpv6: false,
  });
}

// The track id each m-section announces (a=msid:<stream> <track>), by mid; the publisher's
// AddTrackRequest names the same id as its cid.
export function trackIdsByMid(sdp) {
  const out = new Map();
  let mid = null;
  const msids = [];
  const flush = () => {
    if (mid !== null) out.set(mid, msids.splice(0));
    msids.length = 0;
  };
  for (const line of sdp.split(/\r?\n/)) {
    if (line.startsWith('m=')) {
      flush();
      mid = null;
    } else if (line.startsWith('a=mid:')) {
      mid = line.slice(6).trim();
    } else if (line.startsWith('a=msid:')) {
      const [stream, track] = line.slice(7).trim().split(/\s+/);
      msids.push(track ?? stream, stream);
    }
  }
  flush();
  return out;
}

// A trickled candidate as LiveKit's clients send and expect it: the JSON of an RTCIceCandidateInit.
export function candidateToJson(c) {
  return JSON.stringify({
    candidate: c.candidate,
    sdpMid: c.sdpMid ?? '0',
    sdpMLineIndex: c.sdpMLineIndex ?? 0,
    usernameFragment: c.usernameFragment ?? undefined,
  });
}

// The level in an RFC 6464 audio-level extension, as a 0..1 loudness (0 dBov is 1).
export function audioLevelFromExtension(payload) {
  if (!payload || payload.length < 1) return 0;
  const dbov = -(payload[0] & 0x7f);
  return Math.pow(10, dbov / 20);
}

// werift writes every inactive m-section with port 0, which in SDP means rejected (stopped). A
// client then stops that transceiver for good: it moves the BUNDLE group off a stopped first
// section (a new transport, which werift does not follow) and refuses a later offer that uses
// the mid again. Inactive is what is meant, so such sections get the discard port back, unless
// the offer being answered had stopped them itself.
export function keepInactiveSections(sdp, offer = null) {
  const stoppedInOffer = new Set();
  if (offer) {
    for (const s of offer.split(/\r?\n(?=m=)/).slice(1)) {
      const mid = /\na=mid:(\S+)/.exec(s);
      if (mid && /^m=\S+ 0 /.test(s)) stoppedInOffer.add(mid[1]);
    }
  }
  return sdp
    .split(/\r\n(?=m=)/)
    .map((s, i) => {
      if (i === 0 || !/^m=\S+ 0 /.test(s) || !/\r\na=inactive/.test(s)) return s;
      const mid = /\r\na=mid:(\S+)/.exec(s);
      if (mid && stoppedInOffer.has(mid[1])) return s;
      return s.replace(/^(m=\S+) 0 /, '$1 9 ');
    })
    .join('\r\n');
}
