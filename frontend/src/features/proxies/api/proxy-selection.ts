// Switching the selected proxy of a group: one switch at a time with room for one waiting (a newer
// request replaces it), the choice remembered in the back end, the tray resynced and, when asked,
// the connections still running through the previous proxy closed.
import * as cmds from "@/services/cmds";
import * as mihomo from "@/services/mihomo";
import { runMutation } from "@/services/mutation";
import { getZeltoSnapshot } from "@/services/zelto";

export interface ProxySwitch {
  group: string;
  proxy: string;
  previous?: string;
  fixed?: string;
}

export interface ProxySelectionOptions {
  onSuccess?: () => void;
  onError?: (error: unknown) => void;
  enableConnectionCleanup?: boolean;
}

const logFailure = (what: string) => (error: unknown) => console.warn(what, error);

export class ProxySelection {
  private running = false;
  private waiting: ProxySwitch | null = null;

  constructor(private readonly options: ProxySelectionOptions = {}) {}

  changeProxy(group: string, proxy: string, previous?: string, fixed?: string): Promise<void> {
    this.waiting = { group, proxy, previous, fixed };
    return this.drain();
  }

  handleProxyGroupChange(group: { name: string; now?: string; fixed?: string }, proxy: { name: string }) {
    return this.changeProxy(group.name, proxy.name, group.now, group.fixed);
  }

  handleSelectChange(group: string, previous?: string, fixed?: string) {
    return (event: { target: { value: string } }) => void this.changeProxy(group, event.target.value, previous, fixed);
  }

  private async drain() {
    if (this.running) return;
    this.running = true;
    try {
      while (this.waiting) {
        const request = this.waiting;
        this.waiting = null;
        await this.handle(request);
      }
    } finally {
      this.running = false;
    }
  }

  private async handle({ group, proxy, previous, fixed }: ProxySwitch) {
    const release = !!fixed && proxy === fixed;
    try {
      const outcome = await runMutation(
        () => (release ? mihomo.unfixedProxy(group) : mihomo.selectNodeForGroup(group, proxy)),
        { id: `select-proxy-node:${group}`, errorNotice: false },
      );
      if (!outcome.ok) return;
    } catch (error) {
      console.warn("proxy switch failed", error);
      this.options.onError?.(error);
      return;
    }
    this.options.onSuccess?.();
    void runMutation(() => cmds.syncTrayProxySelection(), { id: "sync-tray-selection", errorNotice: false })
      .catch(logFailure("tray resync failed"));
    await runMutation(
      () => (release ? cmds.forgetSelectedNode(group) : cmds.recordSelectedNode(group, proxy)),
      { id: `persist-selected-node:${group}`, errorNotice: false },
    ).catch(logFailure("remembering the selection failed"));
    if ((this.options.enableConnectionCleanup ?? true) && getZeltoSnapshot()?.auto_close_connection && previous) {
      void closeConnectionsThrough(previous);
    }
  }
}

async function closeConnectionsThrough(proxy: string) {
  try {
    const { connections } = await mihomo.getConnections();
    const old = (connections as { id: string; chains?: string[] }[]).filter((c) => c.chains?.includes(proxy));
    await Promise.allSettled(old.map((c) => mihomo.closeConnection(c.id)));
    console.info(`closed ${old.length} connections through ${proxy}`);
  } catch (error) {
    console.warn("closing old connections failed", error);
  }
}
