// The home page's news card: the first banner, then each news title as sanitised markup with its
// optional link text; a click opens the entry's page in the window or its address in the browser.
import { Box, Divider, Typography } from "@mui/material";
import { useNavigate } from "react-router-dom";

import { openWebUrl } from "@/services/cmds";
import { showNotice } from "@/services/notice";
import type { HomeData } from "@/features/account/api/home-data";
import { sanitizeHtml } from "@/features/account/api/sanitize-html";

interface Linked {
  link_page?: string;
  link_url?: string;
}

export function NewsInfoCard({ data }: { data: HomeData | null }) {
  const navigate = useNavigate();
  const open = (item: Linked) => {
    if (item.link_page) navigate(`/${item.link_page}`);
    else if (item.link_url) openWebUrl(item.link_url).catch((e) => showNotice.error(e));
  };
  const banner = data?.banner_list?.[0];
  return (
    <Box data-testid="news-card" sx={{ display: "flex", flexDirection: "column", gap: 1 }}>
      {banner?.img_url && (
        <Box
          component="img"
          src={banner.img_url}
          alt="banner-0"
          onClick={() => open(banner)}
          sx={{ width: "100%", borderRadius: 2, cursor: banner.link_page ? "pointer" : "default", display: "block" }}
        />
      )}
      {(data?.news_list ?? []).map((n, i) => (
        <Box key={i}>
          <Box sx={{ display: "flex", alignItems: "baseline", gap: 1, py: 0.75 }}>
            <Box
              data-testid="news-title"
              onClick={() => open(n)}
              sx={{ flex: 1, minWidth: 0, cursor: n.link_page || n.link_url ? "pointer" : "default" }}
              dangerouslySetInnerHTML={{ __html: sanitizeHtml(String(n.title ?? "")) }}
            />
            {n.link_text && (
              <Typography component="span" onClick={() => open(n)} sx={{ fontWeight: 500, whiteSpace: "nowrap", cursor: "pointer" }}>
                [{n.link_text}]
              </Typography>
            )}
          </Box>
          <Divider />
        </Box>
      ))}
    </Box>
  );
}
