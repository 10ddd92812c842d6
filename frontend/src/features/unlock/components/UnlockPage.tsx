// The unlock page: one card per service the back end checks, "Test All" through the progress
// channel (each finished check fills its card at once), a single check per card, and the last
// results kept in local storage so they show again after a restart.
import { useEffect, useRef, useState } from "react";
import {
  Box, Button, Card, CardContent, Chip, CircularProgress, Divider, IconButton, Tooltip, Typography, alpha, useTheme,
} from "@mui/material";
import AccessTimeRoundedIcon from "@mui/icons-material/AccessTimeRounded";
import CancelRoundedIcon from "@mui/icons-material/CancelRounded";
import CheckCircleRoundedIcon from "@mui/icons-material/CheckCircleRounded";
import HelpRoundedIcon from "@mui/icons-material/HelpRounded";
import PendingRoundedIcon from "@mui/icons-material/PendingRounded";
import RefreshRoundedIcon from "@mui/icons-material/RefreshRounded";
import { useTranslation } from "react-i18next";

import { BaseEmpty, BasePage } from "@/components/base";
import * as cmds from "@/services/cmds";
import { useLockFn } from "@/services/mutation";
import { showNotice } from "@/services/notice";
import type { UnlockItem } from "@/services/types";
import {
  joinWithStored, loadStoredResults, replaceByName, sortByName, statusDisplay, storeResults, type StatusIcon,
} from "@/features/unlock/api/unlock-results";

const ICONS: Record<StatusIcon, JSX.Element> = {
  pending: <PendingRoundedIcon />,
  check: <CheckCircleRoundedIcon />,
  cancel: <CancelRoundedIcon />,
  clock: <AccessTimeRoundedIcon />,
  help: <HelpRoundedIcon />,
};

function UnlockCard({ item, testing, disabled, onTest }: { item: UnlockItem; testing: boolean; disabled: boolean; onTest: () => void }) {
  const { t } = useTranslation();
  const theme = useTheme();
  const dark = theme.palette.mode === "dark";
  const shown = statusDisplay(item.status);
  const border = shown.border === "divider" || shown.border === "default" ? theme.palette.divider : theme.palette[shown.border].main;
  const hover = alpha(dark ? theme.palette.primary.dark : theme.palette.primary.light, 0.05);
  return (
    <Card
      variant="outlined"
      data-testid="unlock-card"
      data-name={item.name}
      sx={{
        borderRadius: 2, height: "100%", borderLeftWidth: 4, borderLeftStyle: "solid",
        // The window's fixed style colours every paper's border (after this sheet, with !important);
        // the doubled class outranks it.
        "&&": { borderLeftColor: `${border} !important` }, bgcolor: dark ? "#282a36" : "#ffffff", "&:hover": { bgcolor: hover },
      }}
    >
      <CardContent sx={{ display: "flex", flexDirection: "column", gap: 1, "&:last-child": { pb: 1.5 } }}>
        <Box sx={{ display: "flex", alignItems: "center", justifyContent: "space-between", gap: 1 }}>
          <Typography sx={{ fontSize: "1rem", fontWeight: 600 }}>{item.name}</Typography>
          <Tooltip title={t("tests.components.item.actions.test")}>
            <span>
              <IconButton
                size="small"
                aria-label={t("tests.components.item.actions.test")}
                disabled={testing || disabled}
                onClick={onTest}
                sx={{ width: 32, height: 32, border: 1, borderColor: "divider" }}
              >
                <RefreshRoundedIcon
                  fontSize="small"
                  sx={testing ? { animation: "unlock-spin 1s linear infinite", "@keyframes unlock-spin": { to: { transform: "rotate(360deg)" } } } : undefined}
                />
              </IconButton>
            </span>
          </Tooltip>
        </Box>
        <Box sx={{ display: "flex", flexWrap: "wrap", gap: 1 }}>
          <Chip
            size="small"
            data-testid="unlock-status"
            color={shown.color}
            icon={ICONS[shown.icon]}
            label={shown.raw ? shown.label : t(shown.label)}
            sx={{ fontWeight: item.status === "Pending" ? undefined : "bold" }}
          />
          {item.region && <Chip size="small" variant="outlined" color="info" label={item.region} data-testid="unlock-region" />}
        </Box>
        <Divider sx={{ borderStyle: "dashed", borderColor: alpha(theme.palette.divider, 0.2) }} />
        <Typography sx={{ fontSize: "0.7rem", color: "text.secondary", textAlign: "right" }} data-testid="unlock-time">
          {item.check_time || "-- --"}
        </Typography>
      </CardContent>
    </Card>
  );
}

