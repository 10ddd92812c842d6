// The guard of the sign-in, registration and reset pages: without a stored API host the page shows
// the blocking alert and leads to the fault repair before it sends anything.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useNavigate } from "react-router-dom";

import { storedApiHost } from "@/features/account/api/api-client";

export function useApiHostGuard(): boolean {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const [host] = useState(() => storedApiHost());
  useEffect(() => {
    if (host) return;
    window.alert(t("register.page.apiHostEmpty"));
    navigate("/repair", { replace: true });
  }, [host, navigate, t]);
  return host !== null;
}
