// The update download's progress from the install command's channel messages: "Started" with the
// total (when the server sent one), "Progress" with each chunk, "Finished" at the end.
export interface DownloadProgress {
  downloaded: number;
  total: number;
}

export const NO_PROGRESS: DownloadProgress = { downloaded: 0, total: 0 };

export function nextProgress(p: DownloadProgress, message: unknown): DownloadProgress {
  const m = (message ?? {}) as { event?: string; data?: { contentLength?: unknown; chunkLength?: unknown } };
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  if (m.event === "Started") return { downloaded: 0, total: n(m.data?.contentLength) };
  if (m.event === "Progress") return { ...p, downloaded: p.downloaded + n(m.data?.chunkLength) };
  if (m.event === "Finished") return p.total > 0 ? p : { ...p, total: p.downloaded };
  return p;
}

/** The bar's value in percent, or null while no total is known (an indeterminate bar). */
export const progressPercent = (p: DownloadProgress) => (p.total > 0 ? Math.min(100, (p.downloaded / p.total) * 100) : null);
