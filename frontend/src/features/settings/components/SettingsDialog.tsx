// The modal frame of every settings dialog: `BaseDialog` with a fixed content width and a title
// that may carry buttons at its right.
import type { ReactNode } from "react";
import { Box } from "@mui/material";

import { BaseDialog, type BaseDialogProps } from "@/components/base";

export interface SettingsDialogProps extends Omit<BaseDialogProps, "title"> {
  title: ReactNode;
  titleActions?: ReactNode;
  width: number;
  maxHeight?: number;
  testId?: string;
}

export function SettingsDialog({ title, titleActions, width, maxHeight, testId, contentSx, ...rest }: SettingsDialogProps) {
  return (
    <BaseDialog
      {...rest}
      onClose={rest.onClose ?? rest.onCancel}
      title={
        <Box data-testid={testId} sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: 1 }}>
          <span>{title}</span>
          {titleActions && <Box sx={{ display: "flex", gap: 1 }}>{titleActions}</Box>}
        </Box>
      }
      contentSx={{ width, maxWidth: "100%", boxSizing: "border-box", ...(maxHeight ? { maxHeight } : {}), ...contentSx }}
    />
  );
}
