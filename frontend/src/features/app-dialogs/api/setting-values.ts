// The numbers the layout, miscellaneous and lightweight-mode dialogs store, as typed values become
// them, and the values the miscellaneous dialog shows for absent keys.
import type { IZelto } from "@/services/types";

/** The hover navigator's delay: rounded and clamped to 0…5000 ms; not a number gives 280. */
export function hoverDelay(value: unknown): number {
  const n = typeof value === "number" ? value : Number(value);
  if (typeof value === "string" && value.trim() === "") return 280;
  if (!Number.isFinite(n)) return 280;
  return Math.min(5000, Math.max(0, Math.round(n)));
}

/** A whole number of at least 1, or `fallback` when the text is not a number. */
export function atLeastOne(value: unknown, fallback: number): number {
  const n = typeof value === "number" ? value : Number.parseInt(String(value), 10);
  if (!Number.isFinite(n)) return fallback;
  return Math.max(1, Math.trunc(n));
}

/** The lightweight-mode delay in minutes: an empty or zero entry gives 1. */
export function liteDelay(value: unknown): number {
  const n = typeof value === "number" ? value : Number.parseInt(String(value), 10);
  if (!Number.isFinite(n) || n <= 0) return 1;
  return Math.trunc(n);
}

export const LOG_LEVELS = ["trace", "debug", "info", "warn", "error", "silent"] as const;
/** The days each choice of automatic log cleaning keeps (0 never cleans). */
export const LOG_CLEAN_DAYS: [number, number | null][] = [[0, null], [1, 1], [2, 7], [3, 30], [4, 90]];

export interface MiscForm {
  app_log_level: string;
  app_log_max_size: number;
  app_log_max_count: number;
  auto_close_connection: boolean;
  auto_check_update: boolean;
  enable_builtin_enhanced: boolean;
  proxy_layout_column: number;
  auto_log_clean: number;
  enable_auto_delay_detection: boolean;
  auto_delay_detection_interval_minutes: number;
  default_latency_test: string;
  default_latency_timeout: number;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const flag = (v: unknown, absent: boolean) => (typeof v === "boolean" ? v : absent);

export function miscFormOf(z: IZelto | undefined): MiscForm {
  return {
    app_log_level: typeof z?.app_log_level === "string" ? z.app_log_level : "warn",
    app_log_max_size: num(z?.app_log_max_size) ?? 128,
    app_log_max_count: num(z?.app_log_max_count) ?? 8,
    auto_close_connection: flag(z?.auto_close_connection, true),
    auto_check_update: flag(z?.auto_check_update, true),
    enable_builtin_enhanced: flag(z?.enable_builtin_enhanced, true),
    proxy_layout_column: num(z?.proxy_layout_column) || 6,
    auto_log_clean: num(z?.auto_log_clean) ?? 0,
    enable_auto_delay_detection: flag(z?.enable_auto_delay_detection, false),
    auto_delay_detection_interval_minutes: num(z?.auto_delay_detection_interval_minutes) ?? 5,
    default_latency_test: typeof z?.default_latency_test === "string" ? z.default_latency_test : "",
    default_latency_timeout: num(z?.default_latency_timeout) || 10000,
  };
}

/** How a typed field of the miscellaneous dialog is kept in the form. */
export const MISC_NUMBER_RULES: Partial<Record<keyof MiscForm, (text: string) => number>> = {
  app_log_max_size: (text) => atLeastOne(text, 128),
  app_log_max_count: (text) => atLeastOne(text, 1),
  auto_delay_detection_interval_minutes: (text) => atLeastOne(text, 1),
};
