import { Component, type ErrorInfo, type ReactNode } from "react";
import { withTranslation, type WithTranslation } from "react-i18next";

interface State {
  error: Error | null;
}

class Boundary extends Component<WithTranslation & { children?: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("Render error:", error, info.componentStack);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const { t } = this.props;
    return (
      <div role="alert" style={{ padding: 16, overflow: "auto" }}>
        <h3>{t("shared.feedback.errors.unexpected")}</h3>
        <pre style={{ whiteSpace: "pre-wrap" }}>{error.message}</pre>
        <details>
          <summary>{t("shared.feedback.errors.stack")}</summary>
          <pre style={{ whiteSpace: "pre-wrap" }}>{error.stack}</pre>
        </details>
      </div>
    );
  }
}

export const AppErrorBoundary = withTranslation()(Boundary);
