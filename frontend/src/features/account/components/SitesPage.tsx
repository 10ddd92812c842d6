// "/sites": the service's site directory, grouped, shown from its cached copy first. A column of
// group names scrolls the pane to a group; a tile opens its site (or the site's detail page on the
// icon base's origin) in the browser.
import { useEffect, useRef, useState } from "react";
import OpenInNewRoundedIcon from "@mui/icons-material/OpenInNewRounded";
import { Avatar, Box, CircularProgress, IconButton, Paper, Tooltip, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";

import { BasePage } from "@/components/base";
import { openWebUrl } from "@/services/cmds";
import { showNotice } from "@/services/notice";
import { accountStore } from "@/services/prefixed-store";
import { accountSettings } from "@/features/account/api/account-settings";
import { apiClient } from "@/features/account/api/api-client";
import { cachedJson } from "@/features/account/api/cached-json";
import { groupSites, siteAddress, type Site, type SiteData, type SiteGroup } from "@/features/account/api/site-directory";
import { FixedBox } from "@/features/account/components/FixedBox";

function cachedGroups(): SiteGroup[] | null {
  const list = cachedJson<SiteGroup[]>("site_group_list");
  return Array.isArray(list) ? list : null;
}

const open = (url: string) => void openWebUrl(url).catch((e) => showNotice.error(e));

function SiteTile({ site, iconBase }: { site: Site; iconBase: string }) {
  const [broken, setBroken] = useState(false);
  return (
    <Paper
      data-testid="site-tile"
      onClick={() => open(siteAddress(site, iconBase))}
      sx={{ p: 1.5, display: "flex", gap: 1.5, alignItems: "center", cursor: "pointer", "&:hover": { boxShadow: 3 } }}
    >
      <Avatar
        src={broken ? undefined : `${iconBase}${site.key}.webp`}
        imgProps={{ loading: "lazy", onError: () => setBroken(true) }}
        sx={{ width: 44, height: 44 }}
      >
        {site.name.charAt(0)}
      </Avatar>
      <Box sx={{ minWidth: 0 }}>
        <Typography noWrap sx={{ fontWeight: 600 }}>
          {site.name}
        </Typography>
        <Typography sx={{ fontSize: 12, color: "text.secondary", display: "-webkit-box", WebkitLineClamp: 2, WebkitBoxOrient: "vertical", overflow: "hidden" }}>
          {site.brief}
        </Typography>
      </Box>
    </Paper>
  );
}

export function SitesPage() {
  const { t } = useTranslation();
  const [groups, setGroups] = useState<SiteGroup[] | null>(cachedGroups);
  const [iconBase, setIconBase] = useState(() => {
    const cached = accountStore.get<string>("site_icon_url");
    return typeof cached === "string" && cached ? cached : accountSettings().iconBaseUrl;
  });
  const [loading, setLoading] = useState(true);
  const pane = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let gone = false;
    void apiClient.get<SiteData>("site_getData").then((answer) => {
      if (gone) return;
      setLoading(false);
      if (answer?.status !== 200) return;
      const built = groupSites(answer.data ?? {});
      setGroups(built);
      accountStore.set("site_group_list", JSON.stringify(built));
      if (typeof answer.data?.icon_url === "string" && answer.data.icon_url) {
        setIconBase(answer.data.icon_url);
        accountStore.set("site_icon_url", answer.data.icon_url);
      }
    });
    return () => {
      gone = true;
    };
  }, []);

  const scrollTo = (i: number) => {
    const section = pane.current?.querySelector<HTMLElement>(`[data-group="${i}"]`);
    if (section && pane.current) pane.current.scrollTo({ top: section.offsetTop - pane.current.offsetTop, behavior: "smooth" });
  };

  const home = `${accountSettings().navHomeUrl}?from=${encodeURIComponent(accountSettings().sourceTag)}`;
  return (
    <BasePage
      title={t("common.sites.pageTitle")}
      full
      header={
        <Tooltip title={t("common.sites.openInBrowser")}>
          <IconButton aria-label={t("common.sites.openInBrowser")} onClick={() => open(home)}>
            <OpenInNewRoundedIcon />
          </IconButton>
        </Tooltip>
      }
    >
      {groups === null ? (
        <Box sx={{ display: "flex", alignItems: "center", justifyContent: "center", gap: 1.5, height: "100%" }}>
          {loading && <CircularProgress size={24} />}
          <Typography>{loading ? "正在加载..." : ""}</Typography>
        </Box>
      ) : (
        <Box sx={{ display: "flex", height: "100%" }}>
          <Box sx={{ width: 100, flex: "0 0 100px", overflowY: "auto", borderRight: "1px solid", borderColor: "divider" }}>
            {groups.map((g, i) => (
              <Box key={i} onClick={() => scrollTo(i)} sx={{ px: 1.5, py: 1.25, cursor: "pointer", fontSize: 14, "&:hover": { bgcolor: "action.hover" } }}>
                {g.name}
              </Box>
            ))}
          </Box>
          <Box ref={pane} sx={{ flex: 1, overflowY: "auto", p: 2, position: "relative" }}>
            {groups.map((g, i) => (
              <Box key={i} data-group={i} sx={{ mb: 3 }}>
                <Typography sx={{ fontWeight: 700, mb: 1 }}>{g.name}</Typography>
                <Box sx={{ display: "grid", gap: 1.5, gridTemplateColumns: { xs: "1fr", sm: "repeat(2, 1fr)", md: "repeat(3, 1fr)", lg: "repeat(4, 1fr)" } }}>
                  {g.site_list.map((s) => (
                    <SiteTile key={s.key} site={s} iconBase={iconBase} />
                  ))}
                </Box>
              </Box>
            ))}
          </Box>
        </Box>
      )}
      <FixedBox />
    </BasePage>
  );
}
