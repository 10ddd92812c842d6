// `TrafficErrorBoundary`: keeps a failure while drawing live traffic inside its own box, so the rest
// of the page (or the navigation) stays usable. The home block gets the full fallback with up to
// three retries; the navigation's indicator a compact strip.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { Box, Button, Stack, Typography } from "@mui/material";
import ErrorOutlineRoundedIcon from "@mui/icons-material/ErrorOutlineRounded";
import { withTranslation, type WithTranslation } from "react-i18next";

export const MAX_TRAFFIC_RETRIES = 3;

interface Props {
  children?: ReactNode;
  compact?: boolean;
  onError?: (error: Error, info: ErrorInfo) => void;
}

interface State {
  error: Error | null;
  componentStack: string;
  retries: number;
  details: boolean;
}

class Boundary extends Component<Props & WithTranslation, State> {
  state: State = { error: null, componentStack: "", retries: 0, details: false };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("[TrafficErrorBoundary] traffic view failed:", {
      message: error.message,
      stack: error.stack,
      componentStack: info.componentStack,
      time: new Date().toISOString(),
      userAgent: typeof navigator === "undefined" ? "" : navigator.userAgent,
      url: typeof location === "undefined" ? "" : location.href,
    });
    this.setState({ componentStack: info.componentStack ?? "" });
    this.props.onError?.(error, info);
  }

  retry = () => {
    if (this.state.retries >= MAX_TRAFFIC_RETRIES) {
      console.warn("[TrafficErrorBoundary] no retries left");
      return;
    }
    this.setState((s) => ({ error: null, componentStack: "", retries: s.retries + 1 }));
  };

  render() {
    const { error, retries, details, componentStack } = this.state;
    if (!error) return this.props.children;
    const { t, compact } = this.props;
    if (compact) {
      return (
        <Box
          role="alert"
          className="traffic-error traffic-error--compact"
          sx={{ height: 60, display: "flex", alignItems: "center", gap: 1, px: 1.5, color: "error.main", border: "1px solid", borderColor: "error.main", borderRadius: 1 }}
        >
          <ErrorOutlineRoundedIcon fontSize="small" />
          <Typography sx={{ fontSize: 12 }}>{t("shared.feedback.errors.trafficUnavailable")}</Typography>
        </Box>
      );
    }
    return (
      <Box
        role="alert"
        className="traffic-error"
        sx={{ minHeight: 200, p: 2, border: "2px dashed", borderColor: "error.main", borderRadius: 2, color: "error.main", display: "flex", flexDirection: "column", alignItems: "center", gap: 1, textAlign: "center" }}
      >
        <ErrorOutlineRoundedIcon sx={{ fontSize: 48 }} />
        <Typography variant="h6">{t("shared.feedback.errors.trafficStats")}</Typography>
        <Typography variant="body2" sx={{ color: "text.secondary" }}>
          {t("shared.feedback.errors.trafficStatsDescription")}
        </Typography>
        <Box sx={{ bgcolor: "action.hover", borderRadius: 1, px: 1.5, py: 1, color: "text.primary", fontSize: 13 }}>
          {t("shared.feedback.errors.label")}: {error.message || t("shared.feedback.errors.unknown")}
        </Box>
        {retries > 0 && (
          <Typography variant="caption" sx={{ color: "text.secondary" }}>
            {t("shared.labels.retryAttempts")}: {retries}/{MAX_TRAFFIC_RETRIES}
          </Typography>
        )}
        <Stack direction="row" spacing={1}>
          {retries < MAX_TRAFFIC_RETRIES && (
            <Button size="small" variant="contained" color="error" onClick={this.retry}>
              {t("shared.actions.retry")}
            </Button>
          )}
          <Button size="small" variant="outlined" onClick={() => location.reload()}>
            {t("shared.actions.refreshPage")}
          </Button>
          <Button size="small" onClick={() => this.setState((s) => ({ details: !s.details }))}>
            {t(details ? "shared.actions.hideDetails" : "shared.actions.showDetails")}
          </Button>
        </Stack>
        {details && (
          <Box component="pre" sx={{ m: 0, maxWidth: "100%", overflow: "auto", textAlign: "left", fontFamily: "monospace", fontSize: 11, color: "text.secondary", whiteSpace: "pre-wrap" }}>
            {error.stack}
            {componentStack}
          </Box>
        )}
      </Box>
    );
  }
}

export const TrafficErrorBoundary = withTranslation()(Boundary);
