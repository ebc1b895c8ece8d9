// A case that passes, then a process that ends badly after it, as ENDS_BADLY says.
import { test } from 'node:test';

test('passes', () => {});

if (process.env.ENDS_BADLY === 'signal') setTimeout(() => process.kill(process.pid, 'SIGSEGV'), 50);
if (process.env.ENDS_BADLY === 'status') process.on('exit', () => (process.exitCode = 3));
