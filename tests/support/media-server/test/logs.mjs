// debug aid: print the Rust SDK's logs
import { createRequire } from 'node:module';
const require = createRequire(import.meta.url);
const { FfiClient, FfiClientEvent } = require('../node_modules/@livekit/rtc-node/dist/ffi_client.cjs');
FfiClient.instance.on(FfiClientEvent.FfiEvent, (ev) => {
  if (ev.message.case === 'logs') for (const r of ev.message.value.records) if (!/candidate/.test(r.message)) console.error('SDK', r.level, r.target, r.message.slice(0, 600));
});
