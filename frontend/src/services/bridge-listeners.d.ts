import type { UnlistenFn } from "@/services/ipc";

export interface BridgeListeners {
  listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn>;
  deliver(event: string, payload: unknown): void;
  forget(): void;
  registerAgain(): void;
}

export function createBridgeListeners(invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>): BridgeListeners;
