// Serves a built front end on a free loopback port with the embedded asset table's fallback: a path
// that names no file answers the entry document. BLANK_PATH answers an empty document of the same
// origin, where a check reaches the page's storage without starting the page. Answers the base URL
// and the server to close.
import { createServer } from "node:http";
import { existsSync, readFileSync, statSync } from "node:fs";
import { extname, join, normalize } from "node:path";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".svg": "image/svg+xml", ".ico": "image/x-icon" };

export const BLANK_PATH = "/__blank__";

export async function serveDist(dist) {
  const server = createServer((req, res) => {
    if (req.url === BLANK_PATH) {
      res.writeHead(200, { "content-type": "text/html" });
      res.end("<!doctype html><title></title>");
      return;
    }
    const path = normalize(decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(dist, path);
    if (!existsSync(file) || statSync(file).isDirectory()) file = join(dist, "index.html");
    res.writeHead(200, { "content-type": TYPES[extname(path)] ?? "text/html" });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { base: `http://127.0.0.1:${server.address().port}`, server };
}
