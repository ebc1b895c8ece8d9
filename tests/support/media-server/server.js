#!/usr/bin/env node
// A small LiveKit-protocol media server for tests: LiveKit's signalling (binary protobuf over the
// WebSocket at /rtc), werift peer connections, forwarding of published audio and video, an echo
// participant, and faults a test can script through a control port.
//
//   node server.js --api-key KEY (--api-secret SECRET | --api-secret-file FILE) [--port 0] [--control-port 0]
//        [--host 127.0.0.1] [--echo IDENTITY] [--echo-kinds audio,video] [--echo-stays] [--echo-mode now|phrase]
//        [--ice-servers JSON] [--webhook URL] [--tls-cert PEM --tls-key PEM] [--quiet | --verbose]
//        [--exit-with-stdin] [--share-pattern] [--pattern-size 1280x720] [--pattern-fps 15]
//        [--pattern-publisher PROGRAM]
//
// When ready it prints one JSON line on stdout:
//   {"event":"ready","port":P,"control_port":C,"url":"ws://HOST:P"}
// (wss:// when given a certificate). Logs go to stderr; --verbose adds SDP and candidates.
//
// Control (HTTP on the control port, POST unless noted; identity and room are query parameters
// that narrow the fault to some participants):
//   GET  /state                     rooms, participants and tracks as JSON
//   POST /drop-signal               closes the signalling sockets abruptly (the client resumes)
//   POST /drop-peers                closes the peer connections; a resume is then refused, so the
//                                   client joins again
//   POST /break-ice                 stops answering ICE checks until the client restarts ICE (the
//                                   resume is accepted and both connections restart ICE)
//   POST /refuse-tokens?on=1|0      refuses every token (as a bad one) while on
//   POST /leave                     tells participants to leave (server-initiated disconnect)
//   POST /quality?value=poor|good|excellent|lost
//                                   the connection quality reported for participants
//   POST /echo?identity=X&kinds=...[&stays=1][&mode=now|phrase]
//                                   turns the echo participant on for rooms created from now on
//                                   (identity empty turns it off); with stays=1 its rooms stay
//                                   open, the echo in them, when the last other participant leaves;
//                                   mode=phrase returns each spoken phrase once its speaker is quiet
//   POST /share-pattern?on=1|0[&width=W&height=H&fps=F]
//                                   the echo participants share a moving test pattern as their
//                                   screen ("screen"), in every room, now and from now on
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { parseArgs } from 'node:util';
import { WebSocketServer } from 'ws';
import { createHash, randomUUID } from 'node:crypto';
import { AccessToken, TokenVerifier } from 'livekit-server-sdk';
import {
  ClientConfiguration,
  ClientConfigSetting,
  DisconnectReason,
  ICEServer,
  JoinResponse,
  LeaveRequest,
  LeaveRequest_Action,
  ParticipantUpdate,
  Pong,
  ReconnectResponse,
  ServerInfo,
  ServerInfo_Edition,
  SignalRequest,
  SignalResponse,
  WebhookEvent,
} from '@livekit/protocol';
import { startPatternFeeder } from './lib/pattern.js';
import { Participant, Room } from './lib/room.js';

const PROTOCOL_VERSION = 16;

