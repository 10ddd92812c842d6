// A group's header: icon, name, type badge and selection on one side, the member count and the
// tool block on the other (the side a setting chooses). A click toggles the group open.
import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Chip, type Theme } from "@mui/material";
import type { SystemStyleObject } from "@mui/system";
import ExpandMoreRoundedIcon from "@mui/icons-material/ExpandMoreRounded";
import ExpandLessRoundedIcon from "@mui/icons-material/ExpandLessRounded";

import { LazyTooltip } from "@/components/base";
import { useIconCache } from "@/features/profiles";
import type { HeadState } from "@/features/proxies/api/head-state";
import type { ProxyGroup } from "@/features/proxies/api/proxy-view";
import type { HeaderUpgrades } from "@/features/proxies/components/header-upgrades";
import { useListTranslation } from "@/features/proxies/components/list-translation";
import { ProxyTools, type ToolActions } from "@/features/proxies/components/ProxyTools";
import { PlainChip, PlainIcon, type ToolMarkup } from "@/features/proxies/components/tool-markup";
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
  defaultTestUrl?: string;
  onToggle: (group: ProxyGroup) => void;
  onSwapSides: () => void;
  // Given both, the header is first drawn as plain markup (see tool-markup) and made real later.
  markup?: ToolMarkup | null;
  upgrades?: HeaderUpgrades;
}

const TOOL_BUTTONS = ".group-tools > button";

// Plain elements under the list's rules (headerStyles): the list mounts a dozen headers a frame
// when it scrolls past closed groups.
export const ProxyGroupHeader = memo(function ProxyGroupHeader(p: HeaderProps) {
  const t = useListTranslation();
  const { group, head } = p;
  const { begin, justDragged } = useBlockSwap(p.onSwapSides);
  const root = useRef<HTMLDivElement>(null);
  const [real, setReal] = useState(() => !p.markup || !p.upgrades);
  // An open input has no plain form.
  const plain = real || head.textState !== null ? null : p.markup ?? null;
  // A real header still draws its icons and count chip from the markup (the same elements): only
  // its buttons behave, and need MUI's.
  const markup = p.markup ?? null;
  const { upgrades } = p;
  useEffect(() => (plain && upgrades ? upgrades.add(() => setReal(true)) : undefined), [plain, upgrades]);
  // The tool button that had the keyboard's focus when the header became real gets it back.
  const refocus = useRef<number | null>(null);
  useLayoutEffect(() => {
    const i = refocus.current;
    if (plain || i === null) return;
    refocus.current = null;
    root.current?.querySelectorAll<HTMLElement>(TOOL_BUTTONS)[i]?.focus();
  }, [plain]);
  const wake = {
    onPointerEnter: (e: React.PointerEvent) => plain && e.pointerType !== "touch" && setReal(true),
    onFocus: (e: React.FocusEvent) => {
      if (!plain) return;
      const i = [...(root.current?.querySelectorAll(TOOL_BUTTONS) ?? [])].indexOf(e.target as Element);
      refocus.current = i >= 0 ? i : null;
      setReal(true);
    },
  };
  const nameBlock = (
    <div className="group-name-block" data-header-block="name" onPointerDown={begin("name")}>
      {p.showIcon && group.icon && <GroupIcon icon={group.icon} name={group.name} />}
      <div className="group-name-text">
        <p className="group-name">{group.name}</p>
        <div className="group-line">
          <span className="group-type">{group.type}</span>
          <span className="group-now">{group.now}</span>
        </div>
      </div>
    </div>
  );
  const toolBlock = (
    <div className={`group-tool-block${p.toolsLeft ? " left" : ""}`} data-header-block="tools" onPointerDown={begin("tools")}>
      {plain ? <PlainChip markup={plain} label={group.members.length} tip={t("proxies.page.labels.proxyCount")} /> : (
        <LazyTooltip title={t("proxies.page.labels.proxyCount")}>
          {markup ? <PlainChip markup={markup} label={group.members.length} tip={t("proxies.page.labels.proxyCount")} /> : <Chip size="small" label={group.members.length} />}
        </LazyTooltip>
      )}
      <ProxyTools group={group} head={head} actions={p.actions} defaultTestUrl={p.defaultTestUrl} plain={plain} icons={markup} />
    </div>
  );
  return (
    <div
      ref={root}
      {...wake}
      className={`proxy-group-header${p.stuck && head.open ? " stuck" : ""}`}
      data-testid="proxy-group-header"
      data-group={group.name}
      onClick={() => !justDragged.current && p.onToggle(group)}
    >
      {p.toolsLeft ? toolBlock : nameBlock}
      {p.toolsLeft ? nameBlock : toolBlock}
      {markup ? <PlainIcon markup={markup} icon={head.open ? "less" : "more"} />
        : head.open ? <ExpandLessRoundedIcon fontSize="small" /> : <ExpandMoreRoundedIcon fontSize="small" />}
    </div>
  );
});

// The headers' look, given once on the list that holds them.
export function headerStyles(theme: Theme): SystemStyleObject<Theme> {
  const dark = theme.palette.mode === "dark";
  const body = theme.typography.body1;
  const radius = (n: number) => `${n * Number(theme.shape.borderRadius)}px`;
  const noWrap = { overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" } as const;
  return {
    "& .proxy-group-header": {
      display: "flex", alignItems: "center", gap: theme.spacing(1), minHeight: 64, padding: theme.spacing(1, 2), margin: theme.spacing(1, 1, 0),
      boxSizing: "border-box", borderRadius: radius(2), cursor: "pointer", backgroundColor: dark ? "#282A36" : "#ffffff", boxShadow: "none",
    },
    "& .proxy-group-header.stuck": { boxShadow: "0 4px 8px rgba(0,0,0,0.15)" },
    "& .group-name-block": { display: "flex", alignItems: "center", minWidth: 0, flex: 1 },
    "& .group-name-text": { minWidth: 0 },
    "& .group-name": {
      margin: 0, fontFamily: body.fontFamily, lineHeight: body.lineHeight, letterSpacing: body.letterSpacing, ...noWrap, fontSize: 16, fontWeight: 700,
    },
    "& .group-line": { display: "flex", alignItems: "center", gap: theme.spacing(1), marginTop: theme.spacing(0.25) },
    "& .group-type": {
      fontSize: 11, padding: theme.spacing(0, 0.5), border: "1px solid", borderColor: theme.palette.divider, borderRadius: radius(0.5), color: theme.palette.text.secondary,
    },
    "& .group-now": {
      margin: 0, fontFamily: body.fontFamily, fontWeight: body.fontWeight, lineHeight: body.lineHeight, letterSpacing: body.letterSpacing, ...noWrap,
      fontSize: 12, color: theme.palette.text.secondary,
    },
    "& .group-tool-block": { display: "flex", alignItems: "center", gap: theme.spacing(1), flexWrap: "wrap", justifyContent: "flex-end", maxWidth: "70%" },
    "& .group-tool-block.left": { justifyContent: "flex-start" },
    "& .group-tools": { display: "flex", alignItems: "center", gap: theme.spacing(0.25), flexWrap: "wrap" },
  };
}
