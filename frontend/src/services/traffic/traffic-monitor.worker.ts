// The traffic monitor's worker: the shared loop behind the worker's message port.
import { createMonitorLoop, type MonitorRequest } from "@/services/traffic/monitor-loop";

const scope = self as unknown as { postMessage: (m: unknown) => void; onmessage: ((e: MessageEvent<MonitorRequest>) => void) | null };
const loop = createMonitorLoop((message) => scope.postMessage(message));
scope.onmessage = (e) => loop.handle(e.data);
