// A reporter for node's test runner that says how a test file's process ended when it ended
// badly: node's own reporters print only 'test failed' for a file whose every case passed.
export default async function* fileStatus(source) {
  for await (const event of source) {
    if (event.type !== 'test:fail' || event.data.nesting !== 0) continue;
    const error = event.data.details?.error;
    if (!error || !('exitCode' in error || 'signal' in error)) continue;
    const how = error.signal ? `was killed by ${error.signal}` : `exited with status ${error.exitCode}`;
    yield `the process of ${event.data.name} ${how} (${error.failureType})\n`;
  }
}
