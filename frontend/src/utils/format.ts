const UNITS = ["B", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"];

/** Bytes as [value text, unit]: three significant digits, whole numbers from 1000 up. */
export function formatBytes(value: number): [string, string] {
  if (typeof value !== "number" || Number.isNaN(value)) return ["NaN", ""];
  if (value < 1) return [value.toFixed(2), "B"];
  const exp = Math.min(Math.floor(Math.log2(value) / 10), UNITS.length - 1);
  const scaled = value / 1024 ** exp;
  const text = Math.round(scaled) >= 1000 ? scaled.toFixed(0) : scaled.toPrecision(3);
  return [text, UNITS[exp]];
}
