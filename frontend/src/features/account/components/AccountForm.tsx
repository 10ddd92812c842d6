// The frame the three account forms share: a centred card with the heading, the note, the error
// and success alerts above the inputs, the submit button with its busy state, and the links below;
// the floating help buttons sit beneath.
import type { FormEvent, ReactNode } from "react";
import { Alert, Box, Button, CircularProgress, Paper, Typography } from "@mui/material";

import { BasePage } from "@/components/base";
import { FixedBox } from "@/features/account/components/FixedBox";

export interface FormTexts {
  error: string;
  success: string;
}

export function AccountForm(p: {
  title: string;
  heading: string;
  note?: ReactNode;
  texts: FormTexts;
  busy: boolean;
  submitLabel: string;
  busyLabel: string;
  onSubmit: () => void;
  children: ReactNode;
  links: ReactNode;
  testId: string;
}) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    p.onSubmit();
  };
  return (
    <BasePage title={p.title}>
      <Box sx={{ display: "flex", justifyContent: "center", py: 4 }}>
        <Paper component="form" onSubmit={submit} noValidate data-testid={p.testId} sx={{ width: "100%", maxWidth: 420, p: 4, display: "flex", flexDirection: "column", gap: 2 }}>
          <Typography variant="h5" sx={{ fontWeight: 700, textAlign: "center" }}>
            {p.heading}
          </Typography>
          {p.note}
          {p.texts.error && <Alert severity="error">{p.texts.error}</Alert>}
          {p.texts.success && <Alert severity="success">{p.texts.success}</Alert>}
          {p.children}
          <Button type="submit" variant="contained" size="large" disabled={p.busy} startIcon={p.busy ? <CircularProgress size={16} /> : undefined}>
            {p.busy ? p.busyLabel : p.submitLabel}
          </Button>
          <Box sx={{ display: "flex", flexDirection: "column", alignItems: "center", gap: 0.5, fontSize: 14 }}>{p.links}</Box>
        </Paper>
      </Box>
      <FixedBox />
    </BasePage>
  );
}

/** A line below the form: a text and a link to another account page. */
export function FormLink({ text, label, onClick }: { text: string; label: string; onClick: () => void }) {
  return (
    <Box component="span">
      {text}{" "}
      <Box component="a" href="#" onClick={(e) => (e.preventDefault(), onClick())} sx={{ color: "primary.main", cursor: "pointer" }}>
        {label}
      </Box>
    </Box>
  );
}
