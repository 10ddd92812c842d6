// Building blocks every page and dialog shares.
import { createContext, useContext, useLayoutEffect, useState, type CSSProperties, type ReactNode } from "react";
import {
  Box, Button, CircularProgress, Dialog, DialogActions, DialogContent, DialogTitle, Typography, useTheme,
  type SxProps, type Theme,
} from "@mui/material";
import InboxRoundedIcon from "@mui/icons-material/InboxRounded";
import { useTranslation } from "react-i18next";

import { AppErrorBoundary } from "@/components/base/AppErrorBoundary";

export { AppErrorBoundary };

// The page's side margin and the scrollbar's width (main.css), which already keep part of a rail free.
const SIDE_MARGIN = 10;
const SCROLLBAR = 8;
const PageRail = createContext<(px: number) => void>(() => undefined);

/**
 * Keeps a column `px` pixels wide free of content at the right edge of the page that holds the
 * caller, for an element fixed over that edge (the floating help buttons), at any scroll position.
 */
export function usePageRail(px: number): void {
  const reserve = useContext(PageRail);
  useLayoutEffect(() => {
    reserve(px);
    return () => reserve(0);
  }, [reserve, px]);
}

export function BasePage(props: { title?: ReactNode; header?: ReactNode; contentStyle?: CSSProperties; full?: boolean; children?: ReactNode }) {
  const { title, header, contentStyle, full, children } = props;
  const dark = useTheme().palette.mode === "dark";
  const [rail, setRail] = useState(0);
  return (
    <AppErrorBoundary>
      <div className="base-page" style={{ display: "flex", flexDirection: "column", height: "100%" }}>
        <header
          data-drag-region="true"
          style={{
            height: 58,
            flex: "0 0 58px",
            display: "flex",
            alignItems: "center",
            justifyContent: "space-between",
            padding: "0 20px",
            borderBottom: "1px solid var(--divider-color)",
            userSelect: "none",
            boxSizing: "border-box",
          }}
        >
          <Typography component="h2" sx={{ fontSize: 20, fontWeight: 700 }} data-drag-region="true">
            {title}
          </Typography>
          <div>{header}</div>
        </header>
        <div className="base-container" style={{ flex: 1, minHeight: 0, background: dark ? "#1e1f27" : "#ffffff" }}>
          <section
            style={{
              height: "100%",
              boxSizing: "border-box",
              background: dark ? "#1e1f27" : "var(--background-color)",
              padding: full ? 0 : "10px 0",
              paddingRight: Math.max(0, rail - (full ? 0 : SIDE_MARGIN + SCROLLBAR)),
              overflow: full ? "hidden" : "auto",
              scrollbarGutter: "stable",
            }}
          >
            <div
              className="base-content"
              style={{ width: full ? "100%" : "calc(100% - 20px)", margin: "0 auto", height: full ? "100%" : undefined, ...contentStyle }}
            >
              <PageRail.Provider value={setRail}>{children}</PageRail.Provider>
            </div>
          </section>
        </div>
      </div>
    </AppErrorBoundary>
  );
}

export interface BaseDialogProps {
  open: boolean;
  title: ReactNode;
  children?: ReactNode;
  okBtn?: ReactNode;
  cancelBtn?: ReactNode;
  disableEnforceFocus?: boolean;
  contentSx?: SxProps<Theme>;
  disableCancel?: boolean;
  disableOk?: boolean;
  disableFooter?: boolean;
  loading?: boolean;
  onOk?: () => void;
  onCancel?: () => void;
  onClose?: () => void;
}

export function BaseDialog(p: BaseDialogProps) {
  return (
    <Dialog open={p.open} onClose={p.onClose} disableEnforceFocus={p.disableEnforceFocus}>
      <DialogTitle>{p.title}</DialogTitle>
      <DialogContent sx={p.contentSx}>{p.children}</DialogContent>
      {!p.disableFooter && (
        <DialogActions>
          {!p.disableCancel && (
            <Button variant="outlined" onClick={p.onCancel}>
              {p.cancelBtn}
            </Button>
          )}
          {!p.disableOk && (
            <Button variant="contained" onClick={p.onOk} disabled={p.loading} startIcon={p.loading ? <CircularProgress size={14} /> : undefined}>
              {p.okBtn}
            </Button>
          )}
        </DialogActions>
      )}
    </Dialog>
  );
}

export function BaseEmpty({ text, textKey = "shared.statuses.empty", extra }: { text?: ReactNode; textKey?: string; extra?: ReactNode }) {
  const { t } = useTranslation();
  return (
    <Box sx={{ display: "flex", flexDirection: "column", alignItems: "center", justifyContent: "center", height: "100%", color: "text.secondary", opacity: 0.75, py: 4 }}>
      <InboxRoundedIcon sx={{ fontSize: "4em" }} />
      <Typography sx={{ fontSize: "1.25em" }}>{text ?? t(textKey)}</Typography>
      {extra}
    </Box>
  );
}

export function BaseFieldset({ label, fontSize, width, padding = "15px", children }: { label: ReactNode; fontSize?: string; width?: string; padding?: string; children?: ReactNode }) {
  return (
    <Box component="fieldset" sx={{ border: "1px solid #bbb", borderRadius: "5px", width, padding, position: "relative", m: 0, mt: "10px" }}>
      <Box component="legend" sx={{ position: "absolute", top: "-10px", px: "5px", bgcolor: "background.paper", fontSize, lineHeight: "20px" }}>
        {label}
      </Box>
      {children}
    </Box>
  );
}

export function BaseLoading() {
  const dot = (delay: string) => ({
    width: 6,
    height: 6,
    borderRadius: "50%",
    bgcolor: "text.secondary",
    animation: "base-loading 0.7s infinite alternate",
    animationDelay: delay,
    "@keyframes base-loading": { from: { opacity: 1, transform: "scale(1)" }, to: { opacity: 0.2, transform: "scale(0.75)" } },
  });
  return (
    <Box sx={{ display: "inline-flex", gap: "4px" }} aria-busy="true">
      <Box sx={dot("0s")} />
      <Box sx={dot("0.35s")} />
      <Box sx={dot("0s")} />
    </Box>
  );
}

export function BaseLoadingOverlay({ isLoading }: { isLoading: boolean }) {
  const dark = useTheme().palette.mode === "dark";
  if (!isLoading) return null;
  return (
    <Box sx={{ position: "absolute", inset: 0, zIndex: 1000, display: "flex", alignItems: "center", justifyContent: "center", bgcolor: dark ? "rgba(0, 0, 0, 0.5)" : "rgba(255, 255, 255, 0.7)" }}>
      <CircularProgress />
    </Box>
  );
}

export { LazyTooltip } from "@/components/base/LazyTooltip";
export { SearchBox, type SearchBoxProps } from "@/components/base/SearchBox";
export { VirtualList, type VirtualListProps, type VirtualListHandle } from "@/components/base/VirtualList";
export {
  buildMatcher, matcherOf, highlightPattern, escapeRegex, EMPTY_SEARCH, type SearchMatcher, type SearchState,
} from "@/components/base/search-matcher";
