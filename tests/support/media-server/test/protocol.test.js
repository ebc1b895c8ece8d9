// The fake media server's signalling seen from a bare WebSocket: the parts of LiveKit's protocol
// that the SDK tests do not show (ICE servers handed out, ping and pong, token refusals, join
// updates, refused resumes, the order of a description and its candidates).
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { after, before, describe, test } from 'node:test';
import {
  DisconnectReason,
  LeaveRequest,
  LeaveRequest_Action,
  ParticipantInfo_State,
  Ping,
  SessionDescription,
  SignalRequest,
  SignalResponse,
  SignalTarget,
} from '@livekit/protocol';
import { AccessToken } from 'livekit-server-sdk';
import WebSocket from 'ws';
import { createPeerConnection } from '../lib/peer.js';
import { API_KEY, API_SECRET, startServer, token, webhookSink } from './harness.js';

const ICE = [{ urls: ['turn:127.0.0.1:3478?transport=udp'], username: 'turn-user', credential: 'turn-secret' }];
let server;

before(async () => {
  server = await startServer(['--ice-servers', JSON.stringify(ICE), '--quiet']);
});
after(() => server?.stop());

// A signalling connection that queues what the server sends (and keeps it all, in order, in `seen`).
async function connect(jwt, query = '') {
  const ws = new WebSocket(`${server.url}/rtc?access_token=${jwt}&protocol=16&auto_subscribe=1${query}`);
  const queue = [];
  const waiters = [];
  const seen = [];
  ws.on('message', (data) => {
    const msg = SignalResponse.fromBinary(new Uint8Array(data)).message;
    seen.push(msg);
    const i = waiters.findIndex((w) => w.match(msg));
    if (i >= 0) waiters.splice(i, 1)[0].resolve(msg.value);
    else queue.push(msg);
  });
  await once(ws, 'open');
  return {
    ws,
    seen,
    send: (message) => ws.send(new SignalRequest({ message }).toBinary()),
    // The next message of `kind` (optionally passing `pred`), within a few seconds.
    next(kind, pred = () => true) {
      const match = (m) => m.case === kind && pred(m.value);
      const i = queue.findIndex(match);
      if (i >= 0) return Promise.resolve(queue.splice(i, 1)[0].value);
      return new Promise((resolve, reject) => {
        const w = { match, resolve };
        waiters.push(w);
        setTimeout(() => reject(new Error(`no ${kind} message`)), 5000).unref();
      });
    },
    close: () => ws.close(),
  };
}

async function upgradeStatus(path) {
  const ws = new WebSocket(server.url + path);
  ws.on('error', () => {});
  const [status, body] = await Promise.race([
    once(ws, 'open').then(() => [101, '']),
    once(ws, 'unexpected-response').then(async ([, res]) => {
      let b = '';
      for await (const chunk of res) b += chunk;
      return [res.statusCode, b];
    }),
  ]);
  ws.terminate();
  return { status, body };
}

