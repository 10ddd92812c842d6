// The reference for bench_pipeline: js-yaml loading and dumping the same subscription file.
// Prints a line a run, "TOTAL READ LOAD DUMP WRITE" in ms (TOTAL is load + dump, the yardstick),
// then "peak KB": the process's peak resident memory. The file is read once before the runs and the
// last dump written once after them, as before these stages were printed, so that the memory figure
// stays that of one text loaded and dumped; the read and the write are printed on every line.
'use strict';
const fs = require('fs');
const yaml = require('js-yaml');

const [file, outFile, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 5);
const ms = (a, b) => Number(b - a) / 1e6;
const r0 = process.hrtime.bigint();
const text = fs.readFileSync(file, 'utf8');
const read = ms(r0, process.hrtime.bigint());
const lines = [];
let out = '';
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  const doc = yaml.load(text);
  const t1 = process.hrtime.bigint();
  out = yaml.dump(doc);
  const t2 = process.hrtime.bigint();
  lines.push([ms(t0, t1), ms(t1, t2)]);
}
if (out.length === 0) process.exit(1);
const w0 = process.hrtime.bigint();
fs.writeFileSync(outFile, out);
const write = ms(w0, process.hrtime.bigint());
for (const [load, dump] of lines) console.log([load + dump, read, load, dump, write].map((v) => v.toFixed(3)).join(' '));
// maxRSS is in kilobytes.
console.log(`peak ${process.resourceUsage().maxRSS}`);
