// Rooms, participants and the forwarding of their tracks. A participant holds a signalling
// socket (replaceable on resume), a publisher peer connection (the client offers) and a subscriber
// peer connection (this server offers). Each published track fans its RTP out to one relay track
// per subscriber.
import { randomBytes } from 'node:crypto';
import { MediaStreamTrack } from 'werift';
import {
  ConnectionQuality,
  ConnectionQualityInfo,
  ConnectionQualityUpdate,
  ParticipantInfo,
  ParticipantInfo_State,
  ParticipantPermission,
  ParticipantUpdate,
  Room as RoomInfo,
  SessionDescription,
  SignalResponse,
  SignalTarget,
  SpeakerInfo,
  SpeakersChanged,
  StreamState,
  StreamStateInfo,
  StreamStateUpdate,
  TrackInfo,
  TrackPublishedResponse,
  TrackSubscribed,
  TrackType,
  TrackUnpublishedResponse,
  TrickleRequest,
  LeaveRequest,
  LeaveRequest_Action,
  DisconnectReason,
} from '@livekit/protocol';
import {
  AUDIO_LEVEL_URI,
  audioLevelFromExtension,
  candidateToJson,
  createPeerConnection,
  sectionsByMid,
  keepInactiveSections,
  withoutPublicStun,
} from './peer.js';
import { PhraseEcho } from './phrase.js';

export const newSid = (prefix) => prefix + randomBytes(6).toString('hex').toUpperCase();

const nowSeconds = () => BigInt(Math.floor(Date.now() / 1000));

// Where a published track's RTP comes from and goes to. The echo participant publishes tracks
// whose source is another participant's track, so the source is kept apart from the owner.
class PublishedTrack {
  constructor(owner, info, cid) {
    this.owner = owner;
    this.info = info;
    this.cid = cid;
    this.relays = new Set(); // MediaStreamTracks on subscriber connections
    this.paused = new Set(); // relays the server paused, as LiveKit does under congestion
    this.listeners = new Set(); // (packet, level) => void, for tracks that republish this one
    this.requestKeyFrame = null; // () => void once the media has arrived
    this.bound = false;
    this.packets = 0;
  }

  // `level`: the audio level the packet's extension gave (linear, 0..1), if it had one.
  forward(rtp, level) {
    this.packets++;
    if (this.owner.server?.holdMedia) return;
    // The publisher's header extensions carry its own ids; the subscriber's sender adds its own.
    rtp.header.extensions = [];
    const bytes = rtp.serialize();
    const burst = this.owner.server?.burstAudioMs;
    if (burst && this.info.type === TrackType.AUDIO) return this.holdForBurst(bytes, level, burst);
    this.send(bytes, level);
  }

  send(bytes, level) {
    this.relay(bytes);
    for (const l of this.listeners) l(bytes, level);
  }

  relay(bytes) {
    for (const relay of this.relays) if (!this.paused.has(relay)) relay.writeRtp(bytes);
  }

  // Audio held and handed on all at once every `ms`: a publisher that sends its sound source's
  // large blocks as they come.
  holdForBurst(bytes, level, ms) {
    (this.held ??= []).push([bytes, level]);
    this.burstTimer ??= setTimeout(() => {
      const held = this.held;
      this.held = [];
      this.burstTimer = null;
      for (const [b, l] of held) this.send(b, l);
    }, ms);
  }
}

