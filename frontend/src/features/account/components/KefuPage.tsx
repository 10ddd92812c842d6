// "/kefu": the service's customer-service page in a frame of the window, with the visitor's
// address (or a guest identity) filled in.
import { useEffect, useState } from "react";
import OpenInNewRoundedIcon from "@mui/icons-material/OpenInNewRounded";
import RefreshRoundedIcon from "@mui/icons-material/RefreshRounded";
import { IconButton, Tooltip } from "@mui/material";
import { useTranslation } from "react-i18next";

import { BasePage } from "@/components/base";
import { openWebUrl } from "@/services/cmds";
import { showNotice } from "@/services/notice";
import { kefuAddress } from "@/features/account/api/kefu-address";
import { loginState } from "@/features/account/api/login-state";
import { siteConfig } from "@/features/account/api/site-config";

export function KefuPage() {
  const { t } = useTranslation();
  const [address, setAddress] = useState<string | null>(null);

  useEffect(() => {
    let gone = false;
    void siteConfig.getKefuUrl().then((link) => {
      if (!gone) setAddress(kefuAddress(link, loginState.isLogin(), loginState.getEmail()));
    });
    return () => {
      gone = true;
    };
  }, []);

  const reload = () => {
    if (!address) return;
    const frame = document.querySelector<HTMLIFrameElement>('iframe[name="frame"]');
    if (frame) frame.src = address;
  };

  return (
    <BasePage
      title={t("common.kefu.pageTitle")}
      full
      header={
        <>
          <Tooltip title={t("common.kefu.reloadFrame")}>
            <IconButton aria-label={t("common.kefu.reloadFrame")} onClick={reload}>
              <RefreshRoundedIcon />
            </IconButton>
          </Tooltip>
          <Tooltip title={t("common.kefu.openInBrowser")}>
            <IconButton aria-label={t("common.kefu.openInBrowser")} onClick={() => address && void openWebUrl(address).catch((e) => showNotice.error(e))}>
              <OpenInNewRoundedIcon />
            </IconButton>
          </Tooltip>
        </>
      }
    >
      {address && (
        <iframe
          name="frame"
          title={t("common.kefu.pageTitle")}
          src={address}
          allow="clipboard-write; microphone; camera"
          style={{ width: "100%", height: "100%", border: 0, display: "block" }}
        />
      )}
    </BasePage>
  );
}
