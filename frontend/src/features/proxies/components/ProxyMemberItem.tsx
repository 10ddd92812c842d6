// One member of a group: a 40 px row with one column, a 56 px card with more. It shows the name,
// the type and flags, the selection, and the delay that it follows through the delay manager; a
// click on the delay (or on "Check" while hovering an untested member) tests that member alone.
import { memo, useEffect, useState } from "react";
import { Box, CircularProgress, Tooltip, Typography, useTheme } from "@mui/material";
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

// Badges are plain spans styled by the member's box: a long list draws hundreds of them.
const Badge = ({ text }: { text: string }) => <span className="proxy-badge">{text}</span>;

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
  const dark = theme.palette.mode === "dark";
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
    else if (hover && delay <= 0) delayArea = <Box component="button" className="member-check" onClick={test} sx={{ all: "unset", cursor: "pointer", fontSize: 12, color: "primary.main" }}>{t("shared.actions.check")}</Box>;
    else if (shownDelay) delayArea = (
      <Box component="span" data-testid="member-delay" onClick={test} sx={{ cursor: "pointer", fontSize: 13, color: formatDelayColor(delay, limit) }}>
        {formatDelay(delay, limit)}
      </Box>
    );
    else if (selected && !(card && type === "Direct")) delayArea = <CheckCircleOutlineRoundedIcon sx={{ fontSize: 16, color: "primary.main" }} />;
  }

  const pinned = card && group.fixed === member.name;
  const pin = pinned && (
    <Tooltip title={group.type === "URLTest" ? t("proxies.page.labels.delayCheckReset") : ""}>
      <Box component="span" sx={{ position: "absolute", top: 2, right: 4, fontSize: 11, filter: selected ? "none" : "grayscale(1)" }}>📌</Box>
    </Tooltip>
  );

  return (
    <Box
      data-testid="proxy-member"
      data-group={group.name}
      data-member={member.name}
      data-selected={selected ? "true" : "false"}
      aria-disabled={!resolved}
      onMouseEnter={() => setHover(true)}
      onMouseLeave={() => setHover(false)}
      onClick={() => resolved && onSelect(group, member)}
      sx={{
        position: "relative",
        height: card ? 56 : 40,
        boxSizing: "border-box",
        display: "flex",
        alignItems: "center",
        gap: 1,
        px: 1.5,
        borderRadius: card ? 2 : 1,
        cursor: resolved ? "pointer" : "default",
        opacity: resolved ? 1 : 0.5,
        borderLeft: selected ? `3px solid ${theme.palette.primary.main}` : "3px solid transparent",
        bgcolor: selected ? alpha(theme.palette.primary.main, dark ? 0.35 : 0.15) : dark ? "#24252f" : "#ffffff",
        "& .proxy-badge": { fontSize: 10, lineHeight: "14px", px: 0.5, border: "1px solid", borderColor: "divider", borderRadius: 0.5, color: "text.secondary", whiteSpace: "nowrap" },
      }}
    >
      {pin}
      <Box sx={{ flex: 1, minWidth: 0 }}>
        <Typography noWrap sx={{ fontSize: 14 }} title={member.name}>
          {member.name}
          {showType && !card && nested ? ` - ${nested}` : ""}
        </Typography>
        {showType && card && nested && <Typography noWrap sx={{ fontSize: 11, color: "text.secondary" }}>{nested}</Typography>}
        {showType && (
          <Box sx={{ display: "flex", gap: 0.5, mt: card ? 0.25 : 0, overflow: "hidden" }}>
            {type && <Badge text={type} />}
            {resolved && FLAGS.filter(([f]) => member.record?.[f]).map(([, label]) => <Badge key={label} text={label} />)}
          </Box>
        )}
      </Box>
      <Box sx={{ minWidth: 40, display: "flex", justifyContent: "flex-end" }}>{delayArea}</Box>
    </Box>
  );
});
