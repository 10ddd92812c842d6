// The shared filter field: a small outlined input with a clear button and the match-case,
// whole-word and regular-expression toggles; it reports a matcher and the state on every change.
import { useEffect, useRef, useState, type MouseEventHandler, type Ref } from "react";
import { IconButton, InputAdornment, TextField, Tooltip } from "@mui/material";
import ClearRoundedIcon from "@mui/icons-material/ClearRounded";
import { useTranslation } from "react-i18next";

import { buildMatcher, type SearchMatcher, type SearchState } from "@/components/base/search-matcher";

type Toggles = Pick<SearchState, "matchCase" | "matchWholeWord" | "useRegularExpression">;

export interface SearchBoxProps {
  value?: string;
  defaultValue?: string;
  autoFocus?: boolean;
  placeholder?: string;
  searchState?: Partial<Toggles>;
  matchCase?: boolean;
  matchWholeWord?: boolean;
  useRegularExpression?: boolean;
  onSearch: (match: SearchMatcher, state: SearchState) => void;
  onClick?: MouseEventHandler<HTMLDivElement>;
  inputRef?: Ref<HTMLInputElement>;
}

function same(a: SearchState, b: SearchState) {
  return a.text === b.text && a.matchCase === b.matchCase && a.matchWholeWord === b.matchWholeWord
    && a.useRegularExpression === b.useRegularExpression;
}

const NOTHING: SearchMatcher = () => false;

function Toggle(props: { label: string; glyph: string; active: boolean; onClick: () => void }) {
  return (
    <Tooltip title={props.label}>
      <IconButton
        size="small"
        aria-label={props.label}
        aria-pressed={props.active}
        onClick={props.onClick}
        sx={{
          p: 0.25, minWidth: 22, height: 22, borderRadius: 1, fontSize: 12, fontWeight: 700,
          color: props.active ? "primary.main" : "text.secondary",
          bgcolor: props.active ? "action.selected" : "transparent",
        }}
      >
        {props.glyph}
      </IconButton>
    </Tooltip>
  );
}

export function SearchBox(props: SearchBoxProps) {
  const { t } = useTranslation();
  const [innerText, setInnerText] = useState(props.defaultValue ?? "");
  const [innerToggles, setInnerToggles] = useState<Toggles>({
    matchCase: props.matchCase ?? false,
    matchWholeWord: props.matchWholeWord ?? false,
    useRegularExpression: props.useRegularExpression ?? false,
  });
  const text = props.value ?? innerText;
  const toggles: Toggles = { ...innerToggles, ...props.searchState };
  const state: SearchState = { text, ...toggles };
  const invalid = buildMatcher(state) === null;

  // The first state counts as reported, so showing the box reports nothing.
  const reported = useRef<SearchState>(state);
  const onSearch = useRef(props.onSearch);
  onSearch.current = props.onSearch;
  const report = (next: SearchState) => {
    if (same(next, reported.current)) return;
    reported.current = next;
    onSearch.current(buildMatcher(next) ?? NOTHING, next);
  };
  // A controlled text changed by the owner is reported too.
  useEffect(() => {
    if (props.value !== undefined) report({ ...reported.current, text: props.value });
  }, [props.value]);

  const setText = (next: string) => {
    setInnerText(next);
    report({ ...state, text: next });
  };
  const flip = (key: keyof Toggles) => {
    const next = { ...toggles, [key]: !toggles[key] };
    setInnerToggles(next);
    report({ text, ...next });
  };

  return (
    <Tooltip title={invalid ? t("shared.validation.invalidRegex") : ""} placement="bottom-start">
      <TextField
        size="small"
        variant="outlined"
        autoComplete="off"
        autoFocus={props.autoFocus}
        spellCheck={false}
        placeholder={props.placeholder ?? t("shared.placeholders.filter")}
        value={text}
        error={invalid}
        inputRef={props.inputRef}
        onClick={props.onClick}
        onChange={(e) => setText(e.target.value)}
        sx={{ width: "100%", "& .MuiInputBase-root": { pr: 0.5 }, "& input": { py: "6px" } }}
        slotProps={{
          htmlInput: { "data-testid": "search-box-input", spellCheck: false, autoCorrect: "off", autoCapitalize: "off" },
          input: {
            endAdornment: (
              <InputAdornment position="end" sx={{ gap: 0.25 }}>
                {text && (
                  <Tooltip title={t("shared.placeholders.resetInput")}>
                    <IconButton size="small" aria-label={t("shared.placeholders.resetInput")} onClick={() => setText("")} sx={{ p: 0.25 }}>
                      <ClearRoundedIcon fontSize="inherit" />
                    </IconButton>
                  </Tooltip>
                )}
                <Toggle label={t("shared.placeholders.matchCase")} glyph="Aa" active={toggles.matchCase} onClick={() => flip("matchCase")} />
                <Toggle label={t("shared.placeholders.matchWholeWord")} glyph="ab" active={toggles.matchWholeWord} onClick={() => flip("matchWholeWord")} />
                <Toggle label={t("shared.placeholders.useRegex")} glyph=".*" active={toggles.useRegularExpression} onClick={() => flip("useRegularExpression")} />
              </InputAdornment>
            ),
          },
        }}
      />
    </Tooltip>
  );
}
