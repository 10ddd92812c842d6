// A `fetch` double for the account section's tests: answers by a handler per request and records
// each request's method, address, headers and body.
import { vi } from "vitest";

export interface Sent {
  method: string;
  url: URL;
  headers: Record<string, string>;
  body: string | null;
  cache?: RequestCache;
}

export type Reply = { status?: number; body?: string } | "hang" | "fail";

export function stubFetch(reply: (req: Sent) => Reply = () => ({ body: "{}" })) {
  const sent: Sent[] = [];
  const fn = vi.fn((input: string, init: RequestInit = {}) => {
    const headers: Record<string, string> = {};
    new Headers(init.headers).forEach((v, k) => (headers[k] = v));
    const req: Sent = { method: init.method ?? "GET", url: new URL(input), headers, body: (init.body as string) ?? null, cache: init.cache };
    sent.push(req);
    const r = reply(req);
    if (r === "fail") return Promise.reject(new TypeError("Failed to fetch"));
    if (r === "hang")
      return new Promise<Response>((_, reject) =>
        init.signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError"))),
      );
    return Promise.resolve(new Response(r.body ?? "", { status: r.status ?? 200 }));
  });
  vi.stubGlobal("fetch", fn);
  return { sent };
}