const { values: opts } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    'control-port': { type: 'string', default: '0' },
    host: { type: 'string', default: '127.0.0.1' },
    'api-key': { type: 'string' },
    'api-secret': { type: 'string' },
    // The secret's first line; unlike --api-secret it shows in no process list.
    'api-secret-file': { type: 'string' },
    echo: { type: 'string' },
    'echo-kinds': { type: 'string', default: 'audio' },
    'echo-stays': { type: 'boolean', default: false },
    'echo-mode': { type: 'string', default: 'now' },
    'ice-servers': { type: 'string', default: '[]' },
    quiet: { type: 'boolean', default: false },
    verbose: { type: 'boolean', default: false },
    webhook: { type: 'string' },
    'tls-cert': { type: 'string' },
    'tls-key': { type: 'string' },
    'exit-with-stdin': { type: 'boolean', default: false },
    'share-pattern': { type: 'boolean', default: false },
    'pattern-size': { type: 'string', default: '1280x720' },
    'pattern-fps': { type: 'string', default: '15' },
    // The program that publishes the pattern (tests/support/pattern-publisher); LiveKit's Node SDK
    // without it, which finds no path to this server where the machine has loopback only.
    'pattern-publisher': { type: 'string' },
  },
});
if (opts['api-secret-file'] && !opts['api-secret']) {
  try {
    opts['api-secret'] = readFileSync(opts['api-secret-file'], 'utf8').split('\n')[0];
  } catch (e) {
    console.error(`server.js: cannot read the secret: ${e.message}`);
    process.exit(2);
  }
}
// How the echo participant returns audio: at once, or each phrase once its speaker is quiet.
const ECHO_MODES = ['now', 'phrase'];
if (!ECHO_MODES.includes(opts['echo-mode'])) {
  console.error('server.js: --echo-mode now or phrase');
  process.exit(2);
}
if (!opts['api-key'] || !opts['api-secret']) {
  console.error('usage: server.js --api-key KEY (--api-secret SECRET | --api-secret-file FILE) [options]');
  process.exit(2);
}

class MediaServer {
  constructor() {
    this.verifier = new TokenVerifier(opts['api-key'], opts['api-secret']);
    this.rooms = new Map();
    this.refuseTokens = false;
    // While set, published media reaches nobody: a far side whose first packets are slow.
    this.holdMedia = false;
    // While set, published audio is handed on in bursts of this many milliseconds.
    this.burstAudioMs = 0;
    this.echo = opts.echo
      ? { identity: opts.echo, kinds: opts['echo-kinds'].split(','), stays: opts['echo-stays'], mode: opts['echo-mode'] }
      : null;
    this.iceServers = JSON.parse(opts['ice-servers']).map((s) => ({
      urls: Array.isArray(s.urls) ? s.urls : [s.urls],
      username: s.username ?? '',
      credential: s.credential ?? '',
    }));
    this.peerOptions = { iceServers: this.iceServers, hostAddresses: [opts.host] };
    this.verbose = opts.verbose;
    this.pattern = null; // { width, height, fps, room, track, feeder } while the pattern is on
    // Every pattern source room ever made: a feeder that joins late, after its pattern was turned
    // off, finds its room hidden still.
    this.patternRooms = new Set();
    this.port = 0; // the signalling port, once listening
  }

  log(...args) {
    if (!opts.quiet) console.error(new Date().toISOString(), ...args);
  }

  room(name) {
    let r = this.rooms.get(name);
    if (!r) {
      r = new Room(name, this, { hidden: this.patternRooms.has(name) });
      this.rooms.set(name, r);
      this.notify('room_started', r);
      // The echo participant is there from the start, as an agent would be.
      if (r.echo) {
        this.notify('participant_joined', r, r.echo);
        if (this.pattern?.track) r.echo.sharePattern(this.pattern.track);
      }
    }
    return r;
  }

  // LiveKit's webhook: the event as JSON, signed by a token whose sha256 claim is the body's
  // digest. Sent in order, one at a time; a receiver that fails is logged and skipped.
  notify(event, room, participant = null, track = null) {
    if (!opts.webhook || room.hidden) return;
    const body = new WebhookEvent({
      id: `EV_${randomUUID()}`,
      event,
      room: room.info(),
      participant: participant?.info(),
      track: track?.info,
      createdAt: BigInt(Math.floor(Date.now() / 1000)),
    }).toJsonString();
    this.webhookQueue = (this.webhookQueue ?? Promise.resolve()).then(async () => {
      try {
        const at = new AccessToken(opts['api-key'], opts['api-secret'], { ttl: '5m' });
        at.sha256 = createHash('sha256').update(body).digest('base64');
        const res = await fetch(opts.webhook, {
          method: 'POST',
          headers: { 'content-type': 'application/webhook+json', authorization: await at.toJwt() },
          body,
        });
        if (!res.ok) this.log(`webhook ${event}: HTTP ${res.status}`);
      } catch (e) {
        this.log(`webhook ${event}:`, e.message);
      }
    });
  }

  closeRoom(room) {
    if (room.echo) this.notify('participant_left', room, room.echo);
    this.notify('room_finished', room);
    room.close();
    if (this.rooms.get(room.name) === room) this.rooms.delete(room.name);
  }

