// Links that leave the program's pages go to the opener and the window stays; its own links and
// anchors are left to the page; other schemes go nowhere.
import { afterEach, describe, expect, it, vi } from "vitest";

import { installOutsideLinks, routeLink } from "@/services/outside-links";

describe("routeLink", () => {
  it.each([
    ["https://example.com/news/1", "http://127.0.0.1:4000/?token=t", { kind: "opener", url: "https://example.com/news/1" }],
    ["http://127.0.0.1:5000/other", "http://127.0.0.1:4000/", { kind: "opener", url: "http://127.0.0.1:5000/other" }],
    ["/plans", "http://127.0.0.1:4000/", { kind: "own" }],
    ["#top", "tolvane://localhost/home", { kind: "own" }],
    ["tolvane://localhost/plans", "tolvane://localhost/home", { kind: "own" }],
    ["https://example.com/", "tolvane://localhost/home", { kind: "opener", url: "https://example.com/" }],
    ["javascript:alert(1)", "tolvane://localhost/home", { kind: "drop" }],
    ["mailto:a@example.com", "http://127.0.0.1:4000/", { kind: "drop" }],
    ["http://[bad", "http://127.0.0.1:4000/", { kind: "drop" }],
  ])("%s from %s", (href, page, route) => expect(routeLink(href, page)).toEqual(route));
});

describe("installOutsideLinks", () => {
  let remove = () => {};
  afterEach(() => {
    remove();
    document.body.innerHTML = "";
  });

  it("a click inside an outside link opens it and reaches no handler of the page", () => {
    const open = vi.fn(() => Promise.resolve());
    remove = installOutsideLinks(document, open);
    document.body.innerHTML = '<div id="title"><a href="https://example.com/n?x=1"><b>new</b></a> and <a href="#plans">plans</a></div>';
    const pageHandler = vi.fn();
    document.getElementById("title")!.addEventListener("click", pageHandler);

    const outside = new MouseEvent("click", { bubbles: true, cancelable: true });
    document.querySelector("b")!.dispatchEvent(outside);
    expect(open).toHaveBeenCalledWith("https://example.com/n?x=1");
    expect(outside.defaultPrevented).toBe(true);
    expect(pageHandler).not.toHaveBeenCalled();

    const own = new MouseEvent("click", { bubbles: true, cancelable: true });
    document.querySelector("a[href='#plans']")!.dispatchEvent(own);
    expect(own.defaultPrevented).toBe(false);
    expect(pageHandler).toHaveBeenCalledTimes(1);
    expect(open).toHaveBeenCalledTimes(1);

    const middle = new MouseEvent("auxclick", { bubbles: true, cancelable: true, button: 1 });
    document.querySelector("b")!.dispatchEvent(middle);
    expect(middle.defaultPrevented).toBe(true);
    expect(open).toHaveBeenCalledTimes(2);
  });
});
