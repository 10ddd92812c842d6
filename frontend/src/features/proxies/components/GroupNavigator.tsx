// The group navigator: a narrow column of one-letter buttons at the list's right edge, one per
// group header; a click scrolls to the group, and resting on a button jumps there too when the
// setting allows (unless it was the last group jumped to).
import { memo, useRef } from "react";
import { Box } from "@mui/material";
import { firstGrapheme } from "@/utils/text";

// The buttons carry the name as their native tooltip, and are plain buttons under one rule set: a
// profile of hundreds of groups would otherwise hold a styled component tree for each.
const BUTTON = {
  display: "inline-flex", alignItems: "center", justifyContent: "center", position: "relative", boxSizing: "border-box",
  WebkitTapHighlightColor: "transparent", outline: 0, border: 0, margin: 0, padding: 0, cursor: "pointer", userSelect: "none",
  verticalAlign: "middle", MozAppearance: "none", WebkitAppearance: "none", textDecoration: "none",
  width: 28, height: 28, flex: "0 0 28px", borderRadius: 1, fontSize: 12, bgcolor: "action.hover", color: "text.primary",
  "&::-moz-focus-inner": { borderStyle: "none" },
} as const;
export const GroupNavigator = memo(function GroupNavigator(props: { names: string[]; onJump: (name: string) => void; hoverJump: boolean; hoverDelay: number }) {
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const last = useRef<string | null>(null);
  const seen = new Set<string>();
  const names = props.names.filter((n) => n.trim() !== "" && !seen.has(n) && (seen.add(n), true));
  if (names.length === 0) return null;
  const rest = (name: string) => {
    if (!props.hoverJump) return;
    clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      if (last.current === name) return;
      last.current = name;
      props.onJump(name);
    }, Math.max(0, props.hoverDelay));
  };
  const leave = () => {
    clearTimeout(timer.current);
    last.current = null;
  };
  return (
    <Box
      data-testid="group-navigator"
      sx={{
        position: "absolute", right: 4, top: "50%", transform: "translateY(-50%)", maxHeight: "70%", overflowY: "auto", zIndex: 3,
        display: "flex", flexDirection: "column", gap: 0.5, scrollbarWidth: "none", "&::-webkit-scrollbar": { display: "none" },
        "& > button": BUTTON,
      }}
    >
      {names.map((name) => (
          <button
            key={name}
            type="button"
            title={name}
            aria-label={name}
            onClick={() => props.onJump(name)}
            onMouseEnter={() => rest(name)}
            onFocus={() => rest(name)}
            onMouseLeave={leave}
            onBlur={leave}
          >
            {firstGrapheme(name)}
          </button>
      ))}
    </Box>
  );
}, (a, b) => sameNames(a.names, b.names) && a.hoverJump === b.hoverJump && a.hoverDelay === b.hoverDelay && a.onJump === b.onJump);

// Asked on every draw of the list (each scroll frame), so without making texts of the names.
function sameNames(a: string[], b: string[]): boolean {
  return a === b || (a.length === b.length && a.every((n, i) => n === b[i]));
}