  participants({ identity, room } = {}) {
    const out = [];
    for (const r of this.rooms.values()) {
      if (r.hidden || (room && r.name !== room)) continue;
      for (const p of r.participants.values()) {
        if (p.isEcho || p.closed || (identity && p.identity !== identity)) continue;
        out.push(p);
      }
    }
    return out;
  }

  iceServerMessages() {
    return this.iceServers.map((s) => new ICEServer(s));
  }

  // The claims of a token that may join, or a refusal in LiveKit's words.
  async authorize(token) {
    if (this.refuseTokens) return { error: 'invalid token: refused by the test server' };
    if (!token) return { error: 'no authorization header or access_token found' };
    let claims;
    try {
      claims = await this.verifier.verify(token);
    } catch (e) {
      return { error: `invalid token: ${e.code ?? 'bad signature'}` };
    }
    const video = claims.video ?? {};
    if (!video.roomJoin || !video.room) return { error: 'permissions denied' };
    if (!claims.sub) return { error: 'identity cannot be empty' };
    return { claims };
  }

  // ---- signalling ----

  async onConnection(ws, params, claims) {
    const video = claims.video;
    const room = this.room(video.room);
    const reconnect = params.get('reconnect') === '1';
    if (reconnect) return this.onResume(ws, room, params, claims);

    const existing = room.participants.get(claims.sub);
    const p = new Participant(room, {
      identity: claims.sub,
      name: claims.name,
      metadata: claims.metadata,
      grants: video,
      autoSubscribe: !['0', 'false'].includes(params.get('auto_subscribe') ?? '1'),
      server: this,
    });
    p.ws = ws;
    room.add(p);
    // The newer session wins; the room stays open across the swap.
    if (existing && !existing.isEcho) existing.leave(DisconnectReason.DUPLICATE_IDENTITY, { tell: true, replacedBy: p });
    this.attach(ws, p);
    p.send({
      case: 'join',
      value: new JoinResponse({
        room: room.info(),
        participant: p.info(),
        otherParticipants: room.others(p).map((o) => o.info()),
        serverVersion: '1.9.0',
        serverInfo: new ServerInfo({
          edition: ServerInfo_Edition.Standard,
          version: '1.9.0',
          protocol: PROTOCOL_VERSION,
          nodeId: 'kestro-test',
        }),
        iceServers: this.iceServerMessages(),
        subscriberPrimary: false,
        clientConfiguration: new ClientConfiguration({ resumeConnection: ClientConfigSetting.ENABLED }),
        pingTimeout: 15,
        pingInterval: 5,
      }),
    });
    p.log('joined', p.sid);
    room.joined(p);
    this.notify('participant_joined', room, p);
  }

  onResume(ws, room, params, claims) {
    const p = room.participants.get(claims.sub);
    const sid = params.get('sid');
    if (!p || p.closed || p.peersLost || (sid && p.sid !== sid)) {
      // What LiveKit says when the session cannot be resumed: join again.
      ws.send(
        new SignalResponse({
          message: {
            case: 'leave',
            value: new LeaveRequest({
              canReconnect: true,
              reason: DisconnectReason.STATE_MISMATCH,
              action: LeaveRequest_Action.RECONNECT,
            }),
          },
        }).toBinary(),
      );
      setTimeout(() => ws.close(), 50);
      return;
    }
    const old = p.ws;
    p.ws = ws;
    if (old && old !== ws) old.terminate();
    this.attach(ws, p);
    p.send({
      case: 'reconnect',
      value: new ReconnectResponse({
        iceServers: this.iceServerMessages(),
        clientConfiguration: new ClientConfiguration({ resumeConnection: ClientConfigSetting.ENABLED }),
      }),
    });
    p.log('resumed');
    // The room as it is now: the client drops the remote participants this does not name.
    p.send({ case: 'update', value: new ParticipantUpdate({ participants: room.others(p).map((o) => o.info()) }) });
    // As LiveKit does, the server restarts ICE on the subscriber connection of a resumed session.
    p.resumeSubscriber().catch((e) => p.log('subscriber restart failed', e.message));
  }

