// One member of a group: a 40 px row with one column, a 56 px card with more. It shows the name,
// the type and flags, the selection, and the delay that it follows through the delay manager; a
// click on the delay (or on "Check" while hovering an untested member) tests that member alone.
import { memo, useEffect, useState } from "react";
import { CircularProgress, Tooltip, useTheme, type Theme } from "@mui/material";
import type { SystemStyleObject } from "@mui/system";
import CheckCircleOutlineRoundedIcon from "@mui/icons-material/CheckCircleOutlineRounded";
import { alpha } from "@mui/material/styles";
import { useTranslation } from "react-i18next";

import { delayManager, type DelayUpdate } from "@/features/proxies/api/delay-manager";
import { DEFAULT_DELAY_TIMEOUT, DELAY_TESTING, formatDelay, formatDelayColor } from "@/features/proxies/api/delay-rules";
import { isPresetMember } from "@/features/proxies/api/member-filter";
import type { ProxyGroup, ProxyMember } from "@/features/proxies/api/proxy-view";

const FLAGS = [["udp", "UDP"], ["xudp", "XUDP"], ["tfo", "TFO"], ["mptcp", "MPTCP"], ["smux", "SMUX"]] as const;

function lastHistoryTime(member: ProxyMember): number {
  const h = (member.record ?? member.group)?.history;
  return h && h.length > 0 ? Date.parse(h[h.length - 1].time) : 0;
}

// The member's delay: the stored update, else its fixed delay with the time of its last test.
function currentDelay(member: ProxyMember, group: string): DelayUpdate {
  return delayManager.getDelayUpdate(member, group) ?? { delay: delayManager.getDelayFix(member, group), updatedAt: lastHistoryTime(member) };
}

function useMemberDelay(member: ProxyMember, group: string): number {
  const [update, setUpdate] = useState(() => currentDelay(member, group));
  useEffect(() => {
    setUpdate(currentDelay(member, group));
    delayManager.setListener(member, group, (u) => setUpdate(u));
    const off = delayManager.addGroupListener(group, () => setUpdate(currentDelay(member, group)));
    return () => {
      off();
      delayManager.removeListener(member, group);
    };
  }, [member, group]);
  return update.delay;
}

// Badges are plain spans styled by the list's rules (memberStyles).
const Badge = ({ text }: { text: string }) => <span className="proxy-badge">{text}</span>;

// "error.main" and the like as the theme's colour.
function paletteColour(theme: Theme, path: string): string | undefined {
  const [key, shade] = path.split(".");
  const entry = (theme.palette as unknown as Record<string, Record<string, string> | undefined>)[key];
  return entry?.[shade];
}

export interface MemberProps {
  group: ProxyGroup;
  member: ProxyMember;
  showType: boolean;
  card: boolean;
  timeout: number;
  onSelect: (group: ProxyGroup, member: ProxyMember) => void;
}

