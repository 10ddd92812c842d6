// The home data as the home page shows it: the cached copy at once, the refreshed one when it comes.
// Without an API host the page runs the host probe first (`needsProbe`), then refreshes when the
// probe stored a host and otherwise leads to the customer-service page. With one, it also looks
// whether that host still answers; the probe then replaces a host that went away, and the data is
// fetched again from the new one.
import { useCallback, useEffect, useState } from "react";
import { useNavigate } from "react-router-dom";

import { storedApiHost } from "@/features/account/api/api-client";
import { cachedHomeData, refreshHomeData, type HomeData } from "@/features/account/api/home-data";
import { recheckStoredHost } from "@/features/account/api/host-probe";

export function useHomeData() {
  const navigate = useNavigate();
  const [data, setData] = useState<HomeData | null>(() => (storedApiHost() ? cachedHomeData() : null));
  const [needsProbe, setNeedsProbe] = useState(() => !storedApiHost());

  const refresh = useCallback(async () => {
    const fresh = await refreshHomeData();
    if (fresh) setData(fresh);
  }, []);

  useEffect(() => {
    if (needsProbe) return;
    let gone = false;
    void refresh();
    void recheckStoredHost().then((replaced) => {
      if (replaced && !gone) void refresh();
    });
    return () => {
      gone = true;
    };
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
