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
  useSdesRTPStreamId,
  useRepairedRtpStreamId,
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

// `silenced` is a set of local ICE user name fragments whose checks get no answer (a scripted
// fault): the client's ICE fails until it restarts ICE, which brings a new fragment.
export function createPeerConnection({ iceServers = [], hostAddresses = ['127.0.0.1'], silenced = new Set() } = {}) {
  return new RTCPeerConnection({
    iceFilterStunResponse: (msg) => {
      if (silenced.size === 0) return true;
      const user = msg.getAttributeValue('USERNAME');
      return !(typeof user === 'string' && silenced.has(user.split(':')[0]));
    },
    codecs: codecs(),
    headerExtensions: {
      audio: [useSdesMid(), useAudioLevelIndication()],
      video: [useSdesMid(), useAbsSendTime(), useSdesRTPStreamId(), useRepairedRtpStreamId()],
    },
    iceServers: iceServers.flatMap((s) =>
      s.urls.filter((u) => u.startsWith('stun:')).map((u) => ({ urls: u })),
    ),
    iceAdditionalHostAddresses: hostAddresses,
    iceUseIpv6: false,
  });
}

// werift asks Google's public STUN server for a reflexive candidate unless told of another one;
// the test server must send nothing off the machine. Call before each setLocalDescription (the
// ICE transports exist by then and gather only after it).
export function withoutPublicStun(pc) {
  const own = pc.getConfiguration().iceServers.some((s) => [s.urls].flat().some((u) => u.startsWith('stun:')));
  if (own) return;
  for (const t of pc.iceTransports) t.connection.stunServer = undefined;
}

// What each m-section of an offer announces, by mid: the ids of a=msid:<stream> <track> (the
// publisher's AddTrackRequest names the track id as its cid) and whether it sends.
export function sectionsByMid(sdp) {
  const out = new Map();
  for (const section of sdp.split(/\r?\n(?=m=)/).slice(1)) {
    const mid = /\na=mid:(\S+)/.exec(section)?.[1];
    if (mid === undefined) continue;
    const ids = [];
    for (const m of section.matchAll(/\na=msid:(\S+)(?: (\S+))?/g)) ids.push(m[2] ?? m[1], m[1]);
    const stopped = /^m=\S+ 0 /.test(section);
    const sending = !stopped && /\na=(sendonly|sendrecv)/.test(section);
    out.set(mid, { ids, sending });
  }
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
