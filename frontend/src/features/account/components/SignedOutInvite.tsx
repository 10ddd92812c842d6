// What the account card and the user centre show signed out: the service's invitation to register
// and the buttons to register or sign in.
import { Box, Button, Typography } from "@mui/material";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

export function SignedOutInvite({ text }: { text?: string }) {
  const { t } = useTranslation();
  const navigate = useNavigate();
  return (
    <>
      <Typography sx={{ whiteSpace: "pre-line" }}>{text ?? ""}</Typography>
      <Box sx={{ display: "flex", gap: 1 }}>
        <Button variant="contained" onClick={() => navigate("/register")}>
          {t("home.components.userInfo.btnReg")}
        </Button>
        <Button variant="outlined" onClick={() => navigate("/login")}>
          {t("home.components.userInfo.btnLogin")}
        </Button>
      </Box>
    </>
  );
}