  attach(ws, p) {
    ws.on('message', (data, isBinary) => {
      if (!isBinary) return;
      let req;
      try {
        req = SignalRequest.fromBinary(new Uint8Array(data));
      } catch (e) {
        p.log('bad signal request', e.message);
        return;
      }
      this.onRequest(p, req).catch((e) => p.log(`${req.message.case} failed:`, e.stack ?? e));
    });
    ws.on('close', () => {
      if (p.ws === ws) {
        p.ws = null;
        p.log('signal closed');
      }
    });
    ws.on('error', () => {});
  }

  async onRequest(p, req) {
    const { case: kind, value } = req.message;
    switch (kind) {
      case 'offer':
        return p.onOffer(value);
      case 'answer':
        return p.onAnswer(value);
      case 'trickle':
        return p.onTrickle(value);
      case 'addTrack':
        return p.onAddTrack(value);
      case 'mute':
        return p.onMute(value);
      case 'subscription':
        return p.onUpdateSubscription(value);
      case 'leave':
        p.log('leaves');
        return p.leave(DisconnectReason.CLIENT_INITIATED);
      case 'ping':
        return p.send({ case: 'pong', value: BigInt(Date.now()) });
      case 'pingReq':
        return p.send({
          case: 'pongResp',
          value: new Pong({ lastPingTimestamp: value.timestamp, timestamp: BigInt(Date.now()) }),
        });
      case 'syncState':
      case 'trackSetting':
      case 'updateLayers':
      case 'subscriptionPermission':
      case 'updateMetadata':
      case 'updateAudioTrack':
      case 'updateVideoTrack':
      case 'simulate':
        return;
      default:
        p.log('unhandled request', kind);
    }
  }

  // ---- faults ----

  dropSignal(filter) {
    const ps = this.participants(filter);
    for (const p of ps) {
      p.ws?.terminate();
      p.ws = null;
    }
    return ps.length;
  }

  async dropPeers(filter) {
    const ps = this.participants(filter);
    for (const p of ps) {
      p.peersLost = true;
      await p.closePeers();
    }
    return ps.length;
  }

  breakIce(filter) {
    const ps = this.participants(filter);
    for (const p of ps) p.breakIce();
    return ps.length;
  }

  leaveAll(filter) {
    const ps = this.participants(filter);
    for (const p of ps) p.leave(DisconnectReason.SERVER_SHUTDOWN, { tell: true });
    return ps.length;
  }

  // ---- the test pattern ----

  // Turns the pattern on (at that size and rate) or off. Its source is an SDK participant in a
  // hidden room of this server; once its track arrives, every echo participant republishes it.
  async setPattern(on, { width, height, fps }) {
    await this.stopPattern();
    if (!on) return;
    const pattern = { width, height, fps, room: null, track: null, feeder: null };
    this.pattern = pattern;
    const roomName = `pattern-${randomUUID()}`;
    this.patternRooms.add(roomName);
    pattern.room = this.room(roomName);
    const at = new AccessToken(opts['api-key'], opts['api-secret'], { identity: `pattern-${randomUUID()}`, ttl: '24h' });
    at.addGrant({ roomJoin: true, room: roomName, canPublish: true, canSubscribe: false });
    try {
      pattern.feeder = await startPatternFeeder({
        url: `${tls ? 'wss' : 'ws'}://${opts.host}:${this.port}`,
        token: await at.toJwt(),
        width,
        height,
        fps,
        watched: () => this.patternWatched(pattern),
        publisher: opts['pattern-publisher'],
      });
    } catch (e) {
      if (this.pattern === pattern) await this.stopPattern();
      throw e;
    }
    // Turned off (or on again) while the feeder was starting.
    if (this.pattern !== pattern) await pattern.feeder.stop();
  }

  async stopPattern() {
    const pattern = this.pattern;
    if (!pattern) return;
    this.pattern = null;
    if (pattern.track) this.patternGone(pattern.track);
    for (const p of [...pattern.room.participants.values()]) p.leave(DisconnectReason.SERVER_SHUTDOWN);
    if (this.rooms.get(pattern.room.name) === pattern.room) this.closeRoom(pattern.room);
    await pattern.feeder?.stop();
  }

