// One labelled row of an application dialog: the label (with an optional tooltip icon) at the left,
// the control at the right.
import type { ReactNode } from "react";
import { Box, Typography } from "@mui/material";

import { TooltipIcon } from "@/features/settings";

export function DialogRow({ label, tooltip, children, testId }: { label: ReactNode; tooltip?: string; children?: ReactNode; testId?: string }) {
  return (
    <Box data-testid={testId} sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: 2, minHeight: 40, py: 0.25 }}>
      <Box sx={{ display: "inline-flex", alignItems: "center", gap: 0.5 }}>
        <Typography sx={{ fontSize: 14 }}>{label}</Typography>
        {tooltip && <TooltipIcon title={tooltip} />}
      </Box>
      {children}
    </Box>
  );
}
