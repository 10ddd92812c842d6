import type { ReactNode } from "react";
import HomeRoundedIcon from "@mui/icons-material/HomeRounded";
import DnsRoundedIcon from "@mui/icons-material/DnsRounded";
import LanguageRoundedIcon from "@mui/icons-material/LanguageRounded";
import ForkRightRoundedIcon from "@mui/icons-material/ForkRightRounded";
import SubjectRoundedIcon from "@mui/icons-material/SubjectRounded";
import WifiTetheringRoundedIcon from "@mui/icons-material/WifiTetheringRounded";
import SettingsRoundedIcon from "@mui/icons-material/SettingsRounded";
import ShoppingBagOutlinedIcon from "@mui/icons-material/ShoppingBagOutlined";
import PublicRoundedIcon from "@mui/icons-material/PublicRounded";
import PublicOutlinedIcon from "@mui/icons-material/PublicOutlined";
import PersonOutlineRoundedIcon from "@mui/icons-material/PersonOutlineRounded";
import AppsRoundedIcon from "@mui/icons-material/AppsRounded";
import FolderOpenRoundedIcon from "@mui/icons-material/FolderOpenRounded";
import { SvgIcon } from "@mui/material";

export interface NavigationTab {
  key: string;
  path: string;
  label: string;
  inMenu: boolean;
  icon: ReactNode;
  colorIcon: ReactNode;
}

// A circular 36-pixel badge with a two-colour gradient and a white symbol.
function Badge({ from, to, children }: { from: string; to: string; children: ReactNode }) {
  return (
    <span
      style={{
        width: 36,
        height: 36,
        borderRadius: "50%",
        display: "inline-flex",
        alignItems: "center",
        justifyContent: "center",
        color: "#fff",
        background: `linear-gradient(135deg, ${from}, ${to})`,
      }}
    >
      {children}
    </span>
  );
}

const glyph = (Icon: typeof SvgIcon) => <Icon sx={{ fontSize: 40, color: "#1f1f1f" }} />;

export const NAVIGATION_TABS: NavigationTab[] = [
  { key: "home", path: "/", label: "layout.components.navigation.tabs.home", inMenu: true, icon: <HomeRoundedIcon />,
    colorIcon: <Badge from="#4facfe" to="#00f2fe"><HomeRoundedIcon fontSize="small" /></Badge> },
  { key: "profiles", path: "/profile", label: "layout.components.navigation.tabs.profiles", inMenu: false, icon: <FolderOpenRoundedIcon />,
    colorIcon: <Badge from="#f6d365" to="#fda085"><FolderOpenRoundedIcon fontSize="small" /></Badge> },
  { key: "connections", path: "/connections", label: "layout.components.navigation.tabs.connections", inMenu: false, icon: <LanguageRoundedIcon />,
    colorIcon: <Badge from="#43e97b" to="#38f9d7"><LanguageRoundedIcon fontSize="small" /></Badge> },
  { key: "rules", path: "/rules", label: "layout.components.navigation.tabs.rules", inMenu: false, icon: <ForkRightRoundedIcon />,
    colorIcon: <Badge from="#fa709a" to="#fee140"><ForkRightRoundedIcon fontSize="small" /></Badge> },
  { key: "logs", path: "/logs", label: "layout.components.navigation.tabs.logs", inMenu: false, icon: <SubjectRoundedIcon />,
    colorIcon: <Badge from="#a18cd1" to="#fbc2eb"><SubjectRoundedIcon fontSize="small" /></Badge> },
  { key: "unlock", path: "/unlock", label: "layout.components.navigation.tabs.unlock", inMenu: false, icon: <WifiTetheringRoundedIcon />,
    colorIcon: <Badge from="#30cfd0" to="#330867"><WifiTetheringRoundedIcon fontSize="small" /></Badge> },
  { key: "settings", path: "/settings", label: "layout.components.navigation.tabs.settings", inMenu: false, icon: <SettingsRoundedIcon />,
    colorIcon: <Badge from="#667eea" to="#764ba2"><SettingsRoundedIcon fontSize="small" /></Badge> },
  { key: "plans", path: "/plans", label: "layout.components.navigation.tabs.plans", inMenu: true, icon: <ShoppingBagOutlinedIcon />,
    colorIcon: glyph(ShoppingBagOutlinedIcon) },
  { key: "proxies", path: "/proxies", label: "layout.components.navigation.tabs.proxies", inMenu: true, icon: <DnsRoundedIcon />,
    colorIcon: <Badge from="#0acffe" to="#495aff"><DnsRoundedIcon fontSize="small" /></Badge> },
  { key: "sites", path: "/sites", label: "layout.components.navigation.tabs.sites", inMenu: true, icon: <PublicRoundedIcon />,
    colorIcon: glyph(PublicOutlinedIcon) },
  { key: "user", path: "/user", label: "layout.components.navigation.tabs.user", inMenu: true, icon: <PersonOutlineRoundedIcon />,
    colorIcon: glyph(PersonOutlineRoundedIcon) },
  { key: "more", path: "/more", label: "layout.components.navigation.tabs.more", inMenu: true, icon: <AppsRoundedIcon />,
    colorIcon: glyph(AppsRoundedIcon) },
];

export const DEFAULT_MENU_ORDER = NAVIGATION_TABS.map((t) => t.path);

/** Known tab paths of the stored order, each once, then the missing ones in default order. */
export function normalizeMenuOrder(stored: readonly unknown[] | null | undefined): string[] {
  const known = new Set(DEFAULT_MENU_ORDER);
  const out: string[] = [];
  for (const p of stored ?? []) if (typeof p === "string" && known.has(p) && !out.includes(p)) out.push(p);
  for (const p of DEFAULT_MENU_ORDER) if (!out.includes(p)) out.push(p);
  return out;
}

/** The order after a drag from one index to another; null when nothing changes. */
export function moveMenuEntry(order: readonly string[], from: number, to: number | null | undefined): string[] | null {
  if (to === null || to === undefined) return null;
  if (from < 0 || to < 0 || from >= order.length || to >= order.length || from === to) return null;
  const next = [...order];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

export const isDefaultOrder = (order: readonly string[]) =>
  order.length === DEFAULT_MENU_ORDER.length && order.every((p, i) => p === DEFAULT_MENU_ORDER[i]);
