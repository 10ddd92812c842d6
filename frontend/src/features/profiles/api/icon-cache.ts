// Remote icons (of proxy groups and profile items) are downloaded once into the back end's icon
// folder and shown from there: the file name is the cache key and the address's last path part,
// and a local file is shown through the shell's asset scheme.

export function iconCacheName(cacheKey: string, url: string): string {
  const last = url.split("?")[0].split("/").filter(Boolean).pop() ?? "";
  return `${cacheKey}-${last}`;
}

/** Local files are shown through the shell's asset scheme (the headless shell serves them under its own origin). */
export const convertFileSrc = (path: string) => {
  const headless = typeof window !== "undefined" ? window.__TOLVANE_HEADLESS__?.asset : undefined;
  return `${headless ?? "asset://localhost/"}${encodeURIComponent(path)}`;
};
