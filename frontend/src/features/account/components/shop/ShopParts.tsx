// Pieces the shop's pages share: the loading line, a titled card, the selectable payment methods
// and the cost lines.
import type { ReactNode } from "react";
import { Box, CircularProgress, Paper, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";

import { yuan, type Amounts, type PaymentMethod } from "@/features/account/api/shop";

export function ShopLoading() {
  const { t } = useTranslation();
  return (
    <Box sx={{ display: "flex", alignItems: "center", justifyContent: "center", gap: 1.5, py: 8 }}>
      <CircularProgress size={24} />
      <Typography>{t("common.loading")}</Typography>
    </Box>
  );
}

export function ShopCard({ title, children, testId }: { title?: ReactNode; children: ReactNode; testId?: string }) {
  return (
    <Paper data-testid={testId} sx={{ p: 2.5, display: "flex", flexDirection: "column", gap: 1.25 }}>
      {title && <Typography sx={{ fontWeight: 700, fontSize: 16 }}>{title}</Typography>}
      {children}
    </Paper>
  );
}

export function SelectRow({ selected, onClick, children, testId }: { selected: boolean; onClick: () => void; children: ReactNode; testId?: string }) {
  return (
    <Box
      data-testid={testId}
      data-selected={selected ? "true" : "false"}
      onClick={onClick}
      sx={{
        // A narrow page puts the chip and the price on a line of their own rather than past its edge.
        display: "flex", flexWrap: "wrap", alignItems: "center", gap: 1, px: 1.5, py: 1, borderRadius: 1.5, cursor: "pointer",
        border: "1px solid", borderColor: selected ? "primary.main" : "divider",
        bgcolor: selected ? "action.selected" : "transparent",
      }}
    >
      {children}
    </Box>
  );
}

export function MethodList({ methods, selected, onSelect, note }: { methods: PaymentMethod[]; selected: PaymentMethod | null; onSelect: (m: PaymentMethod) => void; note: string }) {
  return (
    <>
      {methods.map((m) => (
        <SelectRow key={String(m.id)} testId="method-row" selected={selected?.id === m.id} onClick={() => onSelect(m)}>
          <Typography sx={{ flex: 1 }}>{m.name}</Typography>
        </SelectRow>
      ))}
      <Typography sx={{ fontSize: 13, color: "text.secondary" }}>{note}</Typography>
    </>
  );
}

/** The lines P, −D, −B and +F, each under its label of the given key prefix. */
export function CostLines({ amounts, prefix }: { amounts: Amounts; prefix: "cart.page" | "orderDetail.page" }) {
  const { t } = useTranslation();
  const line = (key: string, value: string, id: string) => (
    <Box data-testid={`cost-${id}`} sx={{ display: "flex", justifyContent: "space-between" }}>
      <Typography>{t(`${prefix}.${key}`)}:</Typography>
      <Typography>{value}</Typography>
    </Box>
  );
  return (
    <>
      {line("planMoney", yuan(amounts.price), "price")}
      {amounts.discount > 0 && line("couponMoney", `-${yuan(amounts.discount)}`, "discount")}
      {amounts.balance > 0 && line("balanceMoney", `-${yuan(amounts.balance)}`, "balance")}
      {amounts.fee > 0 && line("feeMoney", `+${yuan(amounts.fee)}`, "fee")}
    </>
  );
}
