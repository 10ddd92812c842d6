// The group navigator: a narrow column of one-letter buttons at the list's right edge, one per
// group header; a click scrolls to the group, and resting on a button jumps there too when the
// setting allows (unless it was the last group jumped to).
import { memo, useRef } from "react";
import { Box, ButtonBase } from "@mui/material";
import { firstGrapheme } from "@/utils/text";

// The buttons carry the name as their native tooltip: a list of hundreds of groups redraws cheaply.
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
      }}
    >
      {names.map((name) => (
          <ButtonBase
            key={name}
            title={name}
            aria-label={name}
            onClick={() => props.onJump(name)}
            onMouseEnter={() => rest(name)}
            onFocus={() => rest(name)}
            onMouseLeave={leave}
            onBlur={leave}
            sx={{ width: 28, height: 28, flex: "0 0 28px", borderRadius: 1, fontSize: 12, bgcolor: "action.hover", color: "text.primary" }}
          >
            {firstGrapheme(name)}
          </ButtonBase>
      ))}
    </Box>
  );
}, (a, b) => a.names.join("\n") === b.names.join("\n") && a.hoverJump === b.hoverJump && a.hoverDelay === b.hoverDelay && a.onJump === b.onJump);
