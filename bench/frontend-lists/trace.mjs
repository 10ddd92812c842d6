// The benchmark's profile: a Chromium trace and a sampling profile of page scripts over one step,
// boiled down to where the renderer's main thread spent its time. Events are counted by self time
// (their nested events taken out), so the rows add up to the thread's busy time; beside the wall
// time each row has the thread's own CPU time, which a loaded machine inflates far less (a task
// that waited for a core has a long wall time and a short CPU time).
import { execFileSync, spawn } from "node:child_process";
import { rmSync } from "node:fs";
import { basename } from "node:path";

const CATEGORIES = [
  "toplevel", "devtools.timeline", "disabled-by-default-devtools.timeline", "v8", "v8.execute", "blink", "cc",
  "disabled-by-default-v8.gc", "blink.user_timing", "loading",
];

export async function startProfile(cdp) {
  await cdp.send("Tracing.start", { transferMode: "ReturnAsStream", traceConfig: { includedCategories: CATEGORIES } });
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 1000 });
  await cdp.send("Profiler.start");
}

export async function stopProfile(cdp) {
  const { profile } = await cdp.send("Profiler.stop");
  await cdp.send("Profiler.disable");
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.end");
  const { stream } = await complete;
  const parts = [];
  for (;;) {
    const { data, eof, base64Encoded } = await cdp.send("IO.read", { handle: stream, size: 1 << 22 });
    parts.push(base64Encoded ? Buffer.from(data, "base64").toString("utf8") : data);
    if (eof) break;
  }
  await cdp.send("IO.close", { handle: stream });
  const parsed = JSON.parse(parts.join(""));
  return { events: Array.isArray(parsed) ? parsed : parsed.traceEvents, profile };
}

// The busiest renderer main thread of the trace (the page the step ran in), its busy time and the
// events that took it, by self time.
export function mainThreadSlices(events) {
  const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  const byThread = new Map();
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (!mains.has(key) || (e.ph !== "X" && e.ph !== "B" && e.ph !== "E")) continue;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e);
  }
  let best = null;
  for (const [key, list] of byThread) {
    const spans = toSpans(list);
    const tops = spans.filter((s) => s.depth === 0);
    const busy = tops.reduce((a, s) => a + s.dur, 0);
    if (!best || busy > best.busy) best = { key, spans, busy, cpu: tops.reduce((a, s) => a + s.cpu, 0) };
  }
  if (!best) return { busy: 0, slices: [], longest: [] };
  const bySelf = (spans) => {
    const self = new Map();
    for (const s of spans) {
      const had = self.get(s.name) ?? [0, 0];
      self.set(s.name, [had[0] + s.self, had[1] + s.selfCpu]);
    }
    return [...self].map(([name, [us, cpu]]) => ({ name, ms: us / 1000, cpu: cpu / 1000 })).sort((a, b) => b.ms - a.ms);
  };
  // The longest tasks, each with what took its time.
  const tops = best.spans.filter((s) => s.depth === 0).sort((a, b) => b.dur - a.dur).slice(0, 3);
  const longest = tops.map((t) => ({
    ts: t.ts, dur: t.dur, ms: t.dur / 1000,
    slices: bySelf(best.spans.filter((s) => s.ts >= t.ts && s.ts + s.dur <= t.ts + t.dur)),
  }));
  // Elements whose style was worked out again, from the style events that count them.
  let restyled = 0;
  let recalcs = 0;
  for (const e of byThread.get(best.key)) {
    const n = e.args?.elementCount ?? e.args?.data?.elementCount;
    if (e.name === "UpdateLayoutTree" && typeof n === "number") {
      restyled += n;
      recalcs++;
    }
  }
  // The longest frames: the gaps between the animation-frame callbacks that start each frame (the
  // callbacks of one frame come within a millisecond), each with the tasks that ran in it.
  const starts = [];
  for (const s of best.spans) {
    if (s.name !== "FireAnimationFrame") continue;
    if (!starts.length || s.ts - starts[starts.length - 1] > 1000) starts.push(s.ts);
  }
  const gaps = [];
  for (let i = 1; i < starts.length; i++) gaps.push({ ts: starts[i - 1], dur: starts[i] - starts[i - 1] });
  const within = (g) => best.spans.filter((s) => s.ts >= g.ts && s.ts < g.ts + g.dur);
  // Only a step that draws frame after frame (a scroll) has frames to speak of; the profiler's own
  // start is no frame of the page's.
  const sortedGaps = gaps.map((g) => g.dur).sort((a, b) => a - b);
  const animated = sortedGaps.length >= 20 && sortedGaps[Math.floor(sortedGaps.length / 2)] < 40000;
  const longFrames = !animated ? [] : gaps.filter((g) => !within(g).some((s) => s.name === "CpuProfiler::StartProfiling")).sort((a, b) => b.dur - a.dur).slice(0, 3).map((g) => {
    const inside = within(g);
    const tasks = inside.filter((s) => s.depth === 0);
    return {
      ts: g.ts, dur: g.dur, ms: g.dur / 1000, tasks: tasks.length,
      busy: tasks.reduce((a, t) => a + t.dur, 0) / 1000, cpu: tasks.reduce((a, t) => a + t.cpu, 0) / 1000,
      slices: bySelf(inside),
    };
  });
  return { busy: best.busy / 1000, cpu: best.cpu / 1000, slices: bySelf(best.spans), longest, longFrames, restyled, recalcs };
}

