// Records the front end reads from the back end, with the fields its code relies on.

export interface IZeltoTheme {
  primary_color?: string;
  secondary_color?: string;
  primary_text?: string;
  secondary_text?: string;
  info_color?: string;
  error_color?: string;
  warning_color?: string;
  success_color?: string;
  font_family?: string;
  css_injection?: string;
}

export interface IZelto {
  language?: string;
  theme_mode?: "light" | "dark" | "system";
  collapse_navbar?: boolean;
  menu_icon?: "monochrome" | "colorful" | "disable";
  menu_order?: string[];
  notice_position?: string;
  traffic_graph?: boolean;
  enable_memory_usage?: boolean;
  theme_setting?: IZeltoTheme;
  enable_system_proxy?: boolean;
  proxy_auto_config?: boolean;
  proxy_host?: string;
  zelto_mixed_port?: number;
  auto_close_connection?: boolean;
  auto_check_update?: boolean;
  proxy_layout_column?: number;
  default_latency_timeout?: number;
  default_latency_test?: string;
  enable_group_icon?: boolean;
  proxy_group_tools_position?: string;
  enable_hover_jump_navigator?: boolean;
  hover_jump_navigator_delay?: number;
  [key: string]: unknown;
}

export interface PrfOption {
  with_proxy?: boolean;
  self_proxy?: boolean;
  update_interval?: number;
  allow_auto_update?: boolean;
  user_agent?: string;
  timeout_seconds?: number;
  danger_accept_invalid_certs?: boolean;
  [key: string]: unknown;
}

export interface PrfItem {
  uid?: string;
  type?: string;
  name?: string;
  desc?: string;
  file?: string;
  url?: string;
  updated?: number;
  option?: PrfOption;
  latency_test_urls?: Record<string, string>;
  [key: string]: unknown;
}

export interface IProfiles {
  current?: string | null;
  items?: PrfItem[];
}

export interface ConfigUpdateOutcome {
  status: string;
  [key: string]: unknown;
}

export interface RuntimeState {
  mode: string;
  service: string;
  serviceUnavailableReason: string | null;
  pendingAction: string | null;
  sidecarAllowed: boolean;
  isAdmin: boolean;
  opInFlight: boolean;
  serviceUsable: boolean;
  tunCapable: boolean;
  serviceNeedsAttention: boolean;
}

export interface PendingFailure {
  code: string;
  detail: string;
  operation: string;
  sequence: number;
}

export interface SidecarFailureSnapshot {
  revision: number;
  detail: string | null;
}

export interface ProxyView {
  schemaVersion: number;
  [key: string]: unknown;
}

export interface ClashInfo {
  mixed_port?: number;
  socks_port?: number;
  port?: number;
  server?: string;
  secret?: string;
}

export interface SysProxy {
  enable: boolean;
  server: string;
  bypass: string;
}

export interface AutoProxy {
  enable: boolean;
  url: string;
}

export interface LogEntry {
  time: string;
  type: string;
  payload: string;
}

export interface UnlockItem {
  name: string;
  status: string;
  region?: string | null;
  check_time?: string | null;
}
