// Prints the SDK's own logs (its Rust core and libwebrtc) on stderr; sdk.test.js loads this when
// KESTRO_SDK_LOG is set. rtc-node delivers them as FFI events on its process-wide client.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { FfiClient, FfiClientEvent } = require('../node_modules/@livekit/rtc-node/dist/ffi_client.cjs');
FfiClient.instance.on(FfiClientEvent.FfiEvent, (ev) => {
  if (ev.message.case !== 'logs') return;
  for (const r of ev.message.value.records) console.error('SDK', r.level, r.target, r.message);
});