// Complete and begin/end events as nested spans with their self time (microseconds).
function toSpans(list) {
  const spans = [];
  const open = [];
  for (const e of list) {
    if (e.ph === "X") spans.push({ name: e.name, ts: e.ts, dur: e.dur ?? 0, cpu: e.tdur ?? 0 });
    else if (e.ph === "B") open.push(e);
    else {
      const b = open.pop();
      if (b) spans.push({ name: b.name, ts: b.ts, dur: e.ts - b.ts, cpu: e.tts !== undefined && b.tts !== undefined ? e.tts - b.tts : 0 });
    }
  }
  spans.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const stack = [];
  for (const s of spans) {
    while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= s.ts) stack.pop();
    s.depth = stack.length;
    s.self = s.dur;
    s.selfCpu = s.cpu;
    if (stack.length) {
      stack[stack.length - 1].self -= s.dur;
      stack[stack.length - 1].selfCpu -= s.cpu;
    }
    stack.push(s);
  }
  for (const s of spans) {
    s.self = Math.max(0, s.self);
    s.selfCpu = Math.max(0, s.selfCpu);
  }
  return spans;
}

// Page scripts' functions by self time, from the sampling profile: "name (file:line)".
// Only the samples in [from, to) (trace microseconds) when given.
export function scriptSlices(profile, from = -Infinity, to = Infinity) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  const { samples = [], timeDeltas = [] } = profile;
  let ts = profile.startTime;
  for (let i = 0; i < samples.length; i++) {
    ts += timeDeltas[i] ?? 0;
    const node = byId.get(samples[i]);
    const next = timeDeltas[i + 1] ?? 0;
    if (ts < from || ts >= to) continue;
    const f = node.callFrame;
    const where = f.url ? `${basename(new URL(f.url, "http://x").pathname)}:${f.lineNumber + 1}:${f.columnNumber + 1}` : "";
    const name = `${f.functionName || "(anonymous)"}${where ? ` (${where})` : ""}`;
    self.set(name, (self.get(name) ?? 0) + next);
  }
  return [...self].map(([name, us]) => ({ name, ms: us / 1000 })).sort((a, b) => b.ms - a.ms);
}

const IDLE = new Set(["(idle)", "(program)"]);
const jsOnly = (scripts) => scripts.filter((s) => !IDLE.has(s.name.split(" ")[0]));
const line = (indent, s, busy) =>
  `${indent}${s.ms.toFixed(1).padStart(8)} ms${busy ? ` ${((100 * s.ms) / Math.max(busy, 1e-9)).toFixed(0).padStart(3)} %` : ""}${s.cpu !== undefined ? ` ${s.cpu.toFixed(1).padStart(8)} ms cpu` : ""}  ${s.name}`;

export function printSlices(title, { busy, cpu, slices, longest, longFrames, restyled, recalcs }, profile, top = 12) {
  console.log(`  ${title}: main thread busy ${busy.toFixed(1)} ms (cpu ${cpu.toFixed(1)} ms)${recalcs ? `; ${restyled} elements restyled in ${recalcs} style updates` : ""}`);
  for (const s of slices.slice(0, top)) console.log(line("    ", s, busy));
  const js = jsOnly(scriptSlices(profile));
  if (js.length) console.log("    page scripts by self time:");
  for (const s of js.slice(0, top)) console.log(line("    ", s));
  for (const t of longest) {
    console.log(`    a long task, ${t.ms.toFixed(1)} ms:`);
    for (const s of t.slices.slice(0, 5)) console.log(line("      ", s, t.ms));
    for (const s of jsOnly(scriptSlices(profile, t.ts, t.ts + t.dur)).slice(0, 6)) console.log(line("      js ", s));
  }
  for (const f of longFrames ?? []) {
    console.log(`    a long frame, ${f.ms.toFixed(1)} ms: ${f.tasks} tasks busy ${f.busy.toFixed(1)} ms (cpu ${f.cpu.toFixed(1)} ms)`);
    for (const s of f.slices.slice(0, 6)) console.log(line("      ", s, f.ms));
    for (const s of jsOnly(scriptSlices(profile, f.ts, f.ts + f.dur)).slice(0, 6)) console.log(line("      js ", s));
  }
}