export class Participant {
  constructor(room, { identity, name, metadata, grants, autoSubscribe, server }) {
    this.room = room;
    this.server = server;
    this.sid = newSid('PA_');
    this.identity = identity;
    this.name = name ?? '';
    this.metadata = metadata ?? '';
    this.grants = grants ?? {};
    this.autoSubscribe = autoSubscribe;
    this.joinedAt = nowSeconds();
    this.version = 1;
    this.state = ParticipantInfo_State.JOINED;
    this.ws = null;
    this.tracks = new Map(); // track sid -> PublishedTrack
    this.pendingByCid = new Map(); // cid -> PublishedTrack not yet bound to media
    this.subscriptions = new Map(); // track sid -> { relay, transceiver, track }
    this.pub = null;
    this.sub = null;
    this.subNegotiating = false;
    this.subAgain = false;
    this.speaking = { level: 0, lastLoud: 0, active: false };
    this.closed = false;
    this.isEcho = false;
    this.quality = ConnectionQuality.EXCELLENT; // what the quality updates report; scriptable
    this.silenced = new Set(); // local ICE fragments left unanswered (see breakIce)
    this.held = new Map(); // peer connection -> its candidates gathered before its description went out
  }

  get canPublish() {
    return this.grants.canPublish !== false;
  }
  get canSubscribe() {
    return this.grants.canSubscribe !== false;
  }

  info() {
    return new ParticipantInfo({
      sid: this.sid,
      identity: this.identity,
      name: this.name,
      metadata: this.metadata,
      state: this.state,
      tracks: [...this.tracks.values()].map((t) => t.info),
      joinedAt: this.joinedAt,
      joinedAtMs: this.joinedAt * 1000n,
      version: this.version,
      permission: new ParticipantPermission({
        canPublish: this.canPublish,
        canSubscribe: this.canSubscribe,
        canPublishData: this.grants.canPublishData !== false,
      }),
      isPublisher: this.tracks.size > 0,
    });
  }

  send(message) {
    if (!this.ws || this.ws.readyState !== 1) return;
    this.ws.send(new SignalResponse({ message }).toBinary());
  }

  log(...args) {
    this.server.log(`[${this.room.name}/${this.identity}]`, ...args);
  }
  debug(...args) {
    if (this.server.verbose) this.log(...args);
  }

  // ---- peer connections ----

  ensurePublisher() {
    if (this.pub) return this.pub;
    const pc = createPeerConnection({ ...this.server.peerOptions, silenced: this.silenced });
    this.pub = pc;
    this.pubMids = new Map();
    pc.onIceCandidate.subscribe((c) => this.trickle(c, SignalTarget.PUBLISHER, pc));
    pc.ontrack = ({ track, transceiver }) => this.onPublishedMedia(track, transceiver);
    pc.connectionStateChange.subscribe((s) => this.log('publisher', s));
    return pc;
  }

  ensureSubscriber() {
    if (this.sub) return this.sub;
    const pc = createPeerConnection({ ...this.server.peerOptions, silenced: this.silenced });
    this.sub = pc;
    // As LiveKit does, the server side opens the subscriber's data channels.
    pc.createDataChannel('_reliable', { ordered: true });
    pc.createDataChannel('_lossy', { ordered: false, maxRetransmits: 0 });
    pc.onIceCandidate.subscribe((c) => this.trickle(c, SignalTarget.SUBSCRIBER, pc));
    pc.connectionStateChange.subscribe((s) => this.log('subscriber', s));
    return pc;
  }

  trickle(candidate, target, pc) {
    if (!candidate || pc !== (target === SignalTarget.PUBLISHER ? this.pub : this.sub)) return;
    this.debug('local candidate', target, candidateToJson(candidate));
    const message = {
      case: 'trickle',
      value: new TrickleRequest({ candidateInit: candidateToJson(candidate), target }),
    };
    const held = this.held.get(pc);
    if (held) held.push(message);
    else this.send(message);
  }

  // Sets a local description and hands it to `send`, then sends the candidates gathered for it.
  // werift gathers inside setLocalDescription: without the hold an ICE restart's candidates reach
  // the client ahead of the offer or answer with their credentials, and libwebrtc pairs them
  // without a password ("a remote candidate arrives with an unknown ufrag").
  async describe(pc, description, send) {
    const held = [];
    this.held.set(pc, held);
    try {
      await pc.setLocalDescription(description);
      send(pc.localDescription.sdp);
    } finally {
      if (this.held.get(pc) === held) this.held.delete(pc);
      for (const message of held) this.send(message);
    }
  }

