// The command socket's worker: it holds the page's WebSocket to the headless shell, so that the big
// channel messages are received and parsed off the window's thread and a repeated big answer is
// not parsed again (lean-frames.ts); everything else is passed on in order.
import { createAnswerMemory, createFrameReducer } from "@/services/lean-frames";
import type { WorkerSocketReport, WorkerSocketRequest } from "@/services/worker-socket";

const scope = self as unknown as {
  postMessage: (m: WorkerSocketReport, transfer?: Transferable[]) => void;
  onmessage: ((e: MessageEvent<WorkerSocketRequest>) => void) | null;
};
const reducer = createFrameReducer();
const answers = createAnswerMemory();
let socket: WebSocket | null = null;

scope.onmessage = (e) => {
  const r = e.data;
  if (r.op === "open" && !socket) {
    const ws = new WebSocket(r.url);
    socket = ws;
    ws.onopen = () => scope.postMessage({ kind: "open" });
    ws.onerror = () => scope.postMessage({ kind: "error" });
    ws.onclose = (c) => scope.postMessage({ kind: "close", code: c.code });
    ws.onmessage = (m) => {
      const text = String(m.data);
      const reduced = answers.answer(text) ?? reducer.reduce(text);
      if (reduced.kind === "lean") scope.postMessage(reduced, [reduced.from.buffer, reduced.amounts.buffer]);
      else scope.postMessage(reduced);
    };
  } else if (r.op === "send") {
    answers.sent(r.text);
    socket?.send(r.text);
  } else if (r.op === "close") {
    socket?.close();
  } else if (r.op === "forget") {
    reducer.forget(r.channel);
  }
};
scope.postMessage({ kind: "started" });
