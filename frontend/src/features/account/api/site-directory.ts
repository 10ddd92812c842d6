// The service's site directory turned into groups of sites, and the address a site tile opens.
import { accountSettings } from "@/features/account/api/account-settings";

export interface Site {
  key: string;
  name: string;
  brief?: string;
  link?: string;
  detail?: unknown;
}

export interface SiteGroup {
  name: string;
  site_list: Site[];
}

export interface SiteData {
  icon_url?: string;
  group_list?: { name: string; site_keys?: string[] }[];
  site_list?: Site[];
}

/** Each group with its sites in the order of its keys; keys without a site are skipped. */
export function groupSites(data: SiteData): SiteGroup[] {
  const byKey = new Map((data.site_list ?? []).map((s) => [s.key, s]));
  return (data.group_list ?? []).map((g) => ({
    name: g.name,
    site_list: (g.site_keys ?? []).flatMap((k) => (byKey.has(k) ? [byKey.get(k)!] : [])),
  }));
}

/** With `detail`, the detail page on the icon base's origin (else the navigation site's); else the site's link. */
export function siteAddress(site: Site, iconBase: string): string {
  if (!site.detail) return site.link ?? "";
  const page = `/detail-${site.key}.html`;
  const from = `?from=${encodeURIComponent(accountSettings().sourceTag)}`;
  try {
    return `${new URL(iconBase).origin}${page}${from}`;
  } catch {
    return `${accountSettings().navDetailUrl}${page}${from}`;
  }
}
