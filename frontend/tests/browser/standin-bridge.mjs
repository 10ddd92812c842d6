// The page's bridge for the browser checks, installed before the page's scripts: the controller's
// streams go over real WebSockets to the stand-in core, every other command to the script's model
// through the exposed function "__tolvaneBackend".
// `apiHost` is the account section's stored API host; null leaves the store as the test set it.
import { markerAfterTwoFrames } from "./standin-core.mjs";

export function installBridge({ port, secret, apiHost = "http://127.0.0.1:9" }) {
  const STREAMS = { ws_traffic: "/traffic", ws_memory: "/memory", ws_connections: "/connections", ws_connections_count: "/connections", ws_logs: "/logs" };
  const listeners = new Map();
  const sockets = new Map();
  let nextId = 1;
  window.__lastFrames = {};
  // Every stream the page opened since it loaded, by name: a check that one never opened reads it.
  window.__openedStreams = [];
  // A stored API host (by default one where nothing listens) keeps the first-start probe's dialog off the home page.
  if (apiHost !== null && !localStorage.getItem("tolvanevpn:api_host"))
    localStorage.setItem("tolvanevpn:api_host", JSON.stringify({ value: apiHost, expireAt: 0 }));
  function open(name, args) {
    const id = nextId++;
    window.__openedStreams.push(name);
    const channel = Number(String(args.onMessage).split(":")[1]);
    const query = new URLSearchParams({ token: secret });
    if (args.level) query.set("level", args.level);
    const ws = new WebSocket(`ws://127.0.0.1:${port}${STREAMS[name]}?${query}`);
    let index = 0;
    let ended = false;
    const send = (message) => window.__TOLVANE_IPC__.deliverChannelMessage(channel, { index: index++, message });
    ws.onmessage = (e) => {
      let frame = JSON.parse(e.data);
      // The back end turns a connections frame into its count for this stream.
      if (name === "ws_connections_count") frame = { count: (frame.connections ?? []).length };
      window.__lastFrames[name] = frame;
      send(frame);
    };
    const fail = (why) => {
      if (ended) return;
      ended = true;
      send(`Websocket error: ${why}`);
    };
    ws.onerror = () => fail("connection failed");
    ws.onclose = () => fail("connection closed");
    sockets.set(id, () => {
      ended = true;
      ws.close();
    });
    return id;
  }
  window.__TOLVANE_BRIDGE__ = {
    async invoke(command, args) {
      const name = command.startsWith("plugin:mihomo|") ? command.slice("plugin:mihomo|".length) : null;
      if (name && name in STREAMS) return open(name, args);
      if (name === "ws_disconnect") {
        sockets.get(args.id)?.();
        sockets.delete(args.id);
        return null;
      }
      if (name === "clear_all_ws_connections") {
        sockets.forEach((close) => close());
        sockets.clear();
        return null;
      }
      const answer = await window.__tolvaneBackend(command, args);
      if ("error" in answer) throw answer.error;
      return answer.value;
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
  };
  window.__emit = (event, payload) => listeners.get(event)?.forEach((h) => h(payload));
}

// The model's side of the bridge: each command answers from `answers` (nothing known answers null),
// a thrown command error is handed back as the back end's failure value.
export function exposeBackend(context, answers, onCall = () => {}) {
  return context.exposeFunction("__tolvaneBackend", async (command, args) => {
    onCall(command, args);
    const answer = answers[command];
    if (!answer) return { value: null };
    try {
      const value = await answer(args ?? {});
      return { value: value === undefined ? null : value };
    } catch (error) {
      return { error: error?.detail ? error : String(error) };
    }
  });
}

// Waits until the page has made every backend call it makes in reaction to what came before (its
// handlers, their effects and the next two frames' work): a marker call made after those goes
// through the same exposed function, whose calls reach this process in order, so once its answer is
// back the page's own calls are in `calls` (a list of { command } or of command names). A check
// that the page calls nothing looks at them after this instead of after a pause.
export async function backendSettled(page, calls) {
  const marker = "test:settled";
  const before = calls.length;
  await markerAfterTwoFrames(page, "backend", marker);
  if (!calls.slice(before).some((c) => (c?.command ?? c) === marker)) throw new Error("the marker call was not recorded");
}

// The answers of a quiet start: no notices waiting, no core start failure, a visible undecorated
// light window. A check's model spreads them in beside its own.
export const QUIET_START = {
  take_discarded_keys_notice: () => null,
  take_dns_override_notice: () => false,
  take_webdav_account_notice: () => false,
  take_service_repair_notice: () => false,
  take_service_owner_notice: () => null,
  take_service_fallback_notice: () => null,
  get_core_startup_error: () => null,
  "plugin:window|is_visible": () => true,
  "plugin:window|is_minimized": () => false,
  "plugin:window|is_maximized": () => false,
  "plugin:window|is_decorated": () => false,
  "plugin:window|theme": () => "light",
};
