// The list-edit companion files of a profile (rules, proxies, groups): a YAML mapping of three lists,
// `prepend`, `append` and `delete`. Reading is tolerant (a file of comments is empty, a broken one is
// "invalid"); writing always gives the three keys in that order with every string quoted, so values
// such as "no" or "1.0" keep their type through the back end's YAML reading.
import YAML, { Scalar } from "yaml";

import * as cmds from "@/services/cmds";

export interface SeqMap<T = unknown> {
  prepend: T[];
  append: T[];
  delete: unknown[];
}

export type YamlReading = { kind: "empty" } | { kind: "invalid" } | { kind: "parsed"; value: unknown };

export function parseYamlSafe(text: string): YamlReading {
  if (text.split("\n").every((line) => line.trim() === "" || line.trim().startsWith("#"))) return { kind: "empty" };
  try {
    return { kind: "parsed", value: YAML.parse(text) };
  } catch (e) {
    console.warn("parseYamlSafe failed", e);
    return { kind: "invalid" };
  }
}

const listOf = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

/** The three lists of a reading; null for an invalid text. */
export function seqMapOf(reading: YamlReading): SeqMap | null {
  if (reading.kind === "invalid") return null;
  const value = reading.kind === "parsed" && reading.value && typeof reading.value === "object" ? (reading.value as Record<string, unknown>) : {};
  return { prepend: listOf(value.prepend), append: listOf(value.append), delete: listOf(value.delete) };
}

/** Group names to delete: strings, or the `name` of mappings; non-empty, each once. */
export function deleteNames(entries: unknown[]): string[] {
  const out: string[] = [];
  for (const e of entries) {
    const name = typeof e === "string" ? e : e && typeof e === "object" ? (e as { name?: unknown }).name : undefined;
    if (typeof name === "string" && name && !out.includes(name)) out.push(name);
  }
  return out;
}

/** The file text of three lists: two-space indents, lines up to 80, plain keys, strings quoted. */
export function writeSeqMap(lists: SeqMap): string {
  const doc = new YAML.Document({ prepend: lists.prepend, append: lists.append, delete: lists.delete });
  YAML.visit(doc, {
    Scalar(key, node) {
      if (key === "key" || typeof node.value !== "string") return;
      node.type = node.value.includes("\n") ? Scalar.QUOTE_DOUBLE : Scalar.QUOTE_SINGLE;
    },
  });
  return doc.toString({ indent: 2, lineWidth: 80 });
}

/** Runs `task` at the next idle moment of the page; a newer schedule cancels the pending one. */
export function idleScheduler() {
  let pending: (() => void) | null = null;
  const cancel = () => {
    pending?.();
    pending = null;
  };
  const schedule = (task: () => void) => {
    cancel();
    if (typeof window.requestIdleCallback === "function") {
      const id = window.requestIdleCallback(() => ((pending = null), task()));
      pending = () => window.cancelIdleCallback(id);
    } else {
      const id = setTimeout(() => ((pending = null), task()), 0);
      pending = () => clearTimeout(id);
    }
  };
  return { schedule, cancel };
}

/** A profile file read as a mapping: {} when it is empty, broken or not a mapping. */
export function yamlDoc(text: string): Record<string, unknown> {
  const r = parseYamlSafe(text);
  return r.kind === "parsed" && r.value && typeof r.value === "object" ? (r.value as Record<string, unknown>) : {};
}

/** A source file of an editor: "" when there is none or it cannot be read. */
export const readSource = (uid: string | undefined) => (uid ? cmds.readProfileFile(uid).catch(() => "") : Promise.resolve(""));
