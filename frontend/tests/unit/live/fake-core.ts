// A stand-in for the back end's stream commands in the unit tests: each ws_* call opens a fake
// stream whose frames the test sends on the call's channel, as the back end relays the core's.
import { deliverChannelMessage, setBridge } from "@/services/ipc";
import { createDefaultStub, type CommandStub, type StubHandler } from "@/services/stub";

export interface FakeStream {
  id: string;
  command: string;
  args: Record<string, unknown>;
  send(message: unknown): void;
}

export interface FakeCore {
  stub: CommandStub;
  streams: FakeStream[];
  opened(command: string): FakeStream[];
  last(command: string): FakeStream;
  disconnects(): unknown[];
}

const STREAM_COMMANDS = ["ws_traffic", "ws_memory", "ws_connections", "ws_connections_count", "ws_logs"];

export function fakeCore(overrides: Record<string, StubHandler> = {}): FakeCore {
  const streams: FakeStream[] = [];
  const handlers: Record<string, StubHandler> = {};
  for (const command of STREAM_COMMANDS) {
    handlers[`plugin:mihomo|${command}`] = (args) => {
      const channel = Number(String(args.onMessage).split(":")[1]);
      let index = 0;
      const stream: FakeStream = {
        id: `${command}-${streams.length + 1}`,
        command,
        args,
        send: (message) => deliverChannelMessage(channel, { index: index++, message }),
      };
      streams.push(stream);
      return stream.id;
    };
  }
  const stub = createDefaultStub({ ...handlers, "plugin:mihomo|get_clash_logs": () => [], get_clash_logs: () => [], ...overrides });
  setBridge(stub);
  return {
    stub,
    streams,
    opened: (command) => streams.filter((s) => s.command === command),
    last: (command) => streams.filter((s) => s.command === command).at(-1)!,
    disconnects: () => stub.calls.filter((c) => c.command === "plugin:mihomo|ws_disconnect").map((c) => c.args),
  };
}
