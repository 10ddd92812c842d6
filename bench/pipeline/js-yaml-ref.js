// The reference for bench_pipeline: js-yaml loading and dumping the same subscription file.
// Prints "BEST_MS PEAK_KB": the best of RUNS load+dump times and the process's peak resident memory.
'use strict';
const fs = require('fs');
const yaml = require('js-yaml');

const [file, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 5);
const text = fs.readFileSync(file, 'utf8');
let best = Infinity;
let size = 0;
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  const doc = yaml.load(text);
  const out = yaml.dump(doc);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  size = out.length;
  if (ms < best) best = ms;
}
if (size === 0) process.exit(1);
// maxRSS is in kilobytes.
console.log(`${best.toFixed(2)} ${process.resourceUsage().maxRSS}`);
