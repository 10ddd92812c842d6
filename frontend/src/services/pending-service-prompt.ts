// `pendingServicePrompt`: the one slot through which the notice handler and the TUN switches ask the
// layout's privilege prompt to get the system service in place. It holds at most one request; a
// new request replaces the held one. `restore` is a settings patch to save once the core runs
// through the service (the setting that could not be applied without it).
import { useSyncExternalStore } from "react";

import type { IZelto } from "@/services/types";

export type ServicePromptReason =
  | "sysproxyRefused"
  | "sysproxySidecarReady"
  | "tunNeedsService"
  | "serviceLocationRefused"
  | "serviceNotAutoStarted";

export interface ServicePromptRequest {
  reason?: ServicePromptReason;
  restore?: Partial<IZelto>;
}

let slot: ServicePromptRequest | null = null;
const listeners = new Set<() => void>();
const tell = () => listeners.forEach((l) => l());

export const pendingServicePrompt = {
  request(request: ServicePromptRequest): void {
    slot = { ...request };
    tell();
  },
  clear(): void {
    if (slot === null) return;
    slot = null;
    tell();
  },
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  read(): ServicePromptRequest | null {
    return slot;
  },
};

export function usePendingServicePrompt(): ServicePromptRequest | null {
  return useSyncExternalStore(pendingServicePrompt.subscribe, pendingServicePrompt.read);
}
