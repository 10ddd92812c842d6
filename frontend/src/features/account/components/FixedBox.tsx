// The two floating help buttons at the bottom right: fault repair and customer service.
import BuildRoundedIcon from "@mui/icons-material/BuildRounded";
import SupportAgentRoundedIcon from "@mui/icons-material/SupportAgentRounded";
import { IconButton, Tooltip } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

const BUTTONS = [
  { key: "repair", path: "/repair", bottom: 150, color: "#008445", icon: <BuildRoundedIcon /> },
  { key: "kefu", path: "/kefu", bottom: 80, color: "#f00", icon: <SupportAgentRoundedIcon /> },
] as const;

export function FixedBox({ visible = true }: { visible?: boolean }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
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
              position: "fixed", right: 30, bottom: b.bottom, zIndex: 1200, width: 60, height: 60,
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