describe('joining', () => {
  test('the join response names the room and participant and carries the ICE servers as given', async () => {
    const c = await connect(await token('alice', 'p-join', { name: 'Alice A.' }));
    try {
      const join = await c.next('join');
      assert.equal(join.room.name, 'p-join');
      assert.match(join.room.sid, /^RM_/);
      assert.equal(join.participant.identity, 'alice');
      assert.equal(join.participant.name, 'Alice A.');
      assert.match(join.participant.sid, /^PA_/);
      assert.deepEqual(
        join.iceServers.map((s) => ({ urls: s.urls, username: s.username, credential: s.credential })),
        ICE,
      );
      assert.equal(join.subscriberPrimary, false);
      assert.ok(join.pingInterval > 0 && join.pingTimeout > join.pingInterval);
      assert.deepEqual(join.otherParticipants, []);
    } finally {
      c.close();
    }
  });

  test('ping gets pong, and ping_req gets pong_resp naming the ping it answers', async () => {
    const c = await connect(await token('alice', 'p-ping'));
    try {
      await c.next('join');
      c.send({ case: 'ping', value: 1234n });
      assert.equal(typeof (await c.next('pong')), 'bigint');
      c.send({ case: 'pingReq', value: new Ping({ timestamp: 987654321n, rtt: 12n }) });
      const pong = await c.next('pongResp');
      assert.equal(pong.lastPingTimestamp, 987654321n);
      assert.ok(pong.timestamp > 0n);
    } finally {
      c.close();
    }
  });

  test('others learn of a join and of a leave; the newcomer learns of those already there', async () => {
    const a = await connect(await token('alice', 'p-others'));
    await a.next('join');
    const b = await connect(await token('bob', 'p-others'));
    try {
      const joinB = await b.next('join');
      assert.deepEqual(
        joinB.otherParticipants.map((p) => p.identity),
        ['alice'],
      );
      const joined = await a.next('update', (u) => u.participants.some((p) => p.identity === 'bob'));
      assert.equal(joined.participants.find((p) => p.identity === 'bob').state, ParticipantInfo_State.JOINED);
      b.send({ case: 'leave', value: new LeaveRequest({ reason: DisconnectReason.CLIENT_INITIATED }) });
      const left = await a.next('update', (u) =>
        u.participants.some((p) => p.identity === 'bob' && p.state === ParticipantInfo_State.DISCONNECTED),
      );
      assert.equal(left.participants[0].disconnectReason, DisconnectReason.CLIENT_INITIATED);
    } finally {
      a.close();
      b.close();
    }
  });

  test('a second join with the same identity replaces the first, which is told why', async () => {
    const first = await connect(await token('alice', 'p-dup'));
    await first.next('join');
    const second = await connect(await token('alice', 'p-dup'));
    try {
      await second.next('join');
      const leave = await first.next('leave');
      assert.equal(leave.reason, DisconnectReason.DUPLICATE_IDENTITY);
      const state = await server.control('/state', 'GET');
      assert.equal(state.rooms.find((r) => r.name === 'p-dup').participants.length, 1);
    } finally {
      first.close();
      second.close();
    }
  });

  test('a resume the server cannot honour is answered with a leave asking for a new join', async () => {
    const c = await connect(await token('ghost', 'p-resume'), '&reconnect=1&sid=PA_NOSUCHSESSION');
    try {
      const leave = await c.next('leave');
      assert.equal(leave.action, LeaveRequest_Action.RECONNECT);
    } finally {
      c.close();
    }
  });
});

describe('candidates', () => {
  // werift gathers inside setLocalDescription; candidates sent as they come would reach the client
  // ahead of the answer that brings their credentials.
  test('the answers to a first offer and to an ICE restart go out before the candidates gathered for them', async () => {
    const c = await connect(await token('alice', 'p-trickle'));
    const pc = createPeerConnection();
    try {
      await c.next('join');
      pc.createDataChannel('_reliable');
      const ufrag = (sdp) => sdp.match(/a=ice-ufrag:(\S+)/)[1];
      for (const iceRestart of [false, true]) {
        await pc.setLocalDescription(await pc.createOffer({ iceRestart }));
        c.send({ case: 'offer', value: new SessionDescription({ type: 'offer', sdp: pc.localDescription.sdp, id: 1 }) });
        const answer = await c.next('answer');
        await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
        const theirs = (t) => t.target === SignalTarget.PUBLISHER && t.candidateInit.includes(`ufrag ${ufrag(answer.sdp)}`);
        await c.next('trickle', theirs);
        const at = c.seen.findIndex((m) => m.value === answer);
        const early = c.seen.slice(0, at).filter((m) => m.case === 'trickle' && theirs(m.value));
        assert.deepEqual(early, [], `iceRestart ${iceRestart}: candidates before their answer`);
      }
    } finally {
      await pc.close();
      c.close();
    }
  });
});

describe('the control port', () => {
  test('POST /echo takes the modes now and phrase, now when none is named, and refuses others', async () => {
    const cases = [
      ['', 200, 'now'],
      ['&mode=now', 200, 'now'],
      ['&mode=phrase', 200, 'phrase'],
      ['&mode=later', 400, undefined],
    ];
    for (const [query, status, mode] of cases) {
      const res = await fetch(`http://127.0.0.1:${server.control_port}/echo?identity=linus${query}`, { method: 'POST' });
      assert.equal(res.status, status, query);
      assert.equal((await res.json()).echo?.mode, mode, query);
    }
    await server.control('/echo');
  });
});

