// The window shows the program's own pages only: a link to anywhere else (one kept on purpose in a
// news title or a plan's description) opens with the desktop's opener and the window keeps its page.
// One listener in the capture phase, ahead of every handler of the page, looks at each activated
// link; the desktop shell also refuses such a navigation itself, the headless shell relies on this.
import { openWebUrl } from "@/services/cmds";
import { showNotice } from "@/services/notice";

/** What a click on a link to `href` does, seen from a page at `page`. */
export type LinkRoute = { kind: "own" } | { kind: "opener"; url: string } | { kind: "drop" };

export function routeLink(href: string, page: string): LinkRoute {
  let target: URL;
  let here: URL;
  try {
    here = new URL(page);
    target = new URL(href, here);
  } catch {
    return { kind: "drop" };
  }
  // Compared by scheme and host: the desktop shell's own scheme has no origin of its own ("null").
  if (target.protocol === here.protocol && target.host === here.host) return { kind: "own" };
  if (target.protocol === "http:" || target.protocol === "https:") return { kind: "opener", url: target.toString() };
  return { kind: "drop" };
}

/** Routes every activated link of `doc` that leaves the page; answers the function that removes it. */
export function installOutsideLinks(doc: Document, open: (url: string) => Promise<void> = openWebUrl): () => void {
  const onActivate = (e: MouseEvent) => {
    if (e.defaultPrevented) return;
    const start = e.target instanceof Element ? e.target : null;
    const link = start?.closest("a[href], area[href]") as HTMLAnchorElement | HTMLAreaElement | null;
    if (!link) return;
    const route = routeLink(link.getAttribute("href") ?? "", doc.location.href);
    if (route.kind === "own") return;
    e.preventDefault();
    e.stopPropagation();
    if (route.kind === "opener") void open(route.url).catch((err) => showNotice.error(err));
  };
  const view = doc.defaultView ?? window;
  view.addEventListener("click", onActivate, true);
  view.addEventListener("auxclick", onActivate, true);
  return () => {
    view.removeEventListener("click", onActivate, true);
    view.removeEventListener("auxclick", onActivate, true);
  };
}
