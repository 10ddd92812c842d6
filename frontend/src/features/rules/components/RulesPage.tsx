// The rules page: the core's rules in order, filtered by the search box, and the rule providers.
import { useEffect, useMemo, useRef, useState } from "react";
import { Box, Button, Fab, Fade, Typography } from "@mui/material";
import KeyboardArrowUpRoundedIcon from "@mui/icons-material/KeyboardArrowUpRounded";
import { useTranslation } from "react-i18next";

import { BaseEmpty, BasePage, SearchBox, VirtualList, type SearchMatcher, type VirtualListHandle } from "@/components/base";
import { policyColour, ruleRows } from "@/features/rules/api/rule-rows";
import { RuleProviderDialog } from "@/features/rules/components/RuleProviderDialog";
import { useAppRefreshers, useRulesData } from "@/services/app-data";
import { useWindowVisible } from "@/services/traffic/use-window-visible";

const everything: SearchMatcher = () => true;

export function RulesPage() {
  const { t } = useTranslation();
  const { rules, ruleProviders } = useRulesData();
  const { refreshRules, refreshRuleProviders } = useAppRefreshers();
  const visible = useWindowVisible();
  const [match, setMatch] = useState<SearchMatcher>(() => everything);
  const [dialog, setDialog] = useState(false);
  const [showTop, setShowTop] = useState(false);
  const list = useRef<VirtualListHandle>(null);

  useEffect(() => {
    void refreshRules();
    void refreshRuleProviders();
  }, [visible, refreshRules, refreshRuleProviders]);

  const rows = useMemo(() => ruleRows(rules ?? []).filter((r) => match(r.payload)), [rules, match]);
  const providers = ruleProviders ?? {};
  const refresh = async () => {
    await refreshRules();
    await refreshRuleProviders();
  };

  return (
    <BasePage
      full
      title={t("rules.page.title")}
      header={Object.keys(providers).length > 0 && (
        <Button size="small" variant="contained" onClick={() => setDialog(true)}>{t("rules.page.provider.trigger")}</Button>
      )}
    >
      <Box sx={{ display: "flex", flexDirection: "column", height: "100%" }}>
        <Box sx={{ p: "10px 10px 6px" }}>
          <SearchBox onSearch={(m) => setMatch(() => m)} />
        </Box>
        <Box sx={{ flex: 1, minHeight: 0, position: "relative" }}>
          {rows.length === 0 ? <BaseEmpty /> : (
            <VirtualList
              ref={list}
              count={rows.length}
              estimateSize={40}
              getItemKey={(i) => rows[i].index}
              onScroll={(e) => setShowTop(((e.target as HTMLElement)?.scrollTop ?? 0) > 100)}
              renderItem={(i) => {
                const r = rows[i];
                return (
                  <Box data-testid="rule-row" sx={{ display: "flex", alignItems: "center", gap: 1.5, px: 2, py: 1, borderBottom: "1px solid var(--divider-color)" }}>
                    <Typography color="text.secondary" sx={{ minWidth: 30, textAlign: "center", fontSize: 13 }}>{r.index}</Typography>
                    <Typography sx={{ flex: 1, minWidth: 0, overflow: "hidden", textOverflow: "ellipsis", whiteSpace: "nowrap", fontSize: 14 }}>
                      {r.payload || "-"}
                    </Typography>
                    <Typography color="text.secondary" sx={{ minWidth: 120, fontSize: 13 }}>{r.type}</Typography>
                    <Typography data-testid="rule-policy" sx={{ color: policyColour(r.proxy), fontSize: 13, minWidth: 90 }}>{r.proxy}</Typography>
                  </Box>
                );
              }}
            />
          )}
          <Fade in={showTop}>
            <Fab size="small" color="primary" aria-label="top" onClick={() => list.current?.scrollTo({ top: 0, behavior: "smooth" })}
              sx={{ position: "absolute", right: 20, bottom: 20 }}>
              <KeyboardArrowUpRoundedIcon />
            </Fab>
          </Fade>
        </Box>
      </Box>
      <RuleProviderDialog open={dialog} onClose={() => setDialog(false)} providers={providers} refresh={refresh} />
    </BasePage>
  );
}
