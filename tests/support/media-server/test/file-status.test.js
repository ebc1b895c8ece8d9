// test/file-status.js names how a test file's process ended when it ended badly after its
// cases passed, which node's own reporters tell only as 'test failed'.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const dir = fileURLToPath(new URL('..', import.meta.url));

// A node of its own, not a file of this run (which it would take itself for).
function run(how) {
  const { NODE_TEST_CONTEXT, ...env } = process.env;
  const r = spawnSync(
    process.execPath,
    ['--test', '--test-reporter=./test/file-status.js', 'test/file-status/ends-badly.js'],
    { cwd: dir, encoding: 'utf8', env: { ...env, ENDS_BADLY: how } },
  );
  return { status: r.status, out: r.stdout };
}

for (const c of [
  { how: 'signal', says: /the process of .*ends-badly\.js was killed by SIGSEGV/ },
  { how: 'status', says: /the process of .*ends-badly\.js exited with status 3/ },
]) {
  test(`a file whose process ends with a ${c.how} after its cases is named with it`, () => {
    const { status, out } = run(c.how);
    assert.equal(status, 1);
    assert.match(out, c.says);
  });
}

test('a file whose process ends well is not named', () => {
  const { status, out } = run('well');
  assert.equal(status, 0);
  assert.equal(out, '');
});
