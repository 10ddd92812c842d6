// `ListTextEditor`: an address list kept as one text (entries joined by the list's separator),
// edited as chips with an add field, or directly as text in the advanced mode.
import { useState } from "react";
import { Box, Button, Chip, FormHelperText, IconButton, TextField, Tooltip, Typography } from "@mui/material";
import CodeRoundedIcon from "@mui/icons-material/CodeRounded";
import ViewListRoundedIcon from "@mui/icons-material/ViewListRounded";
import { useTranslation } from "react-i18next";

import { listEntries } from "@/features/settings/api/tun-form";

export interface ListTextEditorProps {
  value: string;
  separator: string;
  placeholder?: string;
  label: string;
  helperText?: string;
  error?: boolean;
  disabled?: boolean;
  onChange: (value: string) => void;
}

export function ListTextEditor(p: ListTextEditorProps) {
  const { t } = useTranslation();
  const [advanced, setAdvanced] = useState(false);
  const [input, setInput] = useState("");
  const entries = listEntries(p.value);
  const add = () => {
    const pieces = listEntries(input);
    if (pieces.length === 0) return;
    p.onChange([...entries, ...pieces].join(p.separator));
    setInput("");
  };
  const remove = (index: number) => p.onChange(entries.filter((_, i) => i !== index).join(p.separator));
  const toggle = () => {
    if (advanced) setInput("");
    setAdvanced(!advanced);
  };
  return (
    <Box sx={{ py: 0.5, opacity: p.disabled ? 0.6 : 1 }} data-testid="list-text-editor">
      <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between" }}>
        <Typography sx={{ fontSize: 14 }}>{p.label}</Typography>
        <Tooltip title={t(advanced ? "shared.editorModes.visualization" : "shared.editorModes.advanced")}>
          <span>
            <IconButton size="small" onClick={toggle} disabled={p.disabled} aria-label="list-mode">
              {advanced ? <ViewListRoundedIcon fontSize="small" /> : <CodeRoundedIcon fontSize="small" />}
            </IconButton>
          </span>
        </Tooltip>
      </Box>
      {advanced ? (
        <TextField
          fullWidth
          multiline
          rows={4}
          size="small"
          value={p.value}
          placeholder={p.placeholder}
          disabled={p.disabled}
          error={p.error}
          onChange={(e) => p.onChange(e.target.value)}
        />
      ) : (
        <>
          <Box sx={{ display: "flex", flexWrap: "wrap", gap: 0.5, my: 0.5 }}>
            {entries.length === 0 ? (
              <Typography sx={{ fontSize: 12, color: "text.secondary" }}>{t("shared.statuses.empty")}</Typography>
            ) : (
              entries.map((e, i) => <Chip key={`${i}-${e}`} size="small" label={e} disabled={p.disabled} onDelete={() => remove(i)} />)
            )}
          </Box>
          <Box sx={{ display: "flex", gap: 1 }}>
            <TextField
              fullWidth
              size="small"
              value={input}
              placeholder={p.placeholder}
              disabled={p.disabled}
              error={p.error}
              onChange={(e) => setInput(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter") {
                  e.preventDefault();
                  add();
                }
              }}
            />
            <Button variant="contained" size="small" disabled={p.disabled || input.trim() === ""} onClick={add}>
              {t("shared.actions.new")}
            </Button>
          </Box>
        </>
      )}
      {p.helperText && <FormHelperText error={p.error}>{p.helperText}</FormHelperText>}
    </Box>
  );
}
