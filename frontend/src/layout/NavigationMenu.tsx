import { useMemo, useRef, useState, type KeyboardEvent } from "react";
import { Box, Button, List, ListItemButton, ListItemIcon, ListItemText, Menu, MenuItem, Tooltip, Typography, useTheme } from "@mui/material";
import { alpha } from "@mui/material/styles";
import { useLocation, useNavigate } from "react-router-dom";
import { useTranslation } from "react-i18next";

import logoUrl from "@/assets/logo.svg";
import { LayoutTraffic } from "@/layout/LayoutTraffic";
import { DEFAULT_MENU_ORDER, isDefaultOrder, moveMenuEntry, NAVIGATION_TABS, normalizeMenuOrder } from "@/layout/navigation";
import { useUpdateCheck } from "@/features/settings";
import { setCacheData } from "@/services/cache";
import type { IZelto } from "@/services/types";
import { useZelto } from "@/services/zelto";

export function NavigationMenu() {
  const { t } = useTranslation();
  const theme = useTheme();
  const dark = theme.palette.mode === "dark";
  const { zelto, patchZelto } = useZelto();
  const { updateInfo } = useUpdateCheck();
  const navigate = useNavigate();
  const location = useLocation();
  const [unlocked, setUnlocked] = useState(false);
  const [menuAt, setMenuAt] = useState<{ x: number; y: number } | null>(null);
  const [override, setOverride] = useState<string[] | null>(null);
  const dragFrom = useRef<number | null>(null);

  const collapsed = !!zelto?.collapse_navbar;
  const iconMode = zelto?.menu_icon ?? "monochrome";
  const order = useMemo(() => override ?? normalizeMenuOrder(zelto?.menu_order), [override, zelto?.menu_order]);
  const byPath = new Map(NAVIGATION_TABS.map((tab) => [tab.path, tab]));

  const applyOrder = async (next: string[], what: string) => {
    const previous = order;
    setOverride(next);
    await setCacheData<IZelto>(["getZeltoConfig"], (cur) => ({ ...cur, menu_order: next }));
    try {
      await patchZelto({ menu_order: next });
      setOverride(null);
    } catch (e) {
      console.error(what, e);
      setOverride(previous);
      await setCacheData<IZelto>(["getZeltoConfig"], (cur) => ({ ...cur, menu_order: previous }));
      setOverride(null);
    }
  };

  const move = (from: number, to: number | null) => {
    if (!unlocked) return;
    const next = moveMenuEntry(order, from, to);
    if (next) void applyOrder(next, "Failed to update menu order:");
  };

  const onKey = (e: KeyboardEvent, index: number) => {
    if (!unlocked || !e.altKey) return;
    if (e.key === "ArrowUp") move(index, index - 1);
    if (e.key === "ArrowDown") move(index, index + 1);
  };

  const shownIcon = (path: string) => {
    const tab = byPath.get(path)!;
    if (iconMode === "colorful") return tab.colorIcon;
    if (iconMode === "disable") return collapsed ? tab.icon : null;
    return tab.icon;
  };

  return (
    <Box
      component="nav"
      className="layout-nav"
      onContextMenu={(e) => {
        e.preventDefault();
        setMenuAt({ x: e.clientX, y: e.clientY });
      }}
      sx={{
        width: collapsed ? 72 : 200,
        flex: "0 0 auto",
        display: "flex",
        flexDirection: "column",
        pb: "8px",
        borderRight: "1px solid var(--divider-color)",
        userSelect: "none",
        boxSizing: "border-box",
      }}
    >
      <Box data-drag-region="true" sx={{ height: collapsed ? 56 : 58, mt: "10px", ml: "10px", display: "flex", alignItems: "center", gap: 1 }}>
        <img src={logoUrl} alt="" width={32} height={32} style={{ filter: dark ? "brightness(1.15)" : undefined }} />
        {!collapsed && (
          <Typography sx={{ fontWeight: 700, fontSize: 18, color: dark ? "#fff" : "#000" }} data-drag-region="true">
            TolvaneVPN
          </Typography>
        )}
        {updateInfo && (
          <Button size="small" variant="contained" color="error" sx={{ minWidth: 0, px: 0.75, py: 0, fontSize: 11 }}>
            New
          </Button>
        )}
      </Box>
      {unlocked && !collapsed && (
        <Typography sx={{ color: "warning.main", fontSize: 12, textAlign: "center", my: 0.5 }}>
          {t("layout.components.navigation.menu.reorderMode")}
        </Typography>
      )}
      <List sx={{ flex: 1, overflowY: "auto", px: collapsed ? "10px" : 1.5 }}>
        {order.map((path, index) => {
          const tab = byPath.get(path)!;
          if (!tab.inMenu) return null;
          const active = location.pathname === path;
          const label = t(tab.label);
          const item = (
            <ListItemButton
              key={path}
              data-menu-path={path}
              aria-label={label}
              selected={active}
              draggable={unlocked}
              onDragStart={() => (dragFrom.current = index)}
              onDragOver={(e) => unlocked && e.preventDefault()}
              onDrop={() => {
                if (dragFrom.current !== null) move(dragFrom.current, index);
                dragFrom.current = null;
              }}
              onDragEnd={() => (dragFrom.current = null)}
              onKeyDown={(e) => onKey(e, index)}
              onClick={() => navigate(path)}
              sx={{
                borderRadius: collapsed ? "12px" : 2,
                mb: 0.5,
                height: collapsed ? 52 : 44,
                width: collapsed ? 52 : undefined,
                justifyContent: "center",
                "&.Mui-selected, &.Mui-selected:hover": {
                  bgcolor: alpha(theme.palette.primary.main, dark ? 0.35 : 0.15),
                  color: dark ? "#ffffff" : "#1f1f1f",
                },
              }}
            >
              {shownIcon(path) && <ListItemIcon sx={{ minWidth: collapsed ? 0 : 40, color: "inherit" }}>{shownIcon(path)}</ListItemIcon>}
              {!collapsed && <ListItemText primary={label} primaryTypographyProps={{ fontWeight: 700, textAlign: "center" }} />}
            </ListItemButton>
          );
          return collapsed ? (
            <Tooltip key={path} title={label} placement="right">
              {item}
            </Tooltip>
          ) : (
            item
          );
        })}
      </List>
      {!collapsed && <LayoutTraffic />}
      <Menu
        open={menuAt !== null}
        onClose={() => setMenuAt(null)}
        anchorReference="anchorPosition"
        anchorPosition={menuAt ? { top: menuAt.y, left: menuAt.x } : undefined}
        transitionDuration={200}
      >
        <MenuItem
          onClick={() => {
            setMenuAt(null);
            void patchZelto({ collapse_navbar: !collapsed }).catch((e) => console.error("Failed to toggle the menu:", e));
          }}
        >
          {t(collapsed ? "layout.components.navigation.menu.expandNavBar" : "layout.components.navigation.menu.collapseNavBar")}
        </MenuItem>
        <MenuItem
          onClick={() => {
            setMenuAt(null);
            setUnlocked((u) => !u);
          }}
        >
          {t(unlocked ? "layout.components.navigation.menu.lock" : "layout.components.navigation.menu.unlock")}
        </MenuItem>
        <MenuItem
          disabled={isDefaultOrder(order)}
          onClick={() => {
            setMenuAt(null);
            if (!isDefaultOrder(order)) void applyOrder([...DEFAULT_MENU_ORDER], "Failed to reset menu order:");
          }}
        >
          {t("layout.components.navigation.menu.restoreDefaultOrder")}
        </MenuItem>
      </Menu>
    </Box>
  );
}