export function UnlockPage() {
  const { t } = useTranslation();
  const [items, setItems] = useState<UnlockItem[]>([]);
  const [checkingAll, setCheckingAll] = useState(false);
  const [testing, setTesting] = useState<Set<string>>(new Set());
  const shown = useRef(items);
  shown.current = items;

  useEffect(() => {
    let live = true;
    const stored = loadStoredResults();
    cmds.getUnlockItems().then(
      (listed) => live && setItems(joinWithStored(listed, stored)),
      (e) => console.error("Failed to get unlock items:", e),
    );
    return () => {
      live = false;
    };
  }, []);

  const show = (next: UnlockItem[]) => {
    shown.current = next;
    setItems(next);
  };
  const untest = (name: string) =>
    setTesting((cur) => {
      const next = new Set(cur);
      next.delete(name);
      return next;
    });

  const checkAll = useLockFn(async () => {
    setCheckingAll(true);
    setTesting(new Set(shown.current.map((i) => i.name)));
    try {
      const answer = await cmds.checkMediaUnlock((item) => {
        show(replaceByName(shown.current, item));
        untest(item.name);
      });
      const next = sortByName(answer);
      show(next);
      storeResults(next);
    } catch (e) {
      console.error("Failed to check media unlock:", e);
      showNotice.error("tests.unlock.page.messages.detectionTimeout", e);
    } finally {
      setTesting(new Set());
      setCheckingAll(false);
    }
  });

  const checkOne = async (name: string) => {
    setTesting((cur) => new Set(cur).add(name));
    try {
      const item = await cmds.checkMediaUnlockItem(name);
      const next = replaceByName(shown.current, item);
      show(next);
      storeResults(next);
    } catch (e) {
      console.error(`Failed to check ${name}:`, e);
      showNotice.error("tests.unlock.page.messages.detectionFailedWithName", { name }, e);
    } finally {
      untest(name);
    }
  };

  const anyTesting = testing.size > 0;
  return (
    <BasePage
      title={t("tests.unlock.page.title")}
      header={
        <Button
          size="small"
          variant="contained"
          data-testid="unlock-test-all"
          disabled={items.length === 0 || checkingAll || anyTesting}
          startIcon={checkingAll ? <CircularProgress size={16} /> : <RefreshRoundedIcon />}
          onClick={() => void checkAll()}
        >
          {checkingAll ? t("tests.unlock.page.actions.testing") : t("tests.page.actions.testAll")}
        </Button>
      }
    >
      {items.length === 0 ? (
        <Box sx={{ height: "50%", display: "flex", alignItems: "center", justifyContent: "center" }}>
          <BaseEmpty textKey="tests.unlock.page.empty" />
        </Box>
      ) : (
        <Box
          data-testid="unlock-grid"
          sx={{ display: "grid", gap: "12px", gridTemplateColumns: { xs: "1fr", sm: "repeat(2, 1fr)", md: "repeat(3, 1fr)" } }}
        >
          {items.map((item) => (
            <UnlockCard
              key={item.name}
              item={item}
              testing={testing.has(item.name)}
              disabled={checkingAll}
              onTest={() => void checkOne(item.name)}
            />
          ))}
        </Box>
      )}
    </BasePage>
  );
}
