// The two floating help buttons at the bottom right: fault repair and customer service. The page
// that shows them keeps a rail at its right edge free of content, so that they cover none of its
// controls at any size or scroll position. In a narrow window (the main window's smallest sizes
// leave the page about 320 pixels) they are smaller and nearer the edge, so that the rail leaves
// the page's content its room.
import BuildRoundedIcon from "@mui/icons-material/BuildRounded";
import SupportAgentRoundedIcon from "@mui/icons-material/SupportAgentRounded";
import { IconButton, Tooltip, useMediaQuery } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import { usePageRail } from "@/components/base";

const BUTTONS = [
  { key: "repair", path: "/repair", bottom: 150, color: "#008445", icon: <BuildRoundedIcon /> },
  { key: "kefu", path: "/kefu", bottom: 80, color: "#f00", icon: <SupportAgentRoundedIcon /> },
] as const;
const WIDE = { right: 30, size: 60 };
const NARROW = { right: 12, size: 44 };
const GAP = 10;

export function FixedBox({ visible = true }: { visible?: boolean }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const { right, size } = useMediaQuery("(max-width: 599.95px)", { noSsr: true }) ? NARROW : WIDE;
  usePageRail(visible ? right + size + GAP : 0);
  if (!visible) return null;
  return (
    <>
      {BUTTONS.map((b) => (
        <Tooltip key={b.key} title={t(`layout.components.fixedBox.${b.key}`)} placement="left">
          <IconButton
            aria-label={t(`layout.components.fixedBox.${b.key}`)}
            data-testid={`fixed-${b.key}`}
            onClick={() => navigate(b.path)}
            sx={{
              position: "fixed", right, bottom: b.bottom, zIndex: 1200, width: size, height: size,
              bgcolor: b.color, color: "#fff", opacity: 0.8, boxShadow: "0 4px 12px rgba(0,0,0,0.25)",
              transition: "transform 0.2s", "&:hover": { bgcolor: b.color, transform: "scale(1.05)" },
            }}
          >
            {b.icon}
          </IconButton>
        </Tooltip>
      ))}
    </>
  );
}
