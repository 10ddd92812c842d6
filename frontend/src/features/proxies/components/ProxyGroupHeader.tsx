// A group's header: icon, name, type badge and selection on one side, the member count and the
// tool block on the other (the side a setting chooses). A click toggles the group open.
import { memo } from "react";
import { Box, Chip, Tooltip, Typography, useTheme } from "@mui/material";
import ExpandMoreRoundedIcon from "@mui/icons-material/ExpandMoreRounded";
import ExpandLessRoundedIcon from "@mui/icons-material/ExpandLessRounded";
import { useTranslation } from "react-i18next";

import { useIconCache } from "@/features/profiles";
import type { HeadState } from "@/features/proxies/api/head-state";
import type { ProxyGroup } from "@/features/proxies/api/proxy-view";
import { ProxyTools, type ToolActions } from "@/features/proxies/components/ProxyTools";
import { useBlockSwap } from "@/features/proxies/hooks/use-block-swap";

function GroupIcon({ icon, name }: { icon: string; name: string }) {
  const cached = useIconCache({ icon, cacheKey: name.replace(/\s/g, "") });
  let src = icon;
  if (icon.startsWith("http")) src = cached || icon;
  else if (icon.trim().startsWith("<svg")) src = `data:image/svg+xml;base64,${btoa(unescape(encodeURIComponent(icon)))}`;
  return <img src={src} alt="" width={32} style={{ marginRight: 8, flex: "0 0 32px" }} />;
}

export interface HeaderProps {
  group: ProxyGroup;
  head: HeadState;
  actions: ToolActions;
  showIcon: boolean;
  toolsLeft: boolean;
  stuck: boolean;
  ghost?: boolean;
  defaultTestUrl?: string;
  onToggle: (group: ProxyGroup) => void;
  onSwapSides: () => void;
}

export const ProxyGroupHeader = memo(function ProxyGroupHeader(p: HeaderProps) {
  const { t } = useTranslation();
  const dark = useTheme().palette.mode === "dark";
  const { group, head } = p;
  const { begin, justDragged } = useBlockSwap(p.onSwapSides);
  const nameBlock = (
    <Box data-header-block="name" onPointerDown={begin("name")} sx={{ display: "flex", alignItems: "center", minWidth: 0, flex: 1 }}>
      {p.showIcon && group.icon && <GroupIcon icon={group.icon} name={group.name} />}
      <Box sx={{ minWidth: 0 }}>
        <Typography noWrap sx={{ fontSize: 16, fontWeight: 700 }}>{group.name}</Typography>
        <Box sx={{ display: "flex", alignItems: "center", gap: 1, mt: 0.25 }}>
          <Box component="span" sx={{ fontSize: 11, px: 0.5, border: "1px solid", borderColor: "divider", borderRadius: 0.5, color: "text.secondary" }}>
            {group.type}
          </Box>
          <Typography noWrap component="span" sx={{ fontSize: 12, color: "text.secondary" }}>{group.now}</Typography>
        </Box>
      </Box>
    </Box>
  );
  const toolBlock = (
    <Box data-header-block="tools" onPointerDown={begin("tools")} sx={{ display: "flex", alignItems: "center", gap: 1, flexWrap: "wrap", justifyContent: p.toolsLeft ? "flex-start" : "flex-end", maxWidth: "70%" }}>
      <Tooltip title={t("proxies.page.labels.proxyCount")}>
        <Chip size="small" label={group.members.length} />
      </Tooltip>
      <ProxyTools group={group} head={head} actions={p.actions} defaultTestUrl={p.defaultTestUrl} ghost={p.ghost} />
    </Box>
  );
  return (
    <Box
      data-testid="proxy-group-header"
      data-group={group.name}
      onClick={() => !justDragged.current && p.onToggle(group)}
      sx={{
        display: "flex",
        alignItems: "center",
        gap: 1,
        minHeight: 64,
        px: 2,
        py: 1,
        mx: 1,
        mt: 1,
        boxSizing: "border-box",
        borderRadius: 2,
        cursor: "pointer",
        bgcolor: dark ? "#282A36" : "#ffffff",
        boxShadow: p.stuck && head.open ? "0 4px 8px rgba(0,0,0,0.15)" : "none",
      }}
    >
      {p.toolsLeft ? toolBlock : nameBlock}
      {p.toolsLeft ? nameBlock : toolBlock}
      {head.open ? <ExpandLessRoundedIcon fontSize="small" /> : <ExpandMoreRoundedIcon fontSize="small" />}
    </Box>
  );
});