export const ProxyMemberItem = memo(function ProxyMemberItem({ group, member, showType, card, timeout, onSelect }: MemberProps) {
  const { t } = useTranslation();
  const theme = useTheme();
  const delay = useMemberDelay(member, group.name);
  const [hover, setHover] = useState(false);
  const selected = member.name === group.now;
  const preset = isPresetMember(member);
  const resolved = member.kind !== "unresolved";
  const limit = timeout > 0 ? timeout : DEFAULT_DELAY_TIMEOUT;
  const type = member.kind === "unresolved" ? member.reason ?? "" : member.record?.type ?? member.group?.type ?? "";
  const nested = member.kind === "group" ? member.group?.now : undefined;

  const test = (e: React.MouseEvent) => {
    e.stopPropagation();
    void delayManager.checkDelay(member, group.name, limit);
  };
  const shownDelay = card ? delay >= 0 : delay > 0;
  let delayArea: React.ReactNode = null;
  if (!preset) {
    if (delay === DELAY_TESTING) delayArea = <CircularProgress size={14} />;
    else if (hover && delay <= 0) delayArea = <button className="member-check" onClick={test}>{t("shared.actions.check")}</button>;
    else if (shownDelay) delayArea = (
      <span className="member-delay" data-testid="member-delay" onClick={test} style={{ color: paletteColour(theme, formatDelayColor(delay, limit)) }}>
        {formatDelay(delay, limit)}
      </span>
    );
    else if (selected && !(card && type === "Direct")) delayArea = <CheckCircleOutlineRoundedIcon sx={{ fontSize: 16, color: "primary.main" }} />;
  }

  const pinned = card && group.fixed === member.name;
  const pin = pinned && (
    <Tooltip title={group.type === "URLTest" ? t("proxies.page.labels.delayCheckReset") : ""}>
      <span className={`member-pin${selected ? "" : " grey"}`}>📌</span>
    </Tooltip>
  );

  const classes = ["proxy-member", card ? "card" : "row", selected ? "selected" : "", resolved ? "" : "unresolved"].filter(Boolean).join(" ");
  return (
    <div
      className={classes}
      data-testid="proxy-member"
      data-group={group.name}
      data-member={member.name}
      data-selected={selected ? "true" : "false"}
      aria-disabled={!resolved}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onClick={() => resolved && onSelect(group, member)}
    >
      {pin}
      <div className="member-text">
        <div className="member-name" title={member.name}>
          {member.name}
          {showType && !card && nested ? ` - ${nested}` : ""}
        </div>
        {showType && card && nested && <div className="member-nested">{nested}</div>}
        {showType && (
          <div className="member-badges">
            {type && <Badge text={type} />}
            {resolved && FLAGS.filter(([f]) => member.record?.[f]).map(([, label]) => <Badge key={label} text={label} />)}
          </div>
        )}
      </div>
      <div className="member-delay-area">{delayArea}</div>
    </div>
  );
});

// The members' look, given once on the list that holds them: a long list mounts hundreds of members
// while it scrolls, and plain elements under one rule set cost far less than a styled box each.
export function memberStyles(theme: Theme): SystemStyleObject<Theme> {
  const dark = theme.palette.mode === "dark";
  return {
    "& .proxy-member": {
      position: "relative", height: 40, boxSizing: "border-box", display: "flex", alignItems: "center", gap: "8px", padding: "0 12px",
      borderRadius: "4px", cursor: "pointer", borderLeft: "3px solid transparent", background: dark ? "#24252f" : "#ffffff",
    },
    "& .proxy-member.card": { height: 56, borderRadius: "8px" },
    "& .proxy-member.selected": { borderLeftColor: theme.palette.primary.main, background: alpha(theme.palette.primary.main, dark ? 0.35 : 0.15) },
    "& .proxy-member.unresolved": { cursor: "default", opacity: 0.5 },
    "& .member-text": { flex: 1, minWidth: 0 },
    "& .member-name": { fontSize: 14, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
    "& .member-nested": { fontSize: 11, color: theme.palette.text.secondary, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap" },
    "& .member-badges": { display: "flex", gap: "4px", overflow: "hidden" },
    "& .card .member-badges": { marginTop: "2px" },
    "& .proxy-badge": {
      fontSize: 10, lineHeight: "14px", padding: "0 4px", border: `1px solid ${theme.palette.divider}`, borderRadius: "2px",
      color: theme.palette.text.secondary, whiteSpace: "nowrap",
    },
    "& .member-delay-area": { minWidth: 40, display: "flex", justifyContent: "flex-end" },
    "& .member-delay": { cursor: "pointer", fontSize: 13 },
    "& .member-check": { all: "unset", cursor: "pointer", fontSize: 12, color: theme.palette.primary.main },
    "& .member-pin": { position: "absolute", top: 2, right: 4, fontSize: 11 },
    "& .member-pin.grey": { filter: "grayscale(1)" },
  };
}