  // A track published in a hidden room: the pattern's, when it is that of the pattern now on.
  patternPublished(room, track) {
    if (this.pattern?.room !== room || this.pattern.track) return;
    this.pattern.track = track;
    for (const r of this.rooms.values()) r.echo?.sharePattern(track);
  }

  patternGone(track) {
    for (const r of this.rooms.values()) r.echo?.forget(track);
    if (this.pattern?.track === track) this.pattern.track = null;
  }

  patternWatched(pattern) {
    if (!pattern.track) return false;
    for (const r of this.rooms.values()) if (r.echo?.watching(pattern.track)) return true;
    return false;
  }

  state() {
    return {
      refuse_tokens: this.refuseTokens,
      pattern: this.pattern && {
        width: this.pattern.width,
        height: this.pattern.height,
        fps: this.pattern.fps,
        published: !!this.pattern.track,
      },
      rooms: [...this.rooms.values()].filter((r) => !r.hidden).map((r) => ({
        name: r.name,
        sid: r.sid,
        participants: [...r.participants.values()].map((p) => ({
          identity: p.identity,
          sid: p.sid,
          echo: p.isEcho,
          signal_connected: !!p.ws,
          publisher: p.pub?.connectionState ?? null,
          subscriber: p.sub?.connectionState ?? null,
          tracks: [...p.tracks.values()].map((t) => ({
            sid: t.info.sid,
            name: t.info.name,
            kind: t.info.type === 0 ? 'audio' : 'video',
            muted: t.info.muted,
            subscribers: t.relays.size,
            packets: t.packets,
          })),
          subscriptions: [...p.subscriptions.keys()],
        })),
      })),
    };
  }
}

const server = new MediaServer();

function refuse(socket, status, text) {
  const body = Buffer.from(text);
  socket.write(
    `HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nContent-Type: text/plain; charset=utf-8\r\n` +
      `Content-Length: ${body.length}\r\nConnection: close\r\n\r\n`,
  );
  socket.end(body);
}

function tokenOf(req, url) {
  const auth = req.headers.authorization ?? '';
  if (auth.startsWith('Bearer ')) return auth.slice(7);
  return url.searchParams.get('access_token');
}

const tls = opts['tls-cert'] ? { cert: readFileSync(opts['tls-cert']), key: readFileSync(opts['tls-key']) } : null;
const signalHttp = (tls ? (handler) => https.createServer(tls, handler) : http.createServer)(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  // LiveKit's clients ask here why a WebSocket was refused.
  if (url.pathname === '/rtc/validate' || url.pathname === '/rtc/v1/validate') {
    const { error } = await server.authorize(tokenOf(req, url));
    res.writeHead(error ? 401 : 200, { 'content-type': 'text/plain' });
    return res.end(error ?? 'success');
  }
  res.writeHead(url.pathname === '/' ? 200 : 404, { 'content-type': 'text/plain' });
  res.end(url.pathname === '/' ? 'OK' : 'not found');
});
const wss = new WebSocketServer({ noServer: true });
signalHttp.on('upgrade', async (req, socket, head) => {
  const url = new URL(req.url, 'http://x');
  socket.on('error', () => {});
  if (server.verbose) server.log('upgrade', url.pathname, [...url.searchParams.keys()].join(','));
  // Only the two-connection protocol: /rtc/v1 (one connection) is refused so clients fall back.
  if (url.pathname !== '/rtc') return refuse(socket, 404, 'not found');
  const { claims, error } = await server.authorize(tokenOf(req, url));
  if (error) {
    server.log('refused a token:', error);
    return refuse(socket, 401, error);
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    server.onConnection(ws, url.searchParams, claims).catch((e) => server.log('join failed', e.stack ?? e));
  });
});