  async onOffer(sd) {
    const pc = this.ensurePublisher();
    this.debug('offer', sd.sdp);
    const sections = sectionsByMid(sd.sdp);
    for (const [mid, { ids }] of sections) this.pubMids.set(mid, ids);
    for (const [mid, id] of Object.entries(sd.midToTrackId ?? {})) this.pubMids.set(mid, [id]);
    // A client unpublishes by no longer sending on the track's section.
    for (const t of [...this.tracks.values()]) {
      if (t.info.mid && sections.has(t.info.mid) && !sections.get(t.info.mid).sending) this.unpublish(t.info.sid);
    }
    // werift would hand a new remote section an existing inactive transceiver, losing that
    // transceiver's mid; the client never reuses mids that way, so nothing may be reused.
    for (const t of pc.getTransceivers()) t.usedForSender = true;
    await pc.setRemoteDescription({ type: 'offer', sdp: sd.sdp });
    const answer = await pc.createAnswer();
    withoutPublicStun(pc);
    await this.describe(pc, answer, (sdp) => {
      this.debug('answer', sdp);
      this.send({
        case: 'answer',
        value: new SessionDescription({ type: 'answer', sdp: keepInactiveSections(sdp, sd.sdp), id: sd.id }),
      });
    });
  }

  async onAnswer(sd) {
    if (!this.sub) return;
    await this.sub.setRemoteDescription({ type: 'answer', sdp: sd.sdp });
    this.subNegotiating = false;
    for (const s of this.subscriptions.values()) {
      if (!s.announced) {
        s.announced = true;
        this.send({ case: 'trackSubscribed', value: new TrackSubscribed({ trackSid: s.track.info.sid }) });
        s.track.requestKeyFrame?.();
      }
    }
    if (this.subAgain) {
      this.subAgain = false;
      await this.negotiateSubscriber();
    }
  }

  async onTrickle(req) {
    const pc = req.target === SignalTarget.SUBSCRIBER ? this.sub : this.pub;
    if (!pc) return;
    let init;
    try {
      init = JSON.parse(req.candidateInit);
    } catch {
      return;
    }
    if (!init.candidate) return;
    this.debug('remote candidate', req.target, req.candidateInit);
    await pc.addIceCandidate(init).catch((e) => this.log('candidate refused', e.message));
  }

  async negotiateSubscriber({ iceRestart = false } = {}) {
    if (this.closed || !this.sub) return;
    if (this.subNegotiating) {
      this.subAgain = true;
      return;
    }
    this.subNegotiating = true;
    const offer = await this.sub.createOffer({ iceRestart });
    withoutPublicStun(this.sub);
    await this.describe(this.sub, offer, (local) => {
      const sdp = keepInactiveSections(local);
      this.debug('subscriber offer', sdp);
      this.send({ case: 'offer', value: new SessionDescription({ type: 'offer', sdp }) });
    });
  }

  // ---- publishing ----

  onAddTrack(req) {
    if (!this.canPublish) {
      this.log('publish refused: no grant');
      return;
    }
    const info = new TrackInfo({
      sid: newSid('TR_'),
      type: req.type,
      name: req.name,
      muted: req.muted,
      width: req.width,
      height: req.height,
      source: req.source,
      layers: req.layers,
      simulcast: req.layers.length > 1,
      disableDtx: req.disableDtx,
      stereo: req.stereo,
      disableRed: true,
      mimeType: req.type === TrackType.AUDIO ? 'audio/opus' : 'video/VP8',
      stream: req.stream,
    });
    const track = new PublishedTrack(this, info, req.cid);
    this.pendingByCid.set(req.cid, track);
    this.send({ case: 'trackPublished', value: new TrackPublishedResponse({ cid: req.cid, track: info }) });
  }

