// The home data as the home page shows it: the cached copy at once, the refreshed one when it comes.
// Without an API host the page runs the host probe first (`needsProbe`), then refreshes when the
// probe stored a host and otherwise leads to the customer-service page.
import { useCallback, useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";

import { storedApiHost } from "@/features/account/api/api-client";
import { cachedHomeData, refreshHomeData, type HomeData } from "@/features/account/api/home-data";

export function useHomeData() {
  const navigate = useNavigate();
  const [data, setData] = useState<HomeData | null>(() => (storedApiHost() ? cachedHomeData() : null));
  const [needsProbe, setNeedsProbe] = useState(() => !storedApiHost());

  const refresh = useCallback(async () => {
    const fresh = await refreshHomeData();
    if (fresh) setData(fresh);
  }, []);

  useEffect(() => {
    if (!needsProbe) void refresh();
    // Only the first mount refreshes by itself; the probe's close refreshes after it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const probeClosed = useCallback(() => {
    setNeedsProbe(false);
    if (storedApiHost()) {
      setData(cachedHomeData());
      void refresh();
    } else navigate("/kefu");
  }, [navigate, refresh]);

  return { data, needsProbe, probeClosed };
}