// What a page's heap holds, from a heap snapshot taken over CDP after a collection: the objects
// grouped as the heap view groups them (objects by constructor, strings, arrays, closures, code),
// each group's count and self size, the largest first.
// The page's heap snapshot as DevTools' text (after a collection).
export async function heapSnapshot(cdp) {
  const parts = [];
  const chunk = ({ chunk }) => parts.push(chunk);
  cdp.on("HeapProfiler.addHeapSnapshotChunk", chunk);
  await cdp.send("HeapProfiler.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false, captureNumericValue: false });
  cdp.off("HeapProfiler.addHeapSnapshotChunk", chunk);
  await cdp.send("HeapProfiler.disable");
  return parts.join("");
}

export function heapSummary(text) {
  const { snapshot, nodes, strings } = JSON.parse(text);
  const fields = snapshot.meta.node_fields;
  const types = snapshot.meta.node_types[0];
  const width = fields.length;
  const at = { type: fields.indexOf("type"), name: fields.indexOf("name"), size: fields.indexOf("self_size") };
  const groups = new Map();
  let total = 0;
  for (let i = 0; i < nodes.length; i += width) {
    const type = types[nodes[i + at.type]];
    const size = nodes[i + at.size];
    total += size;
    const key = type === "object" || type === "native" ? strings[nodes[i + at.name]] : `(${type})`;
    const had = groups.get(key) ?? [0, 0];
    groups.set(key, [had[0] + 1, had[1] + size]);
  }
  const rows = [...groups].map(([name, [count, bytes]]) => ({ name, count, mb: bytes / 1048576 })).sort((a, b) => b.mb - a.mb);
  return { mb: total / 1048576, rows };
}

export function printHeap(title, { mb, rows }, top = 15) {
  console.log(`  ${title}: heap snapshot ${mb.toFixed(1)} MB (self sizes)`);
  for (const r of rows.slice(0, top)) console.log(`    ${r.mb.toFixed(2).padStart(8)} MB ${String(r.count).padStart(8)}  ${r.name}`);
}

// The program's own share of a step: `perf record` on its process (all its threads) for the step,
// then its functions by self time. Null where perf is missing or may not watch the process.
export function startProgramProfile(pid, file) {
  const perf = spawn("perf", ["record", "-F", "999", "-g", "-p", String(pid), "-o", file], { stdio: ["ignore", "ignore", "pipe"] });
  let err = "";
  perf.stderr.on("data", (d) => (err += d));
  const ended = new Promise((resolve) => {
    perf.on("error", () => resolve(false));
    perf.on("exit", (code, signal) => resolve(code === 0 || signal === "SIGINT"));
  });
  return {
    async stop() {
      perf.kill("SIGINT");
      if (!(await ended)) return { error: err.trim().split("\n").pop() || "perf did not run" };
      try {
        const out = execFileSync("perf", ["report", "-i", file, "--stdio", "--no-children", "--sort", "dso,symbol", "--percent-limit", "1", "-g", "none"],
          { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"], maxBuffer: 1 << 26 });
        const samples = /of event '[^']+'\s*\n# Event count \(approx\.\): (\d+)/.exec(out);
        const rows = out.split("\n").filter((l) => /^\s+\d+\.\d+%/.test(l)).map((l) => shortSymbol(l.trim().replace(/\s+/g, " ")));
        return { rows, count: samples ? Number(samples[1]) : 0 };
      } finally {
        rmSync(file, { force: true });
      }
    },
  };
}

// A C++ symbol without its template arguments and namespaces' ABI tags, which make a line of
// nlohmann's parser a few hundred characters long.
function shortSymbol(line) {
  let out = "";
  let depth = 0;
  for (const ch of line.replace(/::json_abi_v[\d_]+/g, "").replace(/std::__cxx11::/g, "std::")) {
    if (ch === "<") {
      if (depth++ === 0) out += "<…>";
    } else if (ch === ">" && depth > 0) depth--;
    else if (depth === 0) out += ch;
  }
  return out.replace(/ - -$/, "");
}

export function printProgramProfile(title, result) {
  if (result.error) return void console.log(`  ${title}: no profile (${result.error})`);
  console.log(`  ${title}: the program's threads by self time (perf, share of its samples)`);
  for (const r of result.rows.slice(0, 15)) console.log(`    ${r}`);
}