  onPublishedMedia(media, transceiver) {
    const ids = this.pubMids.get(transceiver.mid) ?? [];
    let track = ids.map((id) => this.pendingByCid.get(id)).find(Boolean);
    if (!track) {
      // Same-kind fallback for a client that names its tracks some other way.
      const kind = media.kind === 'audio' ? TrackType.AUDIO : TrackType.VIDEO;
      track = [...this.pendingByCid.values()].find((t) => t.info.type === kind);
    }
    if (!track) {
      this.log('media without a published track on mid', transceiver.mid);
      return;
    }
    // Simulcast: prefer the full layer, then half, then quarter; a single-layer track has no rid.
    const rank = { f: 3, h: 2, q: 1 };
    const r = rank[media.rid] ?? (media.rid ? 0 : 4);
    if (track.bound && (track.bestRank ?? 0) >= r) return;
    track.bestRank = r;
    track.info.mid = transceiver.mid ?? '';
    const levelId = () =>
      Number(Object.entries(this.pub?.extIdUriMap ?? {}).find(([, uri]) => uri === AUDIO_LEVEL_URI)?.[0]);
    track.mediaUnsub?.();
    this.debug('media', media.kind, 'rid', media.rid ?? '-', 'on mid', transceiver.mid, 'for', track.info.sid);
    let lastSsrc = media.ssrc;
    const { unSubscribe } = media.onReceiveRtp.subscribe((rtp) => {
      lastSsrc = rtp.header.ssrc;
      let level;
      if (media.kind === 'audio') {
        const id = levelId();
        const ext = rtp.header.extensions.find((e) => e.id === id);
        if (ext) this.hearLevel((level = audioLevelFromExtension(ext.payload)));
      }
      if (!track.info.muted) track.forward(rtp, level);
    });
    track.mediaUnsub = unSubscribe;
    track.requestKeyFrame = () => {
      if (media.kind === 'video' && lastSsrc) transceiver.receiver.sendRtcpPLI(lastSsrc).catch(() => {});
    };
    track.requestKeyFrame();
    if (!track.bound) {
      track.bound = true;
      this.tracks.set(track.info.sid, track);
      this.version++;
      this.room.onTrackPublished(this, track);
    }
  }

  hearLevel(level) {
    this.speaking.level = Math.max(level, this.speaking.level * 0.9);
    if (level > this.room.speakerThreshold) this.speaking.lastLoud = Date.now();
  }

  onMute(req) {
    const track = this.tracks.get(req.sid) ?? [...this.pendingByCid.values()].find((t) => t.info.sid === req.sid);
    if (!track) return;
    track.info.muted = req.muted;
    this.version++;
    this.room.broadcastUpdate([this]);
    this.room.onSourceMuted(track);
  }

  unpublish(sid) {
    const track = this.tracks.get(sid);
    if (!track) return;
    this.tracks.delete(sid);
    this.pendingByCid.delete(track.cid);
    track.mediaUnsub?.();
    this.version++;
    this.send({ case: 'trackUnpublished', value: new TrackUnpublishedResponse({ trackSid: sid }) });
    this.room.onTrackUnpublished(this, track);
  }

  // ---- subscribing ----

  subscribe(track) {
    if (!this.canSubscribe || this.subscriptions.has(track.info.sid) || this.isEcho || this.closed) return;
    const pc = this.ensureSubscriber();
    const relay = new MediaStreamTrack({ kind: track.info.type === TrackType.AUDIO ? 'audio' : 'video' });
    const transceiver = pc.addTransceiver(relay, { direction: 'sendonly' });
    // LiveKit's clients find the publisher and the track in the stream id "<participant>|<track>".
    transceiver.sender.streamId = `${track.owner.sid}|${track.info.sid}`;
    transceiver.sender.trackId = track.info.sid;
    transceiver.sender.onPictureLossIndication.subscribe(() => track.requestKeyFrame?.());
    track.relays.add(relay);
    this.subscriptions.set(track.info.sid, { relay, transceiver, track, announced: false });
    this.negotiateSubscriber().catch((e) => this.log('subscriber offer failed', e.message));
  }

