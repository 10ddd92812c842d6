// Steps on the proxies page that the browser checks share, whatever back end answers the page.
import { sleep, until } from "./standin-core.mjs";

// A group's header as the user sees it: the copy drawn over its rows.
export const stickyHeader = (page, name) => page.locator(`[data-testid=sticky-header] [data-group="${name}"]`);

// Opens the group "Many" (members "N00 ~100" … "N29 ~593"), sorts it by delay, filters it by "N1",
// scrolls the list to 240 px (a position whose rows above have all been drawn, so the restore does
// not depend on estimates), reloads the page and waits for what should come back. Answers the
// members shown before the reload, the head states stored then (profile uid → group → head), the
// offset saved and whether the offset and the filter came back.
export async function filterSortAndReload(page) {
  const header = (name) => stickyHeader(page, name);
  await header("Many").click();
  await header("Many").getByRole("button", { name: "Default order" }).click();
  await header("Many").getByRole("button", { name: "Filter" }).click();
  await header("Many").locator("[data-testid=search-box-input]").fill("N1");
  await page.click("[data-testid=group-navigator] button[aria-label=Many]");
  const manyShown = () => page.$$eval("[data-testid=proxy-list] [data-testid=proxy-member][data-group=Many]", (els) => els.map((e) => e.dataset.member));
  const filtered = async () => {
    const n = await manyShown();
    return n.length === 10 && n.every((m) => m.startsWith("N1"));
  };
  await until("the filtered group", filtered);
  const names = await manyShown();
  const list = page.locator("[data-testid=proxy-list]");
  await list.evaluate((e) => (e.scrollTop = 0));
  await sleep(200);
  await list.evaluate((e) => (e.scrollTop = 240));
  await sleep(700);
  const heads = JSON.parse((await page.evaluate(() => localStorage.getItem("proxy-head-state"))) ?? "{}");
  const top = await list.evaluate((e) => e.scrollTop);
  await page.reload();
  await page.waitForSelector("[data-testid=sticky-header] [data-testid=proxy-group-header]");
  let scrollNote = "";
  const restored = await until("the restored scroll", async () => Math.abs((await list.evaluate((e) => e.scrollTop)) - top) <= 1).then(() => true, async () => {
    scrollNote = `stored ${await page.evaluate(() => localStorage.getItem("proxy-scroll-positions"))}, now ${await list.evaluate((el) => `${el.scrollTop} of ${el.scrollHeight}`)}`;
    return false;
  });
  await page.click("[data-testid=group-navigator] button[aria-label=Many]");
  const refiltered = await until("the restored filter", filtered).then(() => true, () => false);
  return { names, heads, top, restored, refiltered, scrollNote };
}