const control = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  const q = url.searchParams;
  const filter = { identity: q.get('identity') || undefined, room: q.get('room') || undefined };
  const reply = (status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  try {
    if (req.method === 'GET' && url.pathname === '/state') return reply(200, server.state());
    if (req.method !== 'POST') return reply(405, { error: 'POST only' });
    switch (url.pathname) {
      case '/drop-signal':
        return reply(200, { dropped: server.dropSignal(filter) });
      case '/drop-peers':
        return reply(200, { dropped: await server.dropPeers(filter) });
      case '/break-ice':
        return reply(200, { broken: server.breakIce(filter) });
      case '/refuse-tokens':
        server.refuseTokens = q.get('on') !== '0';
        return reply(200, { refuse_tokens: server.refuseTokens });
      case '/hold-media':
        server.holdMedia = q.get('on') !== '0';
        return reply(200, { hold_media: server.holdMedia });
      case '/burst-audio':
        server.burstAudioMs = Math.max(0, Number(q.get('ms') ?? 0) || 0);
        return reply(200, { burst_audio_ms: server.burstAudioMs });
      case '/pause-tracks': {
        const on = q.get('on') !== '0';
        const ps = server.participants(filter);
        return reply(200, { paused: ps.reduce((n, p) => n + p.pauseSubscriptions(on), 0) });
      }
      case '/leave':
        return reply(200, { left: server.leaveAll(filter) });
      case '/quality': {
        const value = { poor: 0, good: 1, excellent: 2, lost: 3 }[q.get('value')];
        if (value === undefined) return reply(400, { error: 'value: poor, good, excellent or lost' });
        const ps = server.participants(filter);
        for (const p of ps) p.quality = value;
        for (const r of new Set(ps.map((p) => p.room))) r.sendQuality();
        return reply(200, { changed: ps.length });
      }
      case '/echo': {
        const identity = q.get('identity');
        const mode = q.get('mode') || 'now';
        if (!ECHO_MODES.includes(mode)) return reply(400, { error: 'mode: now or phrase' });
        server.echo = identity
          ? { identity, kinds: (q.get('kinds') || 'audio').split(','), stays: q.get('stays') === '1', mode }
          : null;
        return reply(200, { echo: server.echo });
      }
      case '/share-pattern': {
        const on = q.get('on') !== '0';
        const size = patternSize(q.get('width') ?? server.pattern?.width ?? defaultPattern.width,
          q.get('height') ?? server.pattern?.height ?? defaultPattern.height, q.get('fps') ?? server.pattern?.fps ?? defaultPattern.fps);
        if (!size) return reply(400, { error: 'width and height: even, 16 to 3840 by 2160; fps: 1 to 60' });
        await server.setPattern(on, size);
        return reply(200, { pattern: server.state().pattern });
      }
      default:
        return reply(404, { error: 'unknown command' });
    }
  } catch (e) {
    return reply(500, { error: String(e) });
  }
});

// A pattern size the encoder takes: even sides up to 4K, 1 to 60 frames a second.
function patternSize(width, height, fps) {
  const [w, h, f] = [width, height, fps].map(Number);
  const even = (v, max) => Number.isInteger(v) && v >= 16 && v <= max && v % 2 === 0;
  if (!even(w, 3840) || !even(h, 2160) || !Number.isInteger(f) || f < 1 || f > 60) return null;
  return { width: w, height: h, fps: f };
}
const [patternWidth, patternHeight] = opts['pattern-size'].split('x');
const defaultPattern = patternSize(patternWidth, patternHeight, opts['pattern-fps']);
if (!defaultPattern) {
  console.error('server.js: --pattern-size WxH (even, up to 3840x2160) and --pattern-fps 1 to 60');
  process.exit(2);
}

const listen = (s, port) => new Promise((resolve) => s.listen(Number(port), opts.host, () => resolve(s.address().port)));
const port = await listen(signalHttp, opts.port);
server.port = port;
const controlPort = await listen(control, opts['control-port']);
process.stdout.write(
  JSON.stringify({ event: 'ready', port, control_port: controlPort, url: `${tls ? 'wss' : 'ws'}://${opts.host}:${port}` }) + '\n',
);

if (opts['share-pattern']) {
  server.setPattern(true, defaultPattern).catch((e) => console.error('server.js: the test pattern did not start:', e.message));
}

const stop = () => {
  for (const r of server.rooms.values()) for (const p of r.participants.values()) p.closePeers();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
// A test that dies leaves no server behind: the pipe to its stdin closes.
if (opts['exit-with-stdin']) {
  process.stdin.on('end', stop);
  process.stdin.resume();
}
