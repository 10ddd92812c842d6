// `handleNotice`: what each of the back end's 34 notice keys does in the window: a notice, a
// navigation, or a request to the privilege prompt. Six keys carry no text of their own; the
// handler fetches the notice the back end keeps pending with the matching take_* command (each
// hands a notice over once). The core start-up error is read with request numbers, so a late
// answer never overwrites a newer one, and it is shown once per occurrence and only while the user
// can see the window. The lost WebDAV account is no notice key: it is only ever pending from the
// start-up, so `webdavAccountNotice` takes it once the window listens.
import * as cmds from "@/services/cmds";
import { dismissNotice, showNotice } from "@/services/notice";
import { pendingServicePrompt } from "@/services/pending-service-prompt";
import { windowShown } from "@/services/window";

export type NoticeMessage = readonly [key: string, message: string];

export interface NoticeHandlerDeps {
  navigate: (path: string) => void;
  /** Whether the user can see the window (visible and not minimised). */
  windowShown?: () => Promise<boolean>;
}

export interface NoticeHandler {
  handleNotice: (notice: NoticeMessage) => Promise<void>;
  /** Shows the start-up's "enter the WebDAV account again" warning when one is pending. */
  webdavAccountNotice: () => Promise<void>;
  /** A pushed run state: a running core makes the start-up error memory start over. */
  runStateChanged: (mode: string | undefined) => void;
  setNavigate: (navigate: (path: string) => void) => void;
}

/** Error notices whose key is followed by the message as the detail. */
const ERROR_WITH_DETAIL: Record<string, string> = {
  "config_validate::boot_error": "shared.feedback.validation.config.bootFailed",
  "config_validate::error": "shared.feedback.validation.config.failed",
  "config_validate::script_error": "shared.feedback.validation.script.fileError",
  "config_validate::script_syntax_error": "shared.feedback.validation.script.syntaxError",
  "config_validate::script_missing_main": "shared.feedback.validation.script.missingMain",
  "config_validate::file_not_found": "shared.feedback.validation.script.fileNotFound",
  "config_validate::yaml_syntax_error": "shared.feedback.validation.yaml.syntaxError",
  "config_validate::yaml_read_error": "shared.feedback.validation.yaml.readError",
  "config_validate::yaml_mapping_error": "shared.feedback.validation.yaml.mappingError",
  "config_validate::merge_syntax_error": "shared.feedback.validation.merge.syntaxError",
  "config_validate::merge_mapping_error": "shared.feedback.validation.merge.mappingError",
  update_failed_even_with_clash: "settings.feedback.notifications.updater.withClashProxyFailed",
  "config_core::change_error": "settings.feedback.notifications.clash.changeFailed",
  // An empty message leaves the detail out.
  "app_restart::core_stop_failed": "layout.feedback.errors.restartCoreStopFailed",
  "app_quit::core_stop_failed": "layout.feedback.errors.quitCoreStopFailed",
};

/** Error notices whose text takes the message as its {{error}} parameter. */
const ERROR_AS_PARAMETER: Record<string, string> = {
  "mixed_port::fallback_error": "settings.modals.clashPort.messages.automaticFallbackFailed",
};

const SUCCESS_WITH_DETAIL: Record<string, string> = {
  update_with_clash_proxy: "settings.feedback.notifications.updater.withClashProxySuccess",
  "config_core::change_success": "settings.feedback.notifications.clash.changeSuccess",
};

/** Error notices that show the message itself. */
const ERROR_MESSAGE_ONLY = new Set(["set_config::error", "reactivate_profiles::error", "update_failed"]);

