// The WebDAV status as the dialogs follow it: each write of the record tells the open dialogs, which
// read it again for the account they show.
import { useEffect, useState } from "react";

import {
  readWebdavStatus, webdavSignature, writeWebdavStatus, type WebdavAccount, type WebdavStatus,
} from "@/features/backup/api/webdav-status";

const listeners = new Set<() => void>();

/** Writes the status of this account and tells every reader. */
export async function markWebdavStatus(account: WebdavAccount, status: WebdavStatus): Promise<void> {
  writeWebdavStatus(await webdavSignature(account), status);
  listeners.forEach((l) => l());
}

/** The stored status of the given account, following every later write. */
export function useWebdavStatus(account: WebdavAccount): WebdavStatus {
  const [signature, setSignature] = useState<string | null>(null);
  const [, setTick] = useState(0);
  const { url, username, password } = account;
  useEffect(() => {
    let live = true;
    void webdavSignature({ url, username, password }).then((s) => live && setSignature(s));
    return () => {
      live = false;
    };
  }, [url, username, password]);
  useEffect(() => {
    const l = () => setTick((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return signature === null ? "unknown" : readWebdavStatus(signature);
}