  unsubscribe(sid) {
    const s = this.subscriptions.get(sid);
    if (!s) return;
    this.subscriptions.delete(sid);
    s.track.relays.delete(s.relay);
    s.track.paused.delete(s.relay);
    s.relay.stop();
    if (this.sub) {
      try {
        this.sub.removeTrack(s.transceiver.sender);
      } catch (e) {
        this.log('removeTrack', e.message);
      }
      this.negotiateSubscriber().catch((e) => this.log('subscriber offer failed', e.message));
    }
  }

  // Pauses (or resumes) every track this participant subscribes to, as LiveKit does when a
  // subscriber's downlink is congested: the track stops reaching it and a StreamStateUpdate says so.
  pauseSubscriptions(on) {
    const states = [];
    for (const s of this.subscriptions.values()) {
      if (on) s.track.paused.add(s.relay);
      else s.track.paused.delete(s.relay);
      states.push(
        new StreamStateInfo({
          participantSid: s.track.owner.sid,
          trackSid: s.track.info.sid,
          state: on ? StreamState.PAUSED : StreamState.ACTIVE,
        }),
      );
    }
    if (states.length > 0) this.send({ case: 'streamStateUpdate', value: new StreamStateUpdate({ streamStates: states }) });
    return states.length;
  }

  onUpdateSubscription(req) {
    const sids = [...req.trackSids, ...req.participantTracks.flatMap((p) => p.trackSids)];
    for (const sid of sids) {
      if (req.subscribe) {
        const track = this.room.findTrack(sid);
        if (track && track.owner !== this) this.subscribe(track);
      } else {
        this.unsubscribe(sid);
      }
    }
  }

  // Closes both peer connections, as a fault or on leave. The tracks stay published but carry
  // nothing until the client publishes them again.
  async closePeers() {
    const [pub, sub] = [this.pub, this.sub];
    this.pub = null;
    this.sub = null;
    this.subNegotiating = false;
    this.subAgain = false;
    for (const t of this.tracks.values()) {
      t.mediaUnsub?.();
      t.requestKeyFrame = null;
    }
    for (const s of this.subscriptions.values()) {
      s.track.relays.delete(s.relay);
      s.track.paused.delete(s.relay);
    }
    this.subscriptions.clear();
    await Promise.allSettled([pub?.close(), sub?.close()]);
  }

  // Stops answering the client's ICE checks on both connections while their ICE credentials stay
  // the same, so the client's ICE fails and it must restart it; the connections themselves stay.
  breakIce() {
    for (const pc of [this.pub, this.sub]) {
      for (const t of pc?.iceTransports ?? []) this.silenced.add(t.connection.localUsername);
    }
  }

  // After a resume the client restarts ICE on its publisher; the server restarts its subscriber.
  async resumeSubscriber() {
    if (this.sub) {
      this.subNegotiating = false;
      await this.negotiateSubscriber({ iceRestart: true });
    }
  }

  leave(reason = DisconnectReason.CLIENT_INITIATED, { tell = false, replacedBy = null } = {}) {
    if (this.closed) return;
    if (tell) {
      this.send({
        case: 'leave',
        value: new LeaveRequest({ reason, action: LeaveRequest_Action.DISCONNECT, canReconnect: false }),
      });
    }
    this.closed = true;
    this.state = ParticipantInfo_State.DISCONNECTED;
    this.version++;
    for (const sid of [...this.tracks.keys()]) this.room.onTrackUnpublished(this, this.tracks.get(sid));
    this.closePeers();
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      setTimeout(() => ws.close(), 50);
    }
    // The same identity goes on in the new session: no departure to report.
    if (!replacedBy) this.server.notify('participant_left', this.room, this);
    this.room.remove(this, reason, replacedBy);
  }
}

