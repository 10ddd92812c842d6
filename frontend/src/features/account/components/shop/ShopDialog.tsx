// The one dialog of the cart and the order detail: a title, a text that keeps its line breaks and
// the buttons given. Clicking beside it does not close it.
import { Button, Dialog, DialogActions, DialogContent, DialogTitle } from "@mui/material";

export interface ShopDialogButton {
  label: string;
  onClick: () => void;
  color?: "primary" | "error" | "inherit";
  variant?: "text" | "contained" | "outlined";
}

export interface ShopDialogState {
  title: string;
  text: string;
  buttons: ShopDialogButton[];
}

export function ShopDialog({ state }: { state: ShopDialogState | null }) {
  return (
    <Dialog open={state !== null} maxWidth="xs" fullWidth data-testid="shop-dialog" disableEscapeKeyDown>
      <DialogTitle>{state?.title}</DialogTitle>
      <DialogContent sx={{ whiteSpace: "pre-line" }} data-testid="shop-dialog-text">
        {state?.text}
      </DialogContent>
      <DialogActions>
        {state?.buttons.map((b) => (
          <Button key={b.label} variant={b.variant ?? "contained"} color={b.color ?? "primary"} onClick={b.onClick}>
            {b.label}
          </Button>
        ))}
      </DialogActions>
    </Dialog>
  );
}