describe('tokens', () => {
  const signed = async (secret, grant, ttl = '10m') => {
    const at = new AccessToken(API_KEY, secret, { identity: 'mallory', ttl });
    at.addGrant(grant);
    return at.toJwt();
  };
  const cases = [
    { what: 'no token', jwt: async () => '', body: /no authorization|access_token/ },
    { what: 'another secret', jwt: () => signed('not-the-secret', { roomJoin: true, room: 'r' }), body: /invalid token/ },
    { what: 'expired', jwt: () => signed(API_SECRET, { roomJoin: true, room: 'r' }, -60), body: /invalid token/ },
    { what: 'no room join grant', jwt: () => signed(API_SECRET, { room: 'r' }), body: /permissions denied/ },
  ];
  for (const c of cases) {
    test(`${c.what}: the upgrade and /rtc/validate answer 401 with the reason`, async () => {
      const jwt = await c.jwt();
      const up = await upgradeStatus(`/rtc?access_token=${jwt}`);
      assert.equal(up.status, 401);
      assert.match(up.body, c.body);
      const v = await fetch(`${server.url.replace(/^ws/, 'http')}/rtc/validate?access_token=${jwt}`);
      assert.equal(v.status, 401);
      assert.match(await v.text(), c.body);
      // The refusal never repeats the token.
      if (jwt) assert.ok(!up.body.includes(jwt));
    });
  }

  test('a good token validates, and the Authorization header works as well as the query', async () => {
    const jwt = await token('alice', 'p-tok');
    const v = await fetch(`${server.url.replace(/^ws/, 'http')}/rtc/validate`, {
      headers: { authorization: `Bearer ${jwt}` },
    });
    assert.equal(v.status, 200);
  });
});

describe('the webhook', () => {
  test('reports a room and a participant coming and going, signed as LiveKit signs it', async () => {
    const sink = await webhookSink();
    const { received } = sink;
    const hooked = await startServer(['--quiet', '--webhook', sink.url]);
    try {
      const ws = new WebSocket(`${hooked.url}/rtc?access_token=${await token('alice', 'p-hook')}`);
      await once(ws, 'message');
      ws.send(new SignalRequest({ message: { case: 'leave', value: new LeaveRequest({}) } }).toBinary());
      const end = Date.now() + 5000;
      while (received.length < 4 && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
      assert.deepEqual(
        received.map((e) => [e.event, e.room?.name, e.participant?.identity ?? '']),
        [
          ['room_started', 'p-hook', ''],
          ['participant_joined', 'p-hook', 'alice'],
          ['participant_left', 'p-hook', 'alice'],
          ['room_finished', 'p-hook', ''],
        ],
      );
    } finally {
      await hooked.stop();
      sink.close();
    }
  });

  test('an echo participant that stays keeps its room open when the last other one leaves', async () => {
    const sink = await webhookSink();
    const { received } = sink;
    const hooked = await startServer(['--quiet', '--webhook', sink.url, '--echo', 'linus', '--echo-stays']);
    const until = async (done) => {
      const end = Date.now() + 5000;
      while (!done() && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
    };
    try {
      for (let visit = 1; visit <= 2; visit++) {
        const ws = new WebSocket(`${hooked.url}/rtc?access_token=${await token('alice', 'p-stay')}`);
        await once(ws, 'message');
        ws.send(new SignalRequest({ message: { case: 'leave', value: new LeaveRequest({}) } }).toBinary());
        await until(() => received.filter((e) => e.event === 'participant_left').length >= visit);
      }
      // The webhook keeps its order: once another room's start arrives, whatever the last
      // departure set off has arrived before it.
      const other = new WebSocket(`${hooked.url}/rtc?access_token=${await token('bob', 'p-other')}`);
      await once(other, 'message');
      await until(() => received.some((e) => e.room?.name === 'p-other'));
      other.close();
      assert.deepEqual(
        received.filter((e) => e.room?.name === 'p-stay').map((e) => [e.event, e.participant?.identity ?? '']),
        [
          ['room_started', ''],
          ['participant_joined', 'linus'],
          ['participant_joined', 'alice'],
          ['participant_left', 'alice'],
          ['participant_joined', 'alice'],
          ['participant_left', 'alice'],
        ],
      );
      const state = await hooked.control('/state', 'GET');
      const room = state.rooms.find((r) => r.name === 'p-stay');
      assert.deepEqual(room?.participants.map((p) => p.identity), ['linus']);
    } finally {
      await hooked.stop();
      sink.close();
    }
  });
});
