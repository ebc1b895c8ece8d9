// What the page benchmarks share: their numeric options and the summary of a CPU profile.

/** A positive integer option of the command line (`--name N`), else the fallback. @param {string} name @param {number} fallback */
export function option(name, fallback) {
  const at = process.argv.indexOf(name);
  const value = at < 0 ? NaN : Number(process.argv[at + 1]);
  return Number.isInteger(value) && value > 0 ? value : fallback;
}

/** The profile's self time by function (file:line), largest first. @param {any} profile @param {number} count */
export function topSelf(profile, count) {
  const byId = new Map(profile.nodes.map((/** @type {any} */ n) => [n.id, n]));
  /** @type {Map<string, number>} */
  const self = new Map();
  const gaps = profile.timeDeltas;
  let total = 0;
  profile.samples.forEach((/** @type {number} */ id, /** @type {number} */ i) => {
    const node = byId.get(id);
    const f = node.callFrame;
    const name = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}`;
    const ms = (gaps[i] ?? 0) / 1000;
    total += ms;
    self.set(name, (self.get(name) ?? 0) + ms);
  });
  return { total, top: [...self].sort((a, b) => b[1] - a[1]).slice(0, count) };
}