export function createNoticeHandler(deps: NoticeHandlerDeps): NoticeHandler {
  let navigate = deps.navigate;
  const shown = deps.windowShown ?? (() => windowShown("[core-start]"));
  // The core start-up error: request numbers and the text shown last.
  let requested = 0;
  let applied = 0;
  let lastShownStartupError: string | null = null;
  // The app-data notice stays until closed; a newer one replaces it.
  let appDataNotice: number | null = null;

  async function coreStartError() {
    const mine = ++requested;
    let answer: { kind: string; detail: string } | null;
    try {
      answer = await cmds.getCoreStartupError();
    } catch (e) {
      console.warn("Failed to read the pending core startup error", e);
      return;
    }
    if (applied > mine) return;
    applied = mine;
    if (!answer) {
      lastShownStartupError = null;
      return;
    }
    const visible = await shown();
    const text = `${answer.kind}:${answer.detail}`;
    if (mine !== applied || !visible || text === lastShownStartupError) return;
    lastShownStartupError = text;
    const key = answer.kind === "serviceCoreStopped" ? "settings.feedback.errors.clash.serviceCoreStopped" : "settings.feedback.errors.clash.startFailed";
    showNotice.error(key, answer.detail);
  }

  async function take<T>(read: () => Promise<T>, failure: string): Promise<T | null> {
    try {
      return await read();
    } catch (e) {
      console.warn(failure, e);
      return null;
    }
  }

  async function handleNotice([key, message]: NoticeMessage): Promise<void> {
    const text = typeof message === "string" ? message : message === undefined || message === null ? "" : String(message);
    if (key in ERROR_WITH_DETAIL) {
      showNotice.error(ERROR_WITH_DETAIL[key], text);
      return;
    }
    if (key in ERROR_AS_PARAMETER) {
      showNotice.error(ERROR_AS_PARAMETER[key], { error: text });
      return;
    }
    if (key in SUCCESS_WITH_DETAIL) {
      showNotice.success(SUCCESS_WITH_DETAIL[key], text);
      return;
    }
    if (ERROR_MESSAGE_ONLY.has(key)) {
      showNotice.error(text);
      return;
    }
    switch (key) {
      case "info":
        if (text) showNotice.info(text);
        return;
      case "import_sub_url::ok":
        navigate("/profile");
        showNotice.success("shared.feedback.notifications.importSubscriptionSuccess");
        return;
      case "import_sub_url::error":
        navigate("/profile");
        showNotice.error(text);
        return;
      case "core_start::error":
        return coreStartError();
      case "service_core::repair_required": {
        const pending = await take(cmds.takeServiceRepairNotice, "Failed to read the pending service repair notice");
        if (pending === true) pendingServicePrompt.request({ reason: "serviceLocationRefused" });
        return;
      }
      case "service_core::app_data_not_owned": {
        const command = await take(cmds.takeServiceOwnerNotice, "Failed to read the pending service owner notice");
        if (typeof command !== "string" || !command) return;
        if (appDataNotice !== null) dismissNotice(appDataNotice);
        appDataNotice = showNotice.warning("settings.feedback.notifications.clashService.appDataNotOwned", { command }, 0);
        return;
      }
      case "service_core::sidecar_fallback": {
        const fallback = await take(cmds.takeServiceFallbackNotice, "Failed to read the pending service fallback notice");
        if (!fallback) return;
        if (fallback.kind === "coreRejected")
          showNotice.warning("settings.feedback.notifications.clashService.permissionFallback", { reason: fallback.reason ?? "" }, 0);
        else if (fallback.kind === "notAutoStarted") pendingServicePrompt.request({ reason: "serviceNotAutoStarted" });
        else showNotice.warning("settings.feedback.notifications.clashService.sidecarFallback");
        return;
      }
      case "dns_override::auto_disabled": {
        const pending = await take(cmds.takeDnsOverrideNotice, "Failed to read the pending DNS override notice");
        if (pending === true) showNotice.info("settings.modals.dns.protection.autoDisabled");
        return;
      }
      case "enhance::discarded_keys": {
        const keys = await take(cmds.takeDiscardedKeysNotice, "Failed to read the pending discarded keys notice");
        if (keys === null || keys === undefined || (Array.isArray(keys) && keys.length === 0)) return;
        showNotice.warning("profiles.page.feedback.notices.discardedKeys", { keys: Array.isArray(keys) ? keys.join(", ") : String(keys) });
        return;
      }
      case "tun_mode::auto_disabled":
        showNotice.info("settings.sections.system.notifications.tunMode.autoDisabled");
        return;
      case "tun_mode::auto_disable_failed":
        showNotice.error("settings.sections.system.notifications.tunMode.autoDisableFailed");
        return;
      case "config_validate::process_terminated":
        showNotice.error("shared.feedback.validation.config.processTerminated");
        return;
      case "mixed_port::fallback": {
        const comma = text.indexOf(",");
        const oldPort = comma < 0 ? text : text.slice(0, comma);
        const newPort = comma < 0 ? "" : text.slice(comma + 1);
        showNotice.info("settings.modals.clashPort.messages.automaticFallback", { oldPort, newPort });
        return;
      }
      default:
        console.warn("未处理的通知状态: " + key);
    }
  }

  async function webdavAccountNotice() {
    const pending = await take(cmds.takeWebdavAccountNotice, "Failed to read the pending WebDAV account notice");
    // The user has to act on it: it stays until closed.
    if (pending === true) showNotice.warning("settings.feedback.notifications.webdav.accountUnreadable", 0);
  }

  return {
    handleNotice,
    webdavAccountNotice,
    runStateChanged(mode) {
      if (mode === "NotRunning") return;
      lastShownStartupError = null;
      requested += 1;
      applied = requested;
    },
    setNavigate(next) {
      navigate = next;
    },
  };
}

/** The six keys whose notices the back end keeps pending, fetched once the window listens. */
export const CATCH_UP_KEYS = [
  "dns_override::auto_disabled",
  "enhance::discarded_keys",
  "service_core::sidecar_fallback",
  "service_core::repair_required",
  "service_core::app_data_not_owned",
  "core_start::error",
] as const;
