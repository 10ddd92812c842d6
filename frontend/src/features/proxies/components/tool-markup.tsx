// The group headers' tools as plain markup. A header first draws its chip, tool buttons and icons
// as the very elements and classes the theme's small chip, small icon button and small icons
// render, read once from real ones drawn out of sight; the real components take their place when
// the pointer or the keyboard reaches the header, or when the list has come to rest. Mounting a
// dozen headers a frame while the list scrolls then costs little, and nothing looks different.
import { createElement, useLayoutEffect, useRef, useState, type ElementType, type ReactElement } from "react";
import { Chip, IconButton, useTheme } from "@mui/material";
import AccessTimeRoundedIcon from "@mui/icons-material/AccessTimeRounded";
import ExpandLessRoundedIcon from "@mui/icons-material/ExpandLessRounded";
import ExpandMoreRoundedIcon from "@mui/icons-material/ExpandMoreRounded";
import FilterAltRoundedIcon from "@mui/icons-material/FilterAltRounded";
import MyLocationRoundedIcon from "@mui/icons-material/MyLocationRounded";
import NetworkCheckRoundedIcon from "@mui/icons-material/NetworkCheckRounded";
import SortByAlphaRoundedIcon from "@mui/icons-material/SortByAlphaRounded";
import SortRoundedIcon from "@mui/icons-material/SortRounded";
import VisibilityOffRoundedIcon from "@mui/icons-material/VisibilityOffRounded";
import VisibilityRoundedIcon from "@mui/icons-material/VisibilityRounded";
import WifiTetheringRoundedIcon from "@mui/icons-material/WifiTetheringRounded";

export const ICONS = {
  locate: MyLocationRoundedIcon,
  check: NetworkCheckRoundedIcon,
  sort: SortRoundedIcon,
  sortDelay: AccessTimeRoundedIcon,
  sortName: SortByAlphaRoundedIcon,
  url: WifiTetheringRoundedIcon,
  shown: VisibilityRoundedIcon,
  hidden: VisibilityOffRoundedIcon,
  filter: FilterAltRoundedIcon,
  less: ExpandLessRoundedIcon,
  more: ExpandMoreRoundedIcon,
} satisfies Record<string, ElementType>;
export type IconName = keyof typeof ICONS;

export interface ToolMarkup {
  // A small icon button's classes, a small chip's and its label's.
  button: string;
  chip: string;
  chipLabel: string;
  // Each small icon as an element tree made once from the real icon's elements and attributes.
  icons: Record<IconName, ReactElement>;
}

// DOM attribute names as React takes them.
const PROP_NAMES: Record<string, string> = { class: "className", "fill-rule": "fillRule", "clip-rule": "clipRule", "stroke-width": "strokeWidth" };

function elementOf(node: Element, key?: number): ReactElement {
  const props: Record<string, unknown> = { key };
  for (const a of node.attributes) props[PROP_NAMES[a.name] ?? a.name] = a.value;
  return createElement(node.tagName.toLowerCase(), props, ...[...node.children].map((c, i) => elementOf(c, i)));
}

const names = Object.keys(ICONS) as IconName[];

// Draws the real components out of sight and reports their markup, again whenever the theme gives
// them other classes; once read, they are taken away (their styles stay in the page's sheet).
export function ToolTemplates({ onReady }: { onReady: (markup: ToolMarkup) => void }) {
  const theme = useTheme();
  const box = useRef<HTMLDivElement>(null);
  const report = useRef(onReady);
  report.current = onReady;
  const reported = useRef("");
  const [readFor, setReadFor] = useState<unknown>(null);
  useLayoutEffect(() => {
    const root = box.current;
    if (!root) return;
    const buttons = [...root.querySelectorAll<HTMLButtonElement>("button[data-icon]")];
    const chip = root.querySelector<HTMLElement>(".MuiChip-root");
    const label = chip?.firstElementChild as HTMLElement | null;
    if (buttons.length !== names.length || !chip || !label) return;
    const classes = [buttons[0].className, buttons[0].firstElementChild?.getAttribute("class"), chip.className, label.className].join("|");
    if (classes !== reported.current) {
      const icons = {} as ToolMarkup["icons"];
      for (const b of buttons) {
        const svg = b.firstElementChild;
        if (!svg || b.childElementCount !== 1) return;
        icons[b.dataset.icon as IconName] = elementOf(svg);
      }
      reported.current = classes;
      report.current({ button: buttons[0].className, chip: chip.className, chipLabel: label.className, icons });
    }
    setReadFor(theme);
  }, [theme]);
  if (readFor === theme) return null;
  return (
    <div ref={box} hidden aria-hidden>
      {names.map((name) => {
        const Icon = ICONS[name];
        return <IconButton key={name} size="small" tabIndex={-1} data-icon={name}><Icon fontSize="small" /></IconButton>;
      })}
      <Chip size="small" label="0" />
    </div>
  );
}

// A tool button as the small icon button would draw it before anybody touched it.
export function PlainToolButton(p: { markup: ToolMarkup; icon: IconName; tip: string; onClick: (e: React.MouseEvent) => void }) {
  return <button className={p.markup.button} tabIndex={0} type="button" aria-label={p.tip} onClick={p.onClick}>{p.markup.icons[p.icon]}</button>;
}

// A small chip without a click does nothing but show its label: what a tooltip around it hands
// its child (a name and the pointer's and focus's events) goes to its element.
export function PlainChip({ markup, label, tip, ...rest }: { markup: ToolMarkup; label: string | number; tip: string } & React.HTMLAttributes<HTMLDivElement>) {
  return (
    <div className={markup.chip} aria-label={tip} {...rest}>
      <span className={markup.chipLabel}>{label}</span>
    </div>
  );
}

export const PlainIcon = (p: { markup: ToolMarkup; icon: IconName }) => p.markup.icons[p.icon];