// The echo participant: publishes, for every audio track (and, when asked, video track) others
// publish, a track of its own that carries the same packets back: at once (mode "now"), or, for
// audio in mode "phrase", each phrase whole once its speaker is quiet (lib/phrase.js).
class EchoParticipant extends Participant {
  constructor(room, { identity, kinds, mode = 'now', server }) {
    super(room, { identity, name: identity, server, grants: {}, autoSubscribe: false });
    this.isEcho = true;
    this.kinds = kinds;
    this.mode = mode;
    this.bySource = new Map(); // source track sid -> echo PublishedTrack
  }

  send() {}

  echo(source) {
    const kind = source.info.type === TrackType.AUDIO ? 'audio' : 'video';
    if (!this.kinds.includes(kind)) return;
    this.republish(source, `echo of ${source.owner.identity}: ${source.info.name}`);
  }

  // The test pattern (a screen share published in the server's own room) as this one's share.
  sharePattern(source) {
    this.republish(source, 'screen');
  }

  republish(source, name) {
    if (this.bySource.has(source.info.sid)) return;
    const info = source.info.clone();
    info.sid = newSid('TR_');
    info.name = name;
    const track = new PublishedTrack(this, info, info.sid);
    track.bound = true;
    track.requestKeyFrame = () => source.requestKeyFrame?.();
    const phrases =
      this.mode === 'phrase' && source.info.type === TrackType.AUDIO ? new PhraseEcho((bytes) => track.relay(bytes)) : null;
    const listener = phrases ? (bytes, level) => phrases.hear(bytes, level) : (bytes) => track.relay(bytes);
    source.listeners.add(listener);
    track.stop = () => {
      source.listeners.delete(listener);
      phrases?.stop();
    };
    this.bySource.set(source.info.sid, track);
    this.tracks.set(info.sid, track);
    this.version++;
    this.room.onTrackPublished(this, track);
  }

  // Whether anybody subscribes to the republished copy of `source`.
  watching(source) {
    return (this.bySource.get(source.info.sid)?.relays.size ?? 0) > 0;
  }

  forget(source) {
    const track = this.bySource.get(source.info.sid);
    if (!track) return;
    this.bySource.delete(source.info.sid);
    track.stop();
    this.tracks.delete(track.info.sid);
    this.version++;
    this.room.onTrackUnpublished(this, track);
  }

  muteLike(source) {
    const track = this.bySource.get(source.info.sid);
    if (!track) return;
    track.info.muted = source.info.muted;
    this.version++;
    this.room.broadcastUpdate([this]);
  }
}

export class Room {
  // A hidden room is the server's own (the test pattern's source): no echo, and it shows neither
  // in the state nor in webhooks, and faults leave it alone.
  constructor(name, server, { hidden = false } = {}) {
    this.hidden = hidden;
    this.name = name;
    this.server = server;
    this.sid = newSid('RM_');
    this.createdAt = nowSeconds();
    this.participants = new Map(); // identity -> Participant
    this.speakerThreshold = 0.05; // about -26 dBov
    this.lastSpeakers = new Map(); // sid -> active
    this.echo = null;
    // A room whose echo participant stays is never closed for want of others: the user it speaks
    // as (a demo's) stays in it.
    this.echoStays = false;
    if (server.echo && !hidden) {
      const { identity, kinds, mode } = server.echo;
      this.echo = new EchoParticipant(this, { identity, kinds, mode, server });
      this.participants.set(this.echo.identity, this.echo);
      this.echoStays = Boolean(server.echo.stays);
    }
    this.speakerTimer = setInterval(() => this.updateSpeakers(), 200);
    this.qualityTimer = setInterval(() => this.sendQuality(), 2000);
  }

  // Connection quality of everyone, to everyone, as LiveKit sends it every few seconds.
  sendQuality() {
    const updates = this.real().map(
      (p) => new ConnectionQualityInfo({ participantSid: p.sid, quality: p.quality, score: [1.5, 3.5, 4.5][p.quality] ?? 0 }),
    );
    if (updates.length === 0) return;
    const msg = new ConnectionQualityUpdate({ updates });
    for (const p of this.real()) p.send({ case: 'connectionQuality', value: msg });
  }

  info() {
    return new RoomInfo({
      sid: this.sid,
      name: this.name,
      emptyTimeout: 300,
      creationTime: this.createdAt,
      numParticipants: this.real().length,
    });
  }

  real() {
    return [...this.participants.values()].filter((p) => !p.isEcho && !p.closed);
  }

  add(p) {
    this.participants.set(p.identity, p);
  }

  others(p) {
    return [...this.participants.values()].filter((o) => o !== p && !o.closed);
  }

  // Newly joined participants learn of the others in the join response; the others learn of them.
  joined(p) {
    this.broadcastUpdate([p], p);
    if (p.autoSubscribe) {
      for (const o of this.others(p)) for (const t of o.tracks.values()) if (t.bound) p.subscribe(t);
    }
  }

  findTrack(sid) {
    for (const p of this.participants.values()) {
      const t = p.tracks.get(sid);
      if (t) return t;
    }
    return null;
  }

  broadcastUpdate(changed, except = null) {
    const update = new ParticipantUpdate({ participants: changed.map((c) => c.info()) });
    for (const o of this.participants.values()) if (o !== except) o.send({ case: 'update', value: update });
  }

  onTrackPublished(owner, track) {
    if (this.hidden) return this.server.patternPublished(this, track);
    this.server.notify('track_published', this, owner, track);
    this.broadcastUpdate([owner]);
    for (const o of this.others(owner)) if (o.autoSubscribe) o.subscribe(track);
    if (this.echo && owner !== this.echo) this.echo.echo(track);
  }

  onTrackUnpublished(owner, track) {
    if (this.hidden) this.server.patternGone(track);
    else this.server.notify('track_unpublished', this, owner, track);
    for (const o of this.others(owner)) o.unsubscribe(track.info.sid);
    for (const relay of track.relays) relay.stop();
    track.relays.clear();
    track.paused.clear();
    if (this.echo && owner !== this.echo) this.echo.forget(track);
    if (!owner.closed) this.broadcastUpdate([owner]);
  }

  onSourceMuted(track) {
    this.echo?.muteLike(track);
  }

  // Tells the others that `p` left; a session that replaces it under the same identity learns
  // nothing of the old one.
  remove(p, reason, replacedBy = null) {
    if (this.participants.get(p.identity) === p) this.participants.delete(p.identity);
    const info = p.info();
    info.disconnectReason = reason;
    const update = new ParticipantUpdate({ participants: [info] });
    for (const o of this.participants.values()) if (o !== replacedBy) o.send({ case: 'update', value: update });
    if (this.real().length === 0 && !this.echoStays) this.server.closeRoom(this);
  }

  updateSpeakers() {
    const now = Date.now();
    const changed = [];
    const speakers = [];
    for (const p of this.participants.values()) {
      if (p.isEcho) continue;
      const active = now - p.speaking.lastLoud < 500;
      p.speaking.level *= 0.8;
      if (active) speakers.push(new SpeakerInfo({ sid: p.sid, level: Math.min(1, p.speaking.level * 4), active }));
      if ((this.lastSpeakers.get(p.sid) ?? false) !== active) {
        this.lastSpeakers.set(p.sid, active);
        changed.push(new SpeakerInfo({ sid: p.sid, level: active ? Math.min(1, p.speaking.level * 4) : 0, active }));
      }
    }
    if (changed.length === 0) return;
    const msg = new SpeakersChanged({ speakers: changed });
    for (const p of this.participants.values()) p.send({ case: 'speakersChanged', value: msg });
  }

  close() {
    clearInterval(this.speakerTimer);
    clearInterval(this.qualityTimer);
  }
}
